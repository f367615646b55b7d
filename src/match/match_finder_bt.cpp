#include "match/match_finder_bt.h"

#include <cstring>

#include "support/bits.h"
#include "support/memory.h"

namespace dova {

namespace {

// Roots plus two links per window slot, in words.
size_t bt_word_count(uint32_t hash_bits, uint32_t hist_bits) {
    return (size_t(1) << hash_bits) + (size_t(2) << hist_bits);
}

}  // namespace

uint64_t MatchFinderBT::TableBytes(uint32_t hash_bits, uint32_t hist_bits) {
    return uint64_t(bt_word_count(hash_bits, hist_bits)) * sizeof(uint32_t);
}

uint64_t MatchFinderBT::Init(uint32_t hash_bits_in, uint32_t hist_bits_in, bool fill) {
    CHECK(hash_bits_in >= MATCH_HASH_BITS_MIN && hash_bits_in <= MATCH_HASH_BITS_MAX);
    CHECK(hist_bits_in >= MATCH_HIST_BITS_MIN && hist_bits_in <= MATCH_HIST_BITS_MAX);
    hash_bits = hash_bits_in;
    hist_bits = hist_bits_in;
    hash_shift = 32 - hash_bits;
    const size_t count = bt_word_count(hash_bits, hist_bits);
    buf = alloc_array<uint32_t>(count);
    advise_huge_pages(buf.get(), count * sizeof(uint32_t));
    if (fill) std::memset(buf.get(), 0xFF, count * sizeof(uint32_t));  // every word empty
    heads = buf.get();
    tree = heads + (size_t(1) << hash_bits);
    return TableBytes(hash_bits, hist_bits);
}

template <bool kReport, bool kNice>
DOVA_ALWAYS_INLINE void MatchFinderBT::Walk(MatchTable* mt, uint32_t h4, uint32_t p,
                                            const RingDictionary& dict) {
    const uint32_t hist_mask = dict.hist_mask;
    uint32_t* const links = tree;
    DCHECK(hist_mask == (1u << hist_bits) - 1);  // the links cover this window

    // Where the next node found below p's string is hung (lt), and the next
    // one above it (gt); with the bytes each side is known to share with p.
    uint32_t* lt = links + 2 * size_t(p & hist_mask);
    uint32_t* gt = lt + 1;
    uint32_t len_lt = 0;
    uint32_t len_gt = 0;

    CHECK((h4 >> hash_shift) < (1u << (32 - hash_shift)));
    const uint32_t b = h4 >> hash_shift;
    uint32_t sp = heads[b];
    heads[b] = p;

    const uint32_t left = dict.lookahead_len + dict.hist_pos - p;
    const uint16_t limit = static_cast<uint16_t>(Min(left, MATCH_MAX));  // fits: <= 264

    for (uint32_t visited = 0;; visited++) {
        // sp >= p also catches the empty link, which is above every position.
        if (sp >= p || p - sp > hist_mask || visited == BT_MAX_CANDIDATES) {
            *lt = MATCH_EMPTY_SLOT;
            *gt = MATCH_EMPTY_SLOT;
            return;
        }
        CHECK(sp < p);
        uint32_t* const node = links + 2 * size_t(sp & hist_mask);
        // The walk is bound by memory latency: while this candidate's bytes
        // are compared, fetch both possible next nodes and their first bytes.
        // An empty link masks to a valid slot, so the addresses are always
        // inside the tables. Prefetching changes no result.
        for (int side = 0; side < 2; side++) {
            const uint32_t child = node[side] & hist_mask;
            __builtin_prefetch(links + 2 * size_t(child));
            __builtin_prefetch(dict.hist_buf + child);
        }
        const uint16_t start = static_cast<uint16_t>(Min(len_lt, len_gt));  // < limit
        const int32_t m = dict.MatchLengthSigned(sp, p, limit, start);
        const uint32_t len = static_cast<uint32_t>(m) & 0x7FFFFFFFu;
        if (kReport && len >= get_match_min(p - sp)) mt->Update(p - sp, static_cast<uint16_t>(len));

        if (kNice ? len >= Min<uint32_t>(limit, BT_NICE_LENGTH) : len == limit) {
            // Same key: p replaces sp and takes both of its subtrees.
            *lt = node[0];
            *gt = node[1];
            return;
        }
        if (m < 0) {
            // sp sorts below p: it joins p's smaller side, and what remains
            // to be split on this side lies in sp's larger subtree.
            *lt = sp;
            lt = node + 1;
            sp = *lt;
            len_lt = len;
        } else {
            *gt = sp;
            gt = node;
            sp = *gt;
            len_gt = len;
        }
    }
}

void MatchFinderBT::FindAndUpdate(MatchTable& mt, uint32_t h4, uint32_t p,
                                  const RingDictionary& dict) {
    Walk<true, false>(&mt, h4, p, dict);
}

void MatchFinderBT::FindAndUpdateNice(MatchTable& mt, uint32_t h4, uint32_t p,
                                      const RingDictionary& dict) {
    Walk<true, true>(&mt, h4, p, dict);
}

void MatchFinderBT::InsertNice(uint32_t h4, uint32_t p, const RingDictionary& dict) {
    Walk<false, true>(nullptr, h4, p, dict);
}

void MatchFinderBT::Shift(uint32_t shift) {
    match_slots_shift(buf.get(), bt_word_count(hash_bits, hist_bits), MATCH_EMPTY_SLOT, shift);
}

void MatchFinderBT::Clear() {
    std::memset(buf.get(), 0xFF, bt_word_count(hash_bits, hist_bits) * sizeof(uint32_t));
}

void MatchFinderBT::Release() {
    buf.reset();
    heads = nullptr;
    tree = nullptr;
}

}  // namespace dova
