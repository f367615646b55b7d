#include "lib/threads.h"

#include <sched.h>

namespace dova {

namespace {

// More threads than the drivers have stages bring nothing.
constexpr uint32_t THREADS_USEFUL = 1;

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
