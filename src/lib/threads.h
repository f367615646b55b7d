#pragma once
// The thread count a call runs with.

#include <cstdint>

namespace dova {

// The compressor's count: 0 selects every core this process may run on
// (sched_getaffinity); any other value (1..64) is taken as it is. The
// driver may lower it further to stay within memory.
uint32_t threads_resolve(uint32_t requested);

// The decompressor's count: it has two stages, so at most two; its
// default is one thread where the process may run on two cores or fewer:
// there the hand-over between the command stage and the copy stage costs
// more than the second thread gives.
uint32_t threads_resolve_decode(uint32_t requested);

// The decompressor's rule itself, for a given number of cores (0 requests
// the default).
uint32_t threads_resolve_decode_on(uint32_t requested, uint32_t cores);

// The cores this process may run on, at least 1.
uint32_t threads_cores_available();

}  // namespace dova
