#pragma once
// The window: one numbering over the coded bytes (a power-of-two ring) and
// the bytes not yet coded (the lookahead).
//
// A position is an unsigned 32-bit count of bytes from the start of the
// stream, lowered by every rebase. The byte at q is lookahead[q - hist_pos]
// when q >= hist_pos, else hist_buf[q & hist_mask]. The oldest readable byte
// lies hist_mask (not 2^hist_bits) positions back, so no distance exceeds
// 2^hist_bits - 1. Rebasing subtracts a multiple of the ring size, which
// leaves every byte's ring slot unchanged; the drivers rebase the dictionary
// and every finder together, so positions stay below
// 2^(hist_bits + 1) plus one block.
//
// The ring's initial contents are never read: every readable position below
// hist_pos was written first. The dictionary owns nothing.

#include <cstdint>
#include <cstring>

#include "support/bits.h"
#include "support/check.h"

namespace dova {

struct RingDictionary {
    uint8_t* hist_buf;
    const uint8_t* lookahead;  // compressing side only
    uint32_t hist_bits;
    uint32_t hist_mask;
    uint32_t hist_pos;
    uint32_t lookahead_len;

    uint8_t ByteAt(uint32_t q) const {
        return q >= hist_pos ? lookahead[q - hist_pos] : hist_buf[q & hist_mask];
    }

    // Equal bytes at p0 + i and p1 + i for i from start up to limit (the
    // first `start` are known to agree). Bit 31 is set when the comparison
    // stopped at a differing pair whose p0 byte is the smaller (unsigned).
    // Only the two starting positions are range-checked; callers bound
    // limit by the lookahead.
    //
    // Shaped for speed, as the innermost step of every finder and of the
    // parser's repeat matches: in the usual call p1 lies in the lookahead
    // and p0 in the ring or the lookahead, and most comparisons end within
    // a few words. That case works out both stretches and both range checks
    // in one pass and compares its first stretch eight bytes at a time
    // before handing any rest to the general loop; a call that ends in the
    // first word costs about half of what the general loop takes.
    DOVA_ALWAYS_INLINE int32_t MatchLengthSigned(uint32_t p0, uint32_t p1, uint16_t limit,
                                                 uint16_t start) const {
        CHECK(p0 < p1);
        p0 += start;
        p1 += start;
        const uint32_t h = hist_pos;
        const uint32_t off1 = p1 - h;
        uint32_t i = start;
        if (DOVA_LIKELY(p1 >= h && off1 < lookahead_len)) {
            // p1 passes its range check; p0 passes its own exactly when
            // it is inside the lookahead or at most hist_mask back.
            const uint8_t* a;
            uint32_t n0;
            bool in_range;
            if (p0 >= h) {
                const uint32_t off0 = p0 - h;
                in_range = off0 < lookahead_len;
                a = lookahead + off0;
                n0 = lookahead_len - off0;
            } else {
                const uint32_t slot = p0 & hist_mask;
                in_range = h - p0 <= hist_mask;
                a = hist_buf + slot;
                n0 = Min(h - p0, hist_mask + 1 - slot);
            }
            if (DOVA_LIKELY(in_range)) {
                if (i >= limit) return static_cast<int32_t>(i);
                const uint8_t* const b = lookahead + off1;
                const uint32_t n = Min(Min(n0, lookahead_len - off1), uint32_t(limit) - i);
                uint32_t k = 0;
                while (n - k >= 8) {
                    uint64_t x, y;
                    std::memcpy(&x, a + k, 8);
                    std::memcpy(&y, b + k, 8);
                    const uint64_t diff = x ^ y;
                    if (diff != 0) {
                        k += FirstDifference(diff);
                        return Mismatch(i + k, a[k], b[k]);
                    }
                    k += 8;
                }
                return MatchLengthFrom(p0 + k, p1 + k, limit, i + k);
            }
        }
        CHECK((p0 >= hist_pos && p0 - hist_pos < lookahead_len) || hist_pos - p0 <= hist_mask);
        CHECK((p1 >= hist_pos && p1 - hist_pos < lookahead_len) || hist_pos - p1 <= hist_mask);
        return MatchLengthFrom(p0, p1, limit, i);
    }

    // The general comparison loop of MatchLengthSigned, from length i on at
    // positions p0 and p1 that passed the range checks.
    DOVA_ALWAYS_INLINE int32_t MatchLengthFrom(uint32_t p0, uint32_t p1, uint16_t limit,
                                               uint32_t i) const {
        while (i < limit) {
            // Compare the longest stretch that is contiguous on both sides:
            // each side runs in one store until it crosses hist_pos (ring to
            // lookahead) or the ring's end.
            uint32_t n0, n1;
            const uint8_t* a = Span(p0, n0);
            const uint8_t* b = Span(p1, n1);
            uint32_t n = Min(Min(n0, n1), uint32_t(limit) - i);
            // Past the lookahead (a caller's error): stop rather than read.
            if (DOVA_UNLIKELY(n == 0)) break;
            uint32_t k = 0;
            // Eight bytes at a time.
            while (k + 8 <= n) {
                uint64_t x, y;
                std::memcpy(&x, a + k, 8);
                std::memcpy(&y, b + k, 8);
                uint64_t diff = x ^ y;
                if (diff != 0) {
                    k += FirstDifference(diff);
                    return Mismatch(i + k, a[k], b[k]);
                }
                k += 8;
            }
            for (; k < n; k++)
                if (a[k] != b[k]) return Mismatch(i + k, a[k], b[k]);
            i += n;
            p0 += n;
            p1 += n;
        }
        return static_cast<int32_t>(i);
    }

    // The index of the first differing byte of two 8-byte loads whose XOR
    // is diff (nonzero): the lowest set byte on a little-endian machine.
    static uint32_t FirstDifference(uint64_t diff) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        return static_cast<uint32_t>(__builtin_clzll(diff)) >> 3;
#else
        return static_cast<uint32_t>(__builtin_ctzll(diff)) >> 3;
#endif
    }

    // A match of `len` equal bytes that stopped at the pair (a, b).
    static int32_t Mismatch(uint32_t len, uint8_t a, uint8_t b) {
        return static_cast<int32_t>(len | (a < b ? 0x80000000u : 0u));
    }

    // The bytes readable in one store from position q on: their address and,
    // in n, how many follow contiguously (up to hist_pos for ring bytes; the
    // rest of the lookahead, or 0 past it, for lookahead bytes).
    const uint8_t* Span(uint32_t q, uint32_t& n) const {
        if (q >= hist_pos) {
            uint32_t off = q - hist_pos;
            n = off < lookahead_len ? lookahead_len - off : 0;
            return lookahead + off;
        }
        uint32_t slot = q & hist_mask;
        n = Min(hist_pos - q, hist_mask + 1 - slot);
        return hist_buf + slot;
    }

    uint32_t MatchLength(uint32_t p0, uint32_t p1, uint16_t limit) const {
        return static_cast<uint32_t>(MatchLengthSigned(p0, p1, limit, 0)) & 0x7FFFFFFFu;
    }

    int CharAtPosition(uint32_t p) const {
        CHECK((p >= hist_pos && p - hist_pos < lookahead_len) || hist_pos - p <= hist_mask);
        return ByteAt(p);
    }

    // Lowers hist_pos by a multiple of the ring size.
    void Shift(uint32_t shift) {
        CHECK(!(shift & hist_mask));
        hist_pos -= shift;
    }
};

}  // namespace dova
