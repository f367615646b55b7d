#pragma once
// The thread count a call runs with.

#include <cstdint>

namespace dova {

// 0 selects the default: as many threads as help, capped by the cores this
// process may run on. Any other value is taken as it is (1..64).
uint32_t threads_resolve(uint32_t requested);

}  // namespace dova
