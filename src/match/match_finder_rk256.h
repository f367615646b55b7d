#pragma once
// Rolling-hash match finder: long repeats anywhere in the window for one
// table lookup per position.
//
// A polynomial hash over the RK_SPAN_LEN (256) bytes ahead of the current
// position is rolled forward one multiply-add per byte (two multiplies
// once bytes start leaving the span). Every block of 256 bytes that starts
// at a multiple of 256 is stored once, when the hash first covers it: the
// slot is the hash's top hash_bits bits, the entry packs the block's start
// and a check tag from the hash's low bits (match_slots.h). A later block
// with the same slot number replaces it. At each call the hash of the 256
// bytes at p picks a slot; if the tag agrees and the entry is inside the
// window, the bytes decide how long the match really is, measured as far
// as the lookahead allows (up to 65535 bytes). Any repeat of 511 bytes or
// more contains a whole stored block, so it can be found this way.
//
// A match found is carried: at each later call the rest of it is reported
// again without any search, and while the match as found is at least
// MATCH_NICE_RK_LENGTH bytes long no lookup is made at all. A lookup that
// finds something shorter than the carried match's full length neither
// reports nor replaces it.
//
// The hash reads each byte that enters the span from the lookahead and
// each byte that leaves it from wherever it lives (ring or lookahead). The
// parser calls the finder at least every eighth position while 256
// lookahead bytes remain, so the span's front never falls behind the
// lookahead's start. Should the caller break that rule (a lookahead that
// stayed short for a while and then grew), the finder never indexes the
// lookahead backwards: it first brings the hash up to the lookahead's start
// reading the missed bytes from the ring, which gives exactly the hash and
// the stored blocks that timely calls would have left; if the oldest byte
// needed is already gone from the ring, it restarts the hash from the 256
// ring bytes just before the lookahead (a correct span hash; only the
// blocks inside the gap are not stored).
//
// A rebase clears the carried match: the match was found less than one
// window back, so after the rebase the next call would end it anyway.

#include <cstdint>
#include <memory>

#include "match/match_slots.h"
#include "match/match_table.h"
#include "match/ring_dictionary.h"

namespace dova {

// Bytes covered by the rolling hash, and the stride of stored blocks.
constexpr uint32_t RK_SPAN_LEN = 256;
// The hash's multiplier M (odd) and M^256 modulo 2^32, the weight of the
// byte that leaves the span.
constexpr uint32_t RK_HASH_MULTIPLIER = 0x2F0FD693u;
constexpr uint32_t RK_HASH_MULTIPLIER_POW_SPAN = 0x0E4EA401u;
// Longest match a lookup measures: the carried length is kept in 16 bits.
constexpr uint32_t RK_MAX_MEASURE_LEN = 65535;

constexpr uint32_t rk_pow_mod32(uint32_t base, uint32_t exponent) {
    uint32_t r = 1;
    for (uint32_t i = 0; i < exponent; i++) r *= base;  // wraps modulo 2^32
    return r;
}
static_assert(rk_pow_mod32(RK_HASH_MULTIPLIER, RK_SPAN_LEN) == RK_HASH_MULTIPLIER_POW_SPAN,
              "the leaving byte's weight is M^256");
static_assert((RK_SPAN_LEN & (RK_SPAN_LEN - 1)) == 0, "block starts are tested with a mask");

struct MatchFinderRK256 {
    uint32_t hash_shift;  // 32 - hash_bits: slot = hash >> hash_shift
    uint32_t hist_bits;
    uint32_t tag_mask;  // tag = hash & tag_mask
    uint32_t pos_mask;  // position = slot & pos_mask
    std::unique_ptr<uint32_t[]> table;  // 2^hash_bits slots, one entry each
    uint32_t carry_src;  // source position of the carried match
    uint32_t carry_pos;  // position where it was found
    uint32_t carry_len;  // its length as found there; 0 for none; <= 65535
    // Hash of the bytes from hash_pos - 256 (or 0) up to hash_pos - 1.
    uint32_t rolling_hash;
    uint32_t hash_pos;  // next position whose byte enters the hash

    // (hash + in) * M, modulo 2^32: appends one byte.
    static uint32_t rolling_hash_add(uint32_t hash, uint32_t in) {
        return (hash + in) * RK_HASH_MULTIPLIER;
    }
    // Appends `in` and drops `out`, the byte 256 positions before it.
    static uint32_t rolling_hash_add_remove(uint32_t hash, uint32_t in, uint32_t out) {
        return (hash + in - out * RK_HASH_MULTIPLIER_POW_SPAN) * RK_HASH_MULTIPLIER;
    }

    // Bytes the table takes for hash_bits (what Init returns).
    static uint64_t TableBytes(uint32_t hash_bits);

    // Sets the dimensions, allocates the table with every slot empty and
    // clears the hash and the carry. hash_bits 1..30, hist_bits 12..28 (the
    // dictionary's window exponent). Returns the bytes allocated.
    // With fill false the slots are left as allocated: Clear() must come
    // before the first use.
    uint64_t Init(uint32_t hash_bits, uint32_t hist_bits, bool fill = true);

    // Reports into `mt` the rest of the carried match and, unless a long
    // match is carried, what the lookup for the 256 bytes at p finds; rolls
    // the hash on to p + 256 and stores every block it completes. p is at
    // least dict.hist_pos and, across calls, never smaller than before; the
    // hash advances only when 256 bytes are readable from p. Reported
    // lengths are in get_match_min(distance)..MATCH_MAX and distances at
    // most dict.hist_mask.
    void FindAndUpdate(MatchTable& mt, uint32_t p, const RingDictionary& dict);

    // What FindAndUpdate does to the hash and the stored blocks, without
    // the carry and the lookup: the table, the hash and hash_pos end as
    // after FindAndUpdate with the same arguments.
    void Insert(uint32_t p, const RingDictionary& dict);

    // Forgets the carried match.
    void EndCarry() { carry_len = 0; }

    // Lowers stored positions and hash_pos by shift (a multiple of the
    // window, the same amount as the dictionary's Shift) and ends the carry.
    void Shift(uint32_t shift);

    // Empties every slot and clears the carry, as Init leaves them, with
    // the hash taken up at position `start`: `span` holds the bytes from
    // max(start - 256, 0) up to start - 1 (a finder started anywhere but at
    // the stream's start must not hash bytes it was never given).
    void Clear(uint32_t start, const uint8_t* span);
    void Clear() { Clear(0, nullptr); }

    // Frees the table, if any.
    void Release();

private:
    // Stores the block starting at start_pos, whose hash is `hash`.
    void StoreBlock(uint32_t hash, uint32_t start_pos) {
        table[hash >> hash_shift] = match_slot_pack(hash & tag_mask, start_pos, hist_bits);
    }
    // Rolls the hash on to the span at p, storing the blocks it completes
    // on the way; returns p + RK_SPAN_LEN.
    uint32_t RollTo(uint32_t p, const RingDictionary& dict);
    // Brings hash_pos, which lags behind dict.hist_pos, up to it.
    void CatchUp(const RingDictionary& dict);
};

}  // namespace dova
