#pragma once
// Bit utilities and value templates used by every subsystem.

#include <cstdint>

namespace dova {

// Index of the highest set bit of v (floor(log2 v)); 0 for v = 0 and v = 1.
// Not a count of leading zeros, whatever the name says: every caller relies
// on the highest-set-bit meaning.
// Shaped for speed: one bit-scan instruction (v | 1 gives the 0 for v = 0
// without a branch) instead of a five-step binary search; the distance slot
// of every priced match goes through here.
inline int32_t clz32(uint32_t v) {
#if defined(__GNUC__) || defined(__clang__)
    return int32_t(31u ^ static_cast<uint32_t>(__builtin_clz(v | 1u)));
#else
    uint32_t r = (v > 0xFFFF) ? 16u : 0u;
    v >>= r;
    uint32_t s = (v > 0xFF) ? 8u : 0u;
    v >>= s;
    r |= s;
    s = (v > 0xF) ? 4u : 0u;
    v >>= s;
    r |= s;
    s = (v > 3) ? 2u : 0u;
    v >>= s;
    r |= s;
    return int32_t(r | (v >> 1));
#endif
}

inline int32_t popcnt32(uint32_t v) {
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0Fu;
    v = v + (v >> 8);
    v = v + (v >> 16);
    return int32_t(v & 0x3F);
}

// Trailing zero bits; 32 for v = 0.
inline int32_t ctz32(uint32_t v) { return popcnt32((v & (0u - v)) - 1u); }

template <class T>
constexpr T Min(T a, T b) {
    return a < b ? a : b;
}

template <class T>
constexpr T Max(T a, T b) {
    return a >= b ? a : b;
}

// The lower bound is tested first. Used on unsigned values, so a negative
// number converted to unsigned clamps to hi.
template <class T>
constexpr T Clamp(T v, T lo, T hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace dova
