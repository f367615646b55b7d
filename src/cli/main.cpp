#include "cli/app.h"
#include "cli/files.h"

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard descriptor would be
    // reused by the output, and console text would land in it.
    if (!dova::files_guard_std_descriptors()) return 255;
    dova::files_install_signal_handlers();
    return dova::dova_main(argc, argv);
}
