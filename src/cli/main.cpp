#include "cli/app.h"

int main(int argc, char** argv) { return dova::dova_main(argc, argv); }
