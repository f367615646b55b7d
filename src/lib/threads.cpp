#include "lib/threads.h"

#include <sched.h>

namespace dova {

namespace {

// More threads than the drivers have stages bring nothing. The compressor
// has two: the finder stage on one thread, parsing, coding and writing on
// the other; a third thread would only wait. Measured on the full public
// corpus (363 MB), two threads against one: 1.26x on the total, from 1.08x
// (gcide.txt, where the binary tree bounds the finder thread) to 1.47x
// (foldoc.txt) per file.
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
    // What a call really runs with, so that results and the console can
    // report it: a request above the stage count gets the stage count.
    if (requested != 0) return requested < THREADS_USEFUL ? requested : THREADS_USEFUL;
    uint32_t cores = cores_available();
    return cores < THREADS_USEFUL ? cores : THREADS_USEFUL;
}

uint32_t threads_resolve_decode_on(uint32_t requested, uint32_t cores) {
    if (requested != 0) return requested < THREADS_USEFUL ? requested : THREADS_USEFUL;
    // Measured on the eight largest files of the public corpus, two
    // threads against one: 1.22x in total with cores to spare, 0.93x
    // pinned to exactly two cores.
    return cores <= 2 ? 1 : THREADS_USEFUL;
}

uint32_t threads_resolve_decode(uint32_t requested) {
    return threads_resolve_decode_on(requested, requested != 0 ? THREADS_USEFUL : cores_available());
}

}  // namespace dova
