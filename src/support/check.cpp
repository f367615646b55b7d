#include "support/check.h"

#include <cstdio>
#include <cstdlib>

namespace dova {

void fatal_line(const char* line) {
    std::puts(line);
#ifdef DOVA_FAILURE_THROWS
    std::fflush(stdout);
    throw FatalStop{};
#else
    std::exit(-1);
#endif
}

void check_failed(const char* expr_text) {
    // One line, one puts(): "Assert failed <expression>".
    std::printf("Assert failed ");
    fatal_line(expr_text);
}

}  // namespace dova
