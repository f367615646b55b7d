#pragma once
// The thread count a call runs with.

#include <cstdint>

namespace dova {

// 0 selects the default: as many threads as help (the drivers' stage
// count), capped by the cores this process may run on. Any other value
// (1..64) is taken up to the stage count, which is what the call uses.
uint32_t threads_resolve(uint32_t requested);

}  // namespace dova
