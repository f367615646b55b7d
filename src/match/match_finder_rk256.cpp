#include "match/match_finder_rk256.h"

#include <cstring>

#include "support/bits.h"
#include "support/memory.h"

namespace dova {

uint64_t MatchFinderRK256::TableBytes(uint32_t hash_bits) {
    return (uint64_t(1) << hash_bits) * sizeof(uint32_t);
}

uint64_t MatchFinderRK256::Init(uint32_t hash_bits_in, uint32_t hist_bits_in, bool fill) {
    CHECK(hash_bits_in >= MATCH_HASH_BITS_MIN && hash_bits_in <= MATCH_HASH_BITS_MAX);
    CHECK(hist_bits_in >= MATCH_HIST_BITS_MIN && hist_bits_in <= MATCH_HIST_BITS_MAX);
    hash_shift = 32 - hash_bits_in;
    hist_bits = hist_bits_in;
    tag_mask = match_slot_tag_mask(hist_bits);
    pos_mask = match_slot_pos_mask(hist_bits);
    const size_t count = size_t(1) << hash_bits_in;
    table = alloc_array<uint32_t>(count);
    advise_huge_pages(table.get(), count * sizeof(uint32_t));
    if (fill) std::memset(table.get(), 0xFF, count * sizeof(uint32_t));  // every slot empty
    carry_src = 0;
    carry_pos = 0;
    carry_len = 0;
    rolling_hash = 0;
    hash_pos = 0;
    return TableBytes(hash_bits_in);
}

void MatchFinderRK256::CatchUp(const RingDictionary& dict) {
    const uint8_t* const ring = dict.hist_buf;
    const uint32_t hist_mask = dict.hist_mask;
    // The oldest byte the catch-up reads: the first one to leave the span,
    // or position 0 while the span is still filling.
    const uint32_t oldest = hash_pos >= RK_SPAN_LEN ? hash_pos - RK_SPAN_LEN : 0;
    uint32_t h = rolling_hash;
    if (dict.hist_pos - oldest <= hist_mask) {
        // Every byte needed is still in the ring: replay the missed steps.
        for (uint32_t q = hash_pos; q < dict.hist_pos;) {
            const uint32_t in = ring[q & hist_mask];
            if (q >= RK_SPAN_LEN)
                h = rolling_hash_add_remove(h, in, ring[(q - RK_SPAN_LEN) & hist_mask]);
            else
                h = rolling_hash_add(h, in);
            q++;
            if ((q & (RK_SPAN_LEN - 1)) == 0) StoreBlock(h, q - RK_SPAN_LEN);
        }
    } else {
        // Too far behind: hash the span that ends at the lookahead afresh.
        // hist_pos is then above hist_mask, so the span lies in the ring.
        const uint32_t s = dict.hist_pos;
        h = 0;
        for (uint32_t q = s - RK_SPAN_LEN; q < s; q++) h = rolling_hash_add(h, ring[q & hist_mask]);
        if ((s & (RK_SPAN_LEN - 1)) == 0) StoreBlock(h, s - RK_SPAN_LEN);
    }
    rolling_hash = h;
    hash_pos = dict.hist_pos;
}

DOVA_ALWAYS_INLINE uint32_t MatchFinderRK256::RollTo(uint32_t p, const RingDictionary& dict) {
    const uint32_t hist_pos = dict.hist_pos;
    const uint32_t span_end = p + RK_SPAN_LEN;
    // Rolls the hash on to the 256 bytes at p, storing each block completed
    // before p on the way.
    if (dict.lookahead_len >= p - hist_pos + RK_SPAN_LEN) {
        if (DOVA_UNLIKELY(hash_pos < hist_pos)) CatchUp(dict);
        const uint8_t* const la = dict.lookahead;
        const uint8_t* const ring = dict.hist_buf;
        const uint32_t hist_mask = dict.hist_mask;
        uint32_t h = rolling_hash;
        uint32_t q = hash_pos;
        while (q < span_end) {
            const uint32_t in = la[q - hist_pos];
            if (q >= RK_SPAN_LEN) {
                const uint32_t out_pos = q - RK_SPAN_LEN;
                const uint32_t out =
                    out_pos >= hist_pos ? la[out_pos - hist_pos] : ring[out_pos & hist_mask];
                h = rolling_hash_add_remove(h, in, out);
            } else {
                h = rolling_hash_add(h, in);
            }
            q++;
            if ((q & (RK_SPAN_LEN - 1)) == 0 && q < span_end) StoreBlock(h, q - RK_SPAN_LEN);
        }
        rolling_hash = h;
        hash_pos = q;
    }

    return span_end;
}

void MatchFinderRK256::FindAndUpdate(MatchTable& mt, uint32_t p, const RingDictionary& dict) {
    // The rest of the carried match, or its end.
    if (carry_len != 0) {
        const uint32_t k = p - carry_pos;  // wraps to a huge value after a rebase
        if (k < carry_len) {
            const uint32_t d = carry_pos - carry_src;
            const uint32_t rem = carry_len - k;
            if (rem >= get_match_min(d)) mt.Update(d, static_cast<uint16_t>(Min(rem, MATCH_MAX)));
        } else {
            carry_len = 0;
        }
    }

    const uint32_t hist_pos = dict.hist_pos;
    const uint32_t span_end = RollTo(p, dict);
    // Look the span up, unless a long match is being carried.
    if (carry_len < MATCH_NICE_RK_LENGTH) {
        const uint32_t e = table[rolling_hash >> hash_shift];
        if (e != MATCH_EMPTY_SLOT &&
            (e >> match_slot_pos_bits(hist_bits)) == (rolling_hash & tag_mask)) {
            const uint32_t sp = e & pos_mask;
            if (sp < p && p - sp <= dict.hist_mask) {
                const uint32_t left = dict.lookahead_len + hist_pos - p;
                const uint16_t limit = static_cast<uint16_t>(Min(left, RK_MAX_MEASURE_LEN));
                const uint32_t len = dict.MatchLength(sp, p, limit);
                if (len >= carry_len && len >= get_match_min(p - sp)) {
                    mt.Update(p - sp, static_cast<uint16_t>(Min(len, MATCH_MAX)));
                    carry_src = sp;
                    carry_pos = p;
                    carry_len = len;
                }
            }
        }
    }

    // The block at p, after the lookup so that the lookup saw the slot's
    // previous entry.
    if ((p & (RK_SPAN_LEN - 1)) == 0 && hash_pos == span_end) StoreBlock(rolling_hash, p);

    // The lookup at p + 1 is a likely cache miss in a large table: start it
    // now with the hash the span will have there. Changes no result.
    if (hash_pos == span_end && dict.lookahead_len > span_end - hist_pos) {
        const uint8_t* const la = dict.lookahead;
        const uint32_t next =
            rolling_hash_add_remove(rolling_hash, la[span_end - hist_pos], la[p - hist_pos]);
        __builtin_prefetch(table.get() + (next >> hash_shift));
    }
}

void MatchFinderRK256::Insert(uint32_t p, const RingDictionary& dict) {
    const uint32_t span_end = RollTo(p, dict);
    if ((p & (RK_SPAN_LEN - 1)) == 0 && hash_pos == span_end) StoreBlock(rolling_hash, p);
}

void MatchFinderRK256::Shift(uint32_t shift) {
    match_slots_shift(table.get(), size_t(1) << (32 - hash_shift), pos_mask, shift);
    if (hash_pos < shift) {
        rolling_hash = 0;
        hash_pos = 0;
    } else {
        hash_pos -= shift;
    }
    // The carry was found less than one window back, so the next call
    // would see its position ahead of the rebased one and end it; ending it
    // here gives the same results and never lets a carry outlive a rebase.
    carry_len = 0;
}

void MatchFinderRK256::Clear(uint32_t start, const uint8_t* span) {
    std::memset(table.get(), 0xFF, (size_t(1) << (32 - hash_shift)) * sizeof(uint32_t));
    carry_src = 0;
    carry_pos = 0;
    carry_len = 0;
    uint32_t h = 0;
    const uint32_t n = start < RK_SPAN_LEN ? start : RK_SPAN_LEN;
    for (uint32_t i = 0; i < n; i++) h = rolling_hash_add(h, span[i]);
    rolling_hash = h;
    hash_pos = start;
}

void MatchFinderRK256::Release() { table.reset(); }

}  // namespace dova
