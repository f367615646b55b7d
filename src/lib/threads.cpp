#include "lib/threads.h"

#include <sched.h>

namespace dova {

namespace {

// More threads than the drivers have stages bring nothing. The compressor
// has two: the finder stage on one thread, parsing, coding and writing on
// the other (a third thread would only wait; measured on 4 MB slices of the
// corpus, two threads against one: 1.15x to 1.7x).
constexpr uint32_t THREADS_USEFUL = 2;

uint32_t cores_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}

}  // namespace

uint32_t threads_resolve(uint32_t requested) {
    if (requested != 0) return requested;
    uint32_t cores = cores_available();
    return cores < THREADS_USEFUL ? cores : THREADS_USEFUL;
}

}  // namespace dova
