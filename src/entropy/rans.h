#pragma once
// One rANS lane: a 32-bit state, the 14-bit probability scale of the CDFs,
// renormalisation in 16-bit words.
//
// Encoding runs backward: symbols are fed last to first and bytes are written
// toward lower addresses; the decoder then reads forward and recovers the
// symbols first to last. A normalised state lies in [RANS_MID, 2^32). The
// encoder emits a word when x >= freq << 18, which keeps x / freq below 2^18
// so the next state, (x / freq) << 14 + ..., stays below 2^32; one word per
// symbol always suffices on both sides, so neither side loops.
//
// These primitives check nothing: the frames bound the cursors and supply
// valid intervals.

#include <cstdint>

#include "entropy/cdf.h"

namespace dova {

constexpr uint32_t RANS_MID = 0x10000;

inline uint32_t rans_enc_put(uint32_t x, uint8_t*& cursor, uint32_t start, uint32_t freq) {
    uint32_t limit = ((RANS_MID >> CDF_SCALE_BITS) << 16) * freq;
    if (x >= limit) {
        // One 16-bit word, big-endian: the low byte lands at the higher address.
        *--cursor = static_cast<uint8_t>(x);
        *--cursor = static_cast<uint8_t>(x >> 8);
        x >>= 16;
    }
    return ((x / freq) << CDF_SCALE_BITS) + (x % freq) + start;
}

// Stores the final state little-endian in the 4 bytes below the cursor.
inline void rans_enc_flush(uint32_t x, uint8_t*& cursor) {
    cursor -= 4;
    cursor[0] = static_cast<uint8_t>(x);
    cursor[1] = static_cast<uint8_t>(x >> 8);
    cursor[2] = static_cast<uint8_t>(x >> 16);
    cursor[3] = static_cast<uint8_t>(x >> 24);
}

inline uint32_t rans_dec_init(const uint8_t*& cursor) {
    uint32_t x = uint32_t(cursor[0]) | uint32_t(cursor[1]) << 8 | uint32_t(cursor[2]) << 16 |
                 uint32_t(cursor[3]) << 24;
    cursor += 4;
    return x;
}

// May leave the state below RANS_MID; rans_dec_normalize() restores it.
inline uint32_t rans_dec_consume(uint32_t x, uint32_t start, uint32_t freq) {
    return freq * (x >> CDF_SCALE_BITS) + (x & uint32_t(CDF_SCALE_TOTAL_MASK)) - start;
}

// After rans_dec_consume() a state is at least 4 * freq, so one 16-bit read
// always brings it back to [RANS_MID, 2^32).
inline uint32_t rans_dec_normalize(uint32_t x, const uint8_t*& cursor) {
    if (x > 0xFFFF) return x;
    x = (x << 16) + (uint32_t(cursor[0]) << 8) + cursor[1];
    cursor += 2;
    return x;
}

}  // namespace dova
