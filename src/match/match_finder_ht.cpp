/*
 * Keeps recent positions in one flat array of packed words, with a tag above the position bits so
 * most unrelated entries are rejected before their bytes are read. Init derives the shift and
 * masks that lookups, insertion and rebasing share, so it must run first. Lookup and insertion
 * happen in a single pass over the bucket.
 */
#include "match/match_finder_ht.h"

#include <cstring>

#include "support/bits.h"
#include "support/memory.h"

namespace dova {

uint64_t MatchFinderHT::TableBytes(uint32_t hash_bits, uint32_t ways) {
    return uint64_t(ways) * (uint64_t(1) << hash_bits) * sizeof(uint32_t);
}

uint64_t MatchFinderHT::Init(uint32_t hash_bits_in, uint32_t ways_in, uint32_t hist_bits_in,
                             bool fill) {
    CHECK(hash_bits_in >= MATCH_HASH_BITS_MIN && hash_bits_in <= MATCH_HASH_BITS_MAX);
    CHECK(hist_bits_in >= MATCH_HIST_BITS_MIN && hist_bits_in <= MATCH_HIST_BITS_MAX);
    CHECK(ways_in >= 1);
    hash_bits = hash_bits_in;
    ways = ways_in;
    hist_bits = hist_bits_in;
    hash_shift = 32 - hash_bits;
    tag_mask = match_slot_tag_mask(hist_bits);
    pos_mask = match_slot_pos_mask(hist_bits);
    // Widened before the shift: 4 ways at 30 hash bits is 2^32 slots, which would wrap to 0 in 32
    // bits.
    const size_t count = size_t(ways) << hash_bits;
    table = alloc_array<uint32_t>(count);
    // All-ones bytes make all-ones words: every slot starts empty.
    if (fill) std::memset(table.get(), 0xFF, count * sizeof(uint32_t));
    return TableBytes(hash_bits, ways);
}

void MatchFinderHT::FindAndUpdate(MatchTable& mt, uint32_t hash, uint32_t p,
                                  const RingDictionary& dict) {
    const uint32_t pos_bits = match_slot_pos_bits(hist_bits);
    const uint32_t tag = hash & tag_mask;
    uint32_t* const bucket = table.get() + (size_t(hash >> hash_shift) * ways);
    // Bytes readable from p on; p lies inside the lookahead.
    const uint32_t left = dict.lookahead_len + dict.hist_pos - p;
    const uint16_t limit = static_cast<uint16_t>(Min(left, MATCH_MAX));  // fits: <= 264

    // Starting at 1 means that with a single byte left nothing is compared, yet p is still
    // inserted.
    uint32_t best = 1;
    uint32_t moving = match_slot_pack(tag, p, hist_bits);
    for (uint32_t i = 0; i < ways; i++) {
        const uint32_t e = bucket[i];
        // The empty word carries the all-ones tag, so test emptiness first.
        if (best < limit && e != MATCH_EMPTY_SLOT && (e >> pos_bits) == tag) {
            const uint32_t sp = e & pos_mask;
            // Testing sp < p first keeps the unsigned distance from wrapping.
            if (sp < p && p - sp <= dict.hist_mask) {
                const uint32_t len = dict.MatchLength(sp, p, limit);
                if (len > best && len >= get_match_min(p - sp)) {
                    mt.Update(p - sp, static_cast<uint16_t>(len));  // len <= limit <= 264
                    best = len;
                }
            }
        }
        // Each slot takes its newer neighbour's old word: with three ways, A B C becomes p A B and
        // C is dropped.
        bucket[i] = moving;
        moving = e;
    }
}

void MatchFinderHT::Shift(uint32_t shift) {
    match_slots_shift(table.get(), size_t(ways) << hash_bits, pos_mask, shift);
}

void MatchFinderHT::Clear() {
    std::memset(table.get(), 0xFF, (size_t(ways) << hash_bits) * sizeof(uint32_t));
}

// The dimensions stay set but the table is null, so Init must run again before further use.
void MatchFinderHT::Release() { table.reset(); }

}  // namespace dova
