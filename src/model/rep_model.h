#pragma once
// The four most recent distinct match distances.
//
// A match at one of these distances is coded as a repeat match: a 2-bit slot
// number instead of a coded distance. Slot 0 holds the distance added most
// recently. The values are pairwise distinct and at least 1: Init() sets four
// distinct values and Add() never stores a value a slot already holds (a
// held distance keeps its slot; there is no move to the front). Both sides
// of the coder update the history after the same commands, or they would
// disagree about what a slot number means.

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dova {

struct RepModel {
    uint32_t deltas[4];

    void Init() {
        for (uint32_t i = 0; i < 4; i++) deltas[i] = i + 1;
    }

    void Add(uint32_t delta) {
#if defined(__SSE2__)
        // All four compared at once; the slots move up by one lane and delta
        // enters slot 0.
        __m128i held;
        std::memcpy(&held, deltas, sizeof deltas);
        const __m128i d = _mm_set1_epi32(static_cast<int32_t>(delta));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(held, d)) != 0) return;
        held = _mm_or_si128(_mm_slli_si128(held, 4), _mm_cvtsi32_si128(static_cast<int32_t>(delta)));
        std::memcpy(deltas, &held, sizeof deltas);
        return;
#endif
        if (deltas[0] == delta || deltas[1] == delta || deltas[2] == delta || deltas[3] == delta)
            return;
        deltas[3] = deltas[2];
        deltas[2] = deltas[1];
        deltas[1] = deltas[0];
        deltas[0] = delta;
    }

    // The slot holding delta, or -1.
    int32_t GetMatch(uint32_t delta) const {
        for (int32_t i = 0; i < 4; i++)
            if (deltas[i] == delta) return i;
        return -1;
    }
};

}  // namespace dova
