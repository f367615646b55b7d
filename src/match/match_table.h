#pragma once
// The match table of one position and the minimum codable match length.
//
// The table keeps no list of matches: for each length L it keeps the
// smallest distance known to give a match of at least L bytes, which is all
// the parser needs, since for a given length the nearest source is the
// cheapest to code. Distances are relative to the position, so a table
// survives the rebasing of absolute positions unchanged.
//
// get_match_min() is a format rule: lengths are coded as their excess over
// the minimum for their distance.

#include <cstdint>

#include "support/check.h"

namespace dova {

constexpr uint32_t MATCH_MIN = 2;
constexpr uint32_t MATCH_MAX = 264;
// From this longest known length on, the parser stops asking the binary
// tree and asks the other finders only at every eighth position.
constexpr uint32_t MATCH_NICE_LENGTH = 64;
constexpr uint32_t MATCH_SKIP_UPDATES_NICE_LENGTH = 7;
// A carried rolling-hash match this long switches its lookups off.
constexpr uint32_t MATCH_NICE_RK_LENGTH = 256;

// 2, plus one for each of 2^8, 2^12 and 2^20 that the distance reaches.
inline uint32_t get_match_min(uint32_t delta) {
    return MATCH_MIN + (delta >= (1u << 8)) + (delta >= (1u << 12)) + (delta >= (1u << 20));
}

struct MatchTable {
    // Longest length recorded, 0..MATCH_MAX; 0 means no match.
    uint16_t max_len;
    // For L in 0..max_len, the smallest distance of the recorded matches of
    // at least L bytes; non-decreasing in L. Entries above max_len are
    // left-overs and are never read. An entry is not promised to be codable
    // at its own length: readers test L >= get_match_min(min_delta[L]).
    uint32_t min_delta[MATCH_MAX + 1];

    // This table becomes `prev` (the table n positions earlier) moved down by
    // n lengths.
    void CarryFrom(const MatchTable& prev, uint32_t n) {
        if (n >= prev.max_len) {
            max_len = 0;
            return;
        }
        max_len = static_cast<uint16_t>(prev.max_len - n);
        for (uint32_t i = 0; i <= max_len; i++) min_delta[i] = prev.min_delta[n + i];
    }

    // Records a match of mlen bytes at distance mdelta.
    void Update(uint32_t mdelta, uint16_t mlen) {
        CHECK(mlen >= get_match_min(mdelta));
        CHECK(mlen <= MATCH_MAX);
        CHECK(mdelta > 0);
        // The entries up to max_len never decrease, so those above mdelta
        // form a tail of 0..common: lowering them from the top down, and
        // stopping at the first entry already at or below mdelta, gives the
        // entrywise minimum at the cost of the entries that change.
        uint32_t common = mlen < max_len ? mlen : max_len;
        for (uint32_t i = common + 1; i-- > 0 && min_delta[i] > mdelta;) min_delta[i] = mdelta;
        for (uint32_t i = uint32_t(max_len) + 1; i <= mlen; i++) min_delta[i] = mdelta;
        if (mlen > max_len) max_len = mlen;
    }
};

}  // namespace dova
