#include "support/memory.h"

#include <cinttypes>
#include <cstdio>

#include "support/check.h"

namespace dova {

void out_of_memory(uint64_t bytes) {
    char line[96];
    std::snprintf(line, sizeof line, "Error: out of memory (%" PRIu64 " bytes)", bytes);
    fatal_line(line);
}

}  // namespace dova
