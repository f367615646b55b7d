#pragma once
// Reading sizes and counts from the command line strictly: a typo must be
// an error, never a silent 0 (which for a memory limit would mean "none").

#include <cstdint>

namespace dova {

// SIZE: one or more decimal digits, then optionally k, m or g in either
// case (1024, 1024^2, 1024^3), nothing else. False for anything else,
// including an empty text, a sign, blanks and values past 2^64 - 1.
bool parse_size_arg(const char* text, uint64_t& value);

// A count: decimal digits only, within lo..hi. False otherwise.
bool parse_count_arg(const char* text, uint32_t lo, uint32_t hi, uint32_t& value);

}  // namespace dova
