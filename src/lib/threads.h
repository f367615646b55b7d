#pragma once
// The thread count a call runs with.

#include <cstdint>

namespace dova {

// The compressor's count: 0 selects every core this process may run on
// (sched_getaffinity); any other value (1..64) is taken as it is. The
// driver may lower it further to stay within memory.
uint32_t threads_resolve(uint32_t requested);

// The decompressor's count: it has two stages, so at most two.
uint32_t threads_resolve_decode(uint32_t requested);

// The cores this process may run on, at least 1.
uint32_t threads_cores_available();

}  // namespace dova
