#pragma once
// The compressor's four match finders, dimensioned from the window, and
// what the drivers do to all of them together.

#include <cstdint>

#include "match/match_finder_bt.h"
#include "match/match_finder_ht.h"
#include "match/match_finder_rk256.h"
#include "support/bits.h"

namespace dova {

struct Finders {
    MatchFinderHT ht2{};
    MatchFinderHT ht3{};
    MatchFinderBT bt{};
    MatchFinderRK256 rk{};

    // Allocates all four; returns the bytes they take (the "Search" line).
    // With fill false their tables are left as allocated, for a caller that
    // clears them before the first use anyway.
    uint64_t Init(uint32_t hist_bits, bool fill = true) {
        uint64_t total = ht2.Init(12, 1, hist_bits, fill);
        total += ht3.Init(Clamp<uint32_t>(hist_bits, 15, 17) - 3, 2, hist_bits, fill);
        total += bt.Init(Clamp<uint32_t>(hist_bits, 16, 20) - 3, hist_bits, fill);
        total += rk.Init(Clamp<uint32_t>(hist_bits, 16, 22) - 1, hist_bits, fill);
        return total;
    }

    // The bytes Init would take, without allocating.
    static uint64_t Bytes(uint32_t hist_bits) {
        return MatchFinderHT::TableBytes(12, 1) +
               MatchFinderHT::TableBytes(Clamp<uint32_t>(hist_bits, 15, 17) - 3, 2) +
               MatchFinderBT::TableBytes(Clamp<uint32_t>(hist_bits, 16, 20) - 3, hist_bits) +
               MatchFinderRK256::TableBytes(Clamp<uint32_t>(hist_bits, 16, 22) - 1);
    }

    // Back to the state Init leaves, without allocating.
    void Clear() {
        ht2.Clear();
        ht3.Clear();
        bt.Clear();
        rk.Clear();
    }

    void Shift(uint32_t shift) {
        ht2.Shift(shift);
        ht3.Shift(shift);
        bt.Shift(shift);
        rk.Shift(shift);
    }

    void Release() {
        ht2.Release();
        ht3.Release();
        bt.Release();
        rk.Release();
    }
};

}  // namespace dova
