#pragma once
// The finder stage: the match table of every position, in order.
//
// For each position the table of the previous one is carried forward by a
// byte, the carried match is followed to its real end, and the four finders
// are asked and register the position, under the skip rule for long
// matches: from a known length of MATCH_NICE_LENGTH on, the binary tree is
// not asked and the others only at every eighth position counted from the
// start of the parser call that holds the position. That count (the
// phase) is the stage's only input besides the bytes, so the stage can run
// ahead of the parser on its own thread as long as it learns the phase
// where a long match makes it matter.
//
// In the every-position form (every_position set) the skip rule still
// decides which finders are asked, but every position is registered with
// all four: a finder the rule skips takes the position without being asked.
// What the finders hold at a position is then a function of the bytes
// before it alone, whichever positions were asked (see
// stream/segment_engine.h, where that lets a parser go on from one segment
// into the next without starting its finders again).
//
// TableFeed is what the parser takes its tables from: either this stage
// run in place (one thread: the phase is the parser's own position), or a
// queue filled by the stage on another thread (TableQueueReader).

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "match/match_finder_bt.h"
#include "match/match_finder_ht.h"
#include "match/match_finder_rk256.h"
#include "match/match_table.h"
#include "match/ring_dictionary.h"
#include "support/spsc_queue.h"
#include "support/wait_signal.h"

namespace dova {

struct FinderStage {
    MatchFinderHT* ht2 = nullptr;
    MatchFinderHT* ht3 = nullptr;
    MatchFinderBT* bt = nullptr;
    MatchFinderRK256* rk = nullptr;
    MatchTable* table = nullptr;  // the previous position's table, then this one's
    // The every-position form, whose binary tree also ends its walk at
    // BT_NICE_LENGTH shared bytes (MatchFinderBT::FindAndUpdateNice).
    bool every_position = false;

    // Carries the table on to lookahead offset p (position dict.hist_pos +
    // p) and follows the carried match. Returns whether the skip rule
    // applies here, that is whether Ask needs the true phase.
    DOVA_ALWAYS_INLINE bool Carry(const RingDictionary& dict, uint32_t p) {
        MatchTable& t = *table;
        // Done in place: the entries move down in ascending order, so each
        // is read before it is overwritten, exactly as a copy would give.
        t.CarryFrom(t, 1);
        uint32_t m = t.max_len;
        if (m != 0) {
            const uint32_t pos = dict.hist_pos + p;
            const uint32_t d = t.min_delta[m];
            if (pos >= d) {
                const uint32_t src = pos - d;
                const uint8_t* const ahead = dict.lookahead;
                while (m <= MATCH_MAX - 1 && p + m < dict.lookahead_len &&
                       dict.CharAtPosition(src + m) == ahead[p + m]) {
                    m++;
                    t.min_delta[m] = d;
                }
                t.max_len = static_cast<uint16_t>(m);
            }
        }
        return t.max_len >= MATCH_NICE_LENGTH;
    }

    // The little-endian values of the 2, 3 and 4 bytes at offset p (which
    // exist), whose products with MATCH_HASH_MULTIPLIER (wrapping modulo
    // 2^32: that is the point) are the finders' hashes. The next position's
    // tree root is a likely cache miss: it is fetched from here.
    DOVA_ALWAYS_INLINE void Contexts(const RingDictionary& dict, uint32_t p, uint32_t& v2,
                                     uint32_t& v3, uint32_t& v4) const {
        const uint8_t* b = dict.lookahead + p;
        v2 = uint32_t(b[0]) | uint32_t(b[1]) << 8;
        v3 = v2 | uint32_t(b[2]) << 16;
        v4 = v3 | uint32_t(b[3]) << 24;
        if (dict.lookahead_len >= p + 5) {
            const uint32_t next4 = (v4 >> 8) | uint32_t(b[4]) << 24;
            bt->Prefetch(next4 * MATCH_HASH_MULTIPLIER);
        }
    }

    // Asks the finders at offset p and registers the position. `phase` is
    // the position's offset from the start of its parser call (only its low
    // bits matter, and only when Carry returned true).
    DOVA_ALWAYS_INLINE void Ask(const RingDictionary& dict, uint32_t p, uint32_t phase) {
        MatchTable& t = *table;
        const bool long_match = t.max_len >= MATCH_NICE_LENGTH;
        if (long_match && (phase & MATCH_SKIP_UPDATES_NICE_LENGTH) != 0) {
            if (DOVA_UNLIKELY(every_position)) Register(dict, p);
            return;
        }
        const uint32_t pos = dict.hist_pos + p;
        // The hashes are only formed where their bytes exist.
        if (dict.lookahead_len >= p + 4) {
            uint32_t v2, v3, v4;
            Contexts(dict, p, v2, v3, v4);
            ht2->FindAndUpdate(t, v2 * MATCH_HASH_MULTIPLIER, pos, dict);
            ht3->FindAndUpdate(t, v3 * MATCH_HASH_MULTIPLIER, pos, dict);
            const uint32_t h4 = v4 * MATCH_HASH_MULTIPLIER;
            if (DOVA_LIKELY(!every_position)) {
                if (!long_match) bt->FindAndUpdate(t, h4, pos, dict);
            } else if (!long_match) {
                bt->FindAndUpdateNice(t, h4, pos, dict);
            } else {
                bt->InsertNice(h4, pos, dict);
            }
        }
        if (dict.lookahead_len >= p + MATCH_NICE_RK_LENGTH) rk->FindAndUpdate(t, pos, dict);
    }

    // Registers offset p with every finder without asking any: the finders
    // end exactly as after an Ask of the every-position form at p (the match
    // table and the rolling hash's carried match are left alone).
    DOVA_ALWAYS_INLINE void Register(const RingDictionary& dict, uint32_t p) {
        const uint32_t pos = dict.hist_pos + p;
        if (dict.lookahead_len >= p + 4) {
            uint32_t v2, v3, v4;
            Contexts(dict, p, v2, v3, v4);
            ht2->Insert(v2 * MATCH_HASH_MULTIPLIER, pos);
            ht3->Insert(v3 * MATCH_HASH_MULTIPLIER, pos);
            bt->InsertNice(v4 * MATCH_HASH_MULTIPLIER, pos, dict);
        }
        if (dict.lookahead_len >= p + MATCH_NICE_RK_LENGTH) rk->Insert(pos, dict);
    }
};

// Where the parser call that holds a position starts, as the parser tells
// the stage thread: one word, (absolute position << 12) | offset of that
// position from its call's start (calls cover at most 4096 positions).
constexpr uint32_t FRONTIER_OFFSET_BITS = 12;
static_assert((1u << FRONTIER_OFFSET_BITS) >= 4096, "a call's offsets fit");

// Sets [from, to) to d (to > from), and possibly up to 7 entries after it
// while they lie before `limit`: the next run, or the lengths above
// max_len, which nobody reads. This runs for every run of every position,
// so it is a few 32-byte stores of a pattern, without the scalar loop
// std::fill becomes at -O2 or a tail loop of varying length.
DOVA_ALWAYS_INLINE void table_fill_deltas(uint32_t* from, uint32_t* to, const uint32_t* limit,
                                          uint32_t d) {
    uint32_t pattern[8];
    for (uint32_t& w : pattern) w = d;
    if (limit - to >= 7) {
        do {
            std::memcpy(from, pattern, sizeof pattern);
            from += 8;
        } while (from < to);
        return;
    }
    while (to - from >= 8) {
        std::memcpy(from, pattern, sizeof pattern);
        from += 8;
    }
    while (from != to) *from++ = d;
}

// The record of one position's table in the queue: a header word
// (max_len | runs << 16), then per run of equal distances over the lengths
// 2..max_len its last length and its distance, ascending. The parser never
// reads the entries below length 2.
struct TableQueueReader {
    SpscConsumer in;
    std::atomic<uint64_t>* frontier = nullptr;
    // The position the stage thread sleeps for, and its signal: the reader
    // wakes it as soon as it asks for that position's table.
    std::atomic<uint64_t>* frontier_wanted = nullptr;
    WaitSignal* stage_wake = nullptr;
    // Set when the queue stopped because the producing thread failed; the
    // reader then hands the failure on (the caller rethrows it).
    void (*on_stopped)(void* ctx) = nullptr;
    void* stopped_ctx = nullptr;
    uint64_t call_start = 0;  // absolute position of the current call's offset 0
    MatchTable table{};
    // The runs of the record that `table` holds: (last length, distance).
    uint32_t last_runs = 0;
    uint32_t last_run[2 * MATCH_MAX];

    const MatchTable& Next(uint32_t p) {
        const uint64_t at = call_start + p;
        frontier->store(at << FRONTIER_OFFSET_BITS | p, std::memory_order_release);
        // An unfenced look: should it miss a stage thread that just went to
        // sleep, the next position's look or the queue's flush before this
        // side waits wakes it.
        if (DOVA_UNLIKELY(stage_wake->Sleeping()) &&
            at >= frontier_wanted->load(std::memory_order_relaxed))
            stage_wake->Notify();
        if (!in.Need(1)) on_stopped(stopped_ctx);
        const uint32_t head = in.Get();
        const uint32_t runs = head >> 16;
        table.max_len = static_cast<uint16_t>(head & 0xFFFF);
        if (runs != 0) {
            if (!in.Need(2 * runs)) on_stopped(stopped_ctx);
            uint32_t* const md = table.min_delta;
            const uint32_t* const md_limit = md + MATCH_MAX + 1;
            uint32_t len = 2;
            // Runs that repeat the previous record's, from the first one
            // on, are in the table already: along a long match most are.
            uint32_t r = 0;
            for (; r < runs && r < last_runs; r++) {
                const uint32_t end = in.Get();
                const uint32_t d = in.Get();
                if (end != last_run[2 * r] || d != last_run[2 * r + 1]) {
                    table_fill_deltas(md + len, md + end + 1, md_limit, d);
                    last_run[2 * r] = end;
                    last_run[2 * r + 1] = d;
                    len = end + 1;
                    r++;
                    break;
                }
                len = end + 1;
            }
            for (; r < runs; r++) {
                const uint32_t end = in.Get();
                const uint32_t d = in.Get();
                table_fill_deltas(md + len, md + end + 1, md_limit, d);
                last_run[2 * r] = end;
                last_run[2 * r + 1] = d;
                len = end + 1;
            }
        }
        last_runs = runs;
        in.Release();
        return table;
    }
};

// Writes one table as a record; false when the queue was stopped. The
// distances are non-decreasing in the length, so each run's end is found
// by a binary search: the cost grows with the runs, not with max_len.
inline bool table_queue_put(SpscProducer& out, const MatchTable& t) {
    const uint32_t max_len = t.max_len;
    if (max_len < 2) {
        if (!out.Reserve(1)) return false;
        out.Put(max_len);
        out.Commit();
        return true;
    }
    // At most one run per length from 2 on.
    if (!out.Reserve(1 + 2 * uint64_t(max_len - 1))) return false;
    const uint64_t head_at = out.pos;
    out.pos++;
    uint32_t runs = 0;
    uint32_t len = 2;
    while (true) {
        const uint32_t d = t.min_delta[len];
        // The last length in len..max_len whose distance is still d.
        uint32_t lo = len;
        uint32_t hi = max_len;
        while (lo < hi) {
            const uint32_t mid = (lo + hi + 1) >> 1;
            if (t.min_delta[mid] == d) lo = mid;
            else hi = mid - 1;
        }
        out.Put(lo);
        out.Put(d);
        runs++;
        if (lo == max_len) break;
        len = lo + 1;
    }
    out.q->words[head_at & out.q->mask] = max_len | runs << 16;
    out.Commit();
    return true;
}

// The parser's source of tables.
struct TableFeed {
    FinderStage* stage = nullptr;       // one thread: the stage runs here
    TableQueueReader* queue = nullptr;  // else: the stage thread's records
};

}  // namespace dova
