#pragma once
// The process clock: elapsed wall time in milliseconds from a monotonic
// clock, for the summary lines and the compressor's estimate of time left.

#include <cstdint>

namespace dova {

int64_t clock_ms();

}  // namespace dova
