#pragma once
// Hash-table match finder: the latest few occurrences of a short context.
//
// The table has 2^hash_bits buckets of `ways` slots each. The caller hashes
// the first bytes at a position (2 bytes for the first instance, 3 for the
// second) with MATCH_HASH_MULTIPLIER; the top hash_bits bits of that hash
// pick the bucket and its low bits form the check tag stored with each
// entry (see match_slots.h). A call tries the bucket's entries newest
// first, compares the bytes of every entry whose tag agrees and that lies
// inside the window, reports each one that is codable and strictly longer
// than the best found so far in the call, and pushes the current position
// in at the front of the bucket, dropping the oldest entry.
//
// Because positions only grow, slot 0 of a bucket holds the nearest
// position and slot ways - 1 the farthest, so for every length the first
// codable candidate reaching it is also the nearest one: the MatchTable
// receives, per length, the smallest distance among the bucket's admitted
// entries. Once a candidate reaches the length limit no further bytes are
// compared, but the insertion still moves every slot down.
//
// The cost per call is fixed: at most `ways` comparisons of at most
// MATCH_MAX bytes, and no allocation after Init.

#include <cstdint>
#include <memory>

#include "match/match_slots.h"
#include "match/match_table.h"
#include "match/ring_dictionary.h"

namespace dova {

// The multiplier of every context hash the parser computes: the product,
// modulo 2^32, with the little-endian value of the first 2, 3 or 4 bytes
// at a position. Odd, so distinct contexts of up to 4 bytes get distinct
// hashes; the finders take the well-mixed top bits as the bucket number.
constexpr uint32_t MATCH_HASH_MULTIPLIER = 0x3ADE81D5u;

struct MatchFinderHT {
    uint32_t hash_bits;
    uint32_t ways;
    uint32_t hist_bits;
    uint32_t hash_shift;  // 32 - hash_bits: bucket = hash >> hash_shift
    uint32_t tag_mask;    // tag = hash & tag_mask
    uint32_t pos_mask;    // position = slot & pos_mask
    // ways x 2^hash_bits slots; bucket b is slots b*ways .. b*ways + ways-1,
    // newest first.
    std::unique_ptr<uint32_t[]> table;

    // Bytes a table of these dimensions takes (what Init returns).
    static uint64_t TableBytes(uint32_t hash_bits, uint32_t ways);

    // Sets the dimensions and allocates the table with every slot empty.
    // hash_bits 1..30, ways at least 1, hist_bits 12..28 (the window
    // exponent of the dictionary the finder will be used with). Returns the
    // bytes allocated.
    // With fill false the slots are left as allocated: Clear() must come
    // before the first use (for a caller that clears anyway, on the thread
    // that will use the table).
    uint64_t Init(uint32_t hash_bits, uint32_t ways, uint32_t hist_bits, bool fill = true);

    // Reports into `mt` the matches at absolute position p from the entries
    // of hash's bucket, then inserts p at the front of the bucket. p is at
    // least dict.hist_pos and below dict.hist_pos + dict.lookahead_len;
    // every reported length is in get_match_min(distance)..MATCH_MAX and
    // within the lookahead, and every distance is at most dict.hist_mask.
    void FindAndUpdate(MatchTable& mt, uint32_t hash, uint32_t p, const RingDictionary& dict);

    // Only the insertion FindAndUpdate makes: p at the front of hash's
    // bucket, the oldest entry dropped. The table ends exactly as after
    // FindAndUpdate with the same arguments.
    void Insert(uint32_t hash, uint32_t p) {
        uint32_t* const bucket = table.get() + (size_t(hash >> hash_shift) * ways);
        uint32_t moving = match_slot_pack(hash & tag_mask, p, hist_bits);
        for (uint32_t i = 0; i < ways; i++) {
            const uint32_t e = bucket[i];
            bucket[i] = moving;
            moving = e;
        }
    }

    // Lowers every stored position by shift (a multiple of the window, the
    // same amount as the dictionary's Shift); entries below it are dropped.
    void Shift(uint32_t shift);

    // Empties every slot again, as Init leaves them.
    void Clear();

    // Frees the table, if any.
    void Release();
};

}  // namespace dova
