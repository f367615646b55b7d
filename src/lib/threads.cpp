#include "lib/threads.h"

#include <sched.h>

namespace dova {

namespace {

// The decompressor has two stages: the entropy decoding on one thread,
// the copying and writing on the other; a third thread would only wait.
constexpr uint32_t DECODE_THREADS_USEFUL = 2;

}  // namespace

uint32_t threads_cores_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}

uint32_t threads_resolve(uint32_t requested) {
    // Segments are parsed in parallel, so every core helps the compressor.
    if (requested != 0) return requested;
    return threads_cores_available();
}

uint32_t threads_resolve_decode_on(uint32_t requested, uint32_t cores) {
    if (requested != 0)
        return requested < DECODE_THREADS_USEFUL ? requested : DECODE_THREADS_USEFUL;
    // Measured on the eight largest files of the public corpus, two
    // threads against one: 1.22x in total with cores to spare, 0.93x
    // pinned to exactly two cores.
    return cores <= 2 ? 1 : DECODE_THREADS_USEFUL;
}

uint32_t threads_resolve_decode(uint32_t requested) {
    return threads_resolve_decode_on(
        requested, requested != 0 ? DECODE_THREADS_USEFUL : threads_cores_available());
}

}  // namespace dova
