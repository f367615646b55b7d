#pragma once
// The thread count a call runs with.

#include <cstdint>

namespace dova {

// 0 selects the default: as many threads as help (the drivers' stage
// count), capped by the cores this process may run on. Any other value
// (1..64) is taken up to the stage count, which is what the call uses.
uint32_t threads_resolve(uint32_t requested);

// The same for decompression, whose default is one thread where the
// process may run on two cores or fewer: there the hand-over between the
// command stage and the copy stage costs more than the second thread gives.
uint32_t threads_resolve_decode(uint32_t requested);

// The rule itself, for a given number of cores (0 requests the default).
uint32_t threads_resolve_decode_on(uint32_t requested, uint32_t cores);

}  // namespace dova
