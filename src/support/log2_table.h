#pragma once
// The fixed-point cost table. One bit costs 32 units (2^LOG2_LUT_SCALE_BITS);
// every cost in the program is an unsigned count of 1/32 bits read from here.
//
// Entry i (1..255) is the largest integer strictly below 32 * log2(256 / i),
// the cost of an event of probability i/256; entries 0 and 1 are both 255.
// Exact powers of two therefore come out one below the exact multiple of 32.

#include <cstdint>

namespace dova {

constexpr uint32_t LOG2_LUT_SIZE_BITS = 8;
constexpr uint32_t LOG2_LUT_SCALE_BITS = 5;
constexpr uint32_t LOG2_LUT_PRECISION = 16;

extern uint16_t log2_lut[1u << LOG2_LUT_SIZE_BITS];

// Fills log2_lut; called once at start-up before anything is priced.
void log2_init();

}  // namespace dova
