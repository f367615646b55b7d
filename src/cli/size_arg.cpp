/*
 * Parses decimal text by hand: read_digits moves the cursor past the digits, each parser then
 * judges what remains, and the caller's value is written only on success.
 */
#include "cli/size_arg.h"

namespace dova {

namespace {

// Digits up to the first non-digit; false when there are none or the value
// passes 2^64 - 1.
bool read_digits(const char*& s, uint64_t& value) {
    const char* start = s;
    value = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        const uint64_t digit = static_cast<uint64_t>(*s - '0');
        // Checked before multiplying, because unsigned overflow would wrap unnoticed: after
        // 1844674407370955161 a digit 5 still fits, a 6 does not.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return s != start;
}

}  // namespace

bool parse_size_arg(const char* text, uint64_t& value) {
    const char* s = text;
    uint64_t n = 0;
    if (!read_digits(s, n)) return false;
    unsigned shift = 0;
    switch (*s) {
        case '\0': break;
        case 'k': case 'K': shift = 10; s++; break;
        case 'm': case 'M': shift = 20; s++; break;
        case 'g': case 'G': shift = 30; s++; break;
        default: return false;
    }
    if (*s != '\0') return false;
    // The shift must not drop high bits: 17179869183g is the largest value accepted with that
    // suffix.
    if (shift != 0 && n > (UINT64_MAX >> shift)) return false;
    value = n << shift;
    return true;
}

bool parse_count_arg(const char* text, uint32_t lo, uint32_t hi, uint32_t& value) {
    const char* s = text;
    uint64_t n = 0;
    if (!read_digits(s, n) || *s != '\0' || n < lo || n > hi) return false;
    value = static_cast<uint32_t>(n);
    return true;
}

}  // namespace dova
