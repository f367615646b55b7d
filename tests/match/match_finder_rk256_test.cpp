#include "match/match_finder_rk256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "match/dict_feed.h"
#include "test_util.h"

namespace dova {
namespace {

using dova_test::DataKind;
using dova_test::DictFeed;
using dova_test::empty_table;
using dova_test::span_hash_at;
using dova_test::table_view;

constexpr uint32_t EMPTY = 0xFFFFFFFFu;

uint32_t entry(const MatchFinderRK256& rk, uint32_t hash, uint32_t pos) {
    return ((hash & rk.tag_mask) << (rk.hist_bits + 2)) | pos;
}
uint32_t& slot_of(MatchFinderRK256& rk, uint32_t hash) { return rk.table[hash >> rk.hash_shift]; }

struct RkFixture {
    MatchFinderRK256 rk{};
    DictFeed feed;
    RkFixture(std::vector<uint8_t> data, uint32_t hist_bits, uint32_t hash_bits = 15)
        : feed(std::move(data), hist_bits) {
        rk.Init(hash_bits, hist_bits);
    }
    ~RkFixture() { rk.Release(); }
    MatchTable Call(size_t off) {
        MatchTable t = empty_table();
        rk.FindAndUpdate(t, feed.Pos(off), feed.dict);
        return t;
    }
    // Points the slot of the span at off to source offset src, as if that
    // block had been stored.
    void Plant(size_t off, size_t src) {
        const uint32_t h = span_hash_at(feed.data, off);
        slot_of(rk, h) = entry(rk, h, feed.Pos(src));
    }
};

TEST(match_finder_rk256, rolling_hash_values) {
    EXPECT_EQ(MatchFinderRK256::rolling_hash_add(0, 1), 0x2F0FD693u);
    uint32_t h = 0;
    for (int i = 0; i < 256; i++) h = MatchFinderRK256::rolling_hash_add(h, 0x61);
    EXPECT_EQ(h, 0xD5DFA600u);
    // Slid over earlier bytes: only the last 256 count.
    std::vector<uint8_t> d = dova_test::random_bytes(300, 5);
    d.resize(300 + 256, 0x61);
    h = 0;
    for (size_t i = 0; i < d.size(); i++)
        h = i < 256 ? MatchFinderRK256::rolling_hash_add(h, d[i])
                    : MatchFinderRK256::rolling_hash_add_remove(h, d[i], d[i - 256]);
    EXPECT_EQ(h, 0xD5DFA600u);
    EXPECT_EQ(span_hash_at(d, 300), 0xD5DFA600u);
    EXPECT_EQ(span_hash_at(std::vector<uint8_t>(256, 0), 0), 0u);
}

TEST(match_finder_rk256, first_call_hashes_bytes_0_to_255_and_stores_block_0) {
    RkFixture fx(dova_test::random_bytes(1000, 6), 12);
    const MatchTable t = fx.Call(0);
    EXPECT_EQ(t.max_len, 0);
    EXPECT_EQ(fx.rk.hash_pos, 256u);
    const uint32_t h = span_hash_at(fx.feed.data, 0);
    EXPECT_EQ(fx.rk.rolling_hash, h);
    EXPECT_EQ(slot_of(fx.rk, h), entry(fx.rk, h, 0));
    EXPECT_EQ(std::count(fx.rk.table.get(), fx.rk.table.get() + (1u << 15), EMPTY), (1 << 15) - 1);
    EXPECT_EQ(fx.rk.carry_len, 0u);
}

// The worked example: 1000 bytes at 512 recur at 4608.
TEST(match_finder_rk256, long_repeat_is_found_once_and_carried_to_its_end) {
    std::vector<uint8_t> d = dova_test::random_bytes(6000, 7);
    std::copy(d.begin() + 512, d.begin() + 1512, d.begin() + 4608);
    d[5608] = static_cast<uint8_t>(d[1512] + 1);
    RkFixture fx(d, 13);
    for (size_t off = 0; off < 4608; off++) fx.Call(off);
    const uint32_t h = span_hash_at(d, 512);
    ASSERT_EQ(slot_of(fx.rk, h), entry(fx.rk, h, 512)) << "the block's slot was taken over";
    EXPECT_EQ(table_view(fx.Call(4608)), std::vector<uint32_t>(264, 4096));
    EXPECT_EQ(fx.rk.carry_len, 1000u);
    EXPECT_EQ(fx.rk.carry_src, 512u);
    EXPECT_EQ(fx.rk.carry_pos, 4608u);
    for (uint32_t k = 1; k < 1000; k++) {
        const std::vector<uint32_t> want(k <= 996 ? std::min(1000 - k, 264u) : 0, 4096);
        ASSERT_EQ(table_view(fx.Call(4608 + k)), want) << "k " << k;
        ASSERT_EQ(fx.rk.carry_pos, 4608u) << "k " << k;
    }
    EXPECT_EQ(fx.Call(5608).max_len, 0);
    EXPECT_EQ(fx.rk.carry_len, 0u);
}

// Random bytes with copies: `len` bytes from offset `from` written at
// offset `to`, followed there by a byte that differs from the one after
// the original.
struct Copy {
    size_t to, from;
    uint32_t len;
};
std::vector<uint8_t> with_copies(size_t n, uint64_t seed, const std::vector<Copy>& copies) {
    std::vector<uint8_t> d = dova_test::random_bytes(n, seed);
    for (const Copy& c : copies) {
        std::copy(d.begin() + long(c.from), d.begin() + long(c.from + c.len), d.begin() + long(c.to));
        d[c.to + c.len] = static_cast<uint8_t>(d[c.from + c.len] + 1);
    }
    return d;
}

TEST(match_finder_rk256, hit_too_short_for_its_distance_is_neither_reported_nor_carried) {
    const size_t p = 10000;  // p % 256 = 16: the calls store no block
    RkFixture fx(with_copies(12000, 8, {{p - 300, p, 2}}), 15);
    fx.Call(p - 1);
    fx.Plant(p, p - 300);
    EXPECT_EQ(fx.Call(p).max_len, 0);
    EXPECT_EQ(fx.rk.carry_len, 0u);
    // Three bytes are enough at that distance.
    RkFixture ok(with_copies(12000, 8, {{p - 300, p, 3}}), 15);
    ok.Call(p - 1);
    ok.Plant(p, p - 300);
    EXPECT_EQ(table_view(ok.Call(p)), (std::vector<uint32_t>{300, 300, 300}));
    EXPECT_EQ(ok.rk.carry_len, 3u);
}

TEST(match_finder_rk256, only_a_candidate_as_long_as_the_carried_match_replaces_it) {
    const size_t p = 10000;
    // 100 bytes at p from 2000; then from p + 1, 99 bytes from 4000; from
    // p + 2, 100 bytes from 6000.
    RkFixture fx(with_copies(12000, 9, {{2000, p, 100}, {4000, p + 1, 99}, {6000, p + 2, 100}}), 15);
    fx.Call(p - 1);
    fx.Plant(p, 2000);
    EXPECT_EQ(table_view(fx.Call(p)), std::vector<uint32_t>(100, p - 2000));
    fx.Plant(p + 1, 4000);
    EXPECT_EQ(table_view(fx.Call(p + 1)), std::vector<uint32_t>(99, p - 2000));
    EXPECT_EQ(fx.rk.carry_src, 2000u);
    fx.Plant(p + 2, 6000);
    // The new match is nearer as well as longer: it takes every length.
    EXPECT_EQ(table_view(fx.Call(p + 2)), std::vector<uint32_t>(100, p + 2 - 6000));
    EXPECT_EQ(fx.rk.carry_src, 6000u);
    EXPECT_EQ(fx.rk.carry_pos, p + 2);
    EXPECT_EQ(fx.rk.carry_len, 100u);
}

// A match found with 256 bytes or more switches lookups off for its whole
// length, so a candidate as long as it is not even seen; one found with
// 255 bytes leaves them on.
TEST(match_finder_rk256, lookups_stay_off_while_a_long_match_is_carried) {
    const size_t p = 10000;
    for (uint32_t found : {255u, 256u, 300u}) {
        RkFixture fx(with_copies(12000, 10, {{2000, p, found}, {5000, p + 10, 400}}), 15);
        fx.Call(p - 1);
        fx.Plant(p, 2000);
        EXPECT_EQ(fx.Call(p).max_len, std::min(found, 264u));
        for (size_t k = 1; k < 10; k++) fx.Call(p + k);
        fx.Plant(p + 10, 5000);
        const MatchTable t = fx.Call(p + 10);
        if (found < 256) {
            EXPECT_EQ(fx.rk.carry_src, 5000u) << found;
            EXPECT_EQ(table_view(t), std::vector<uint32_t>(264, p + 10 - 5000)) << found;
        } else {
            EXPECT_EQ(fx.rk.carry_src, 2000u) << found;
            EXPECT_EQ(table_view(t), std::vector<uint32_t>(std::min(found - 10, 264u), p - 2000)) << found;
        }
    }
}

// The slot table after a run, from the definition: every block starting at
// a multiple of 256 up to last_start, hashed from its bytes, the later of
// two blocks with one slot number winning.
std::vector<uint32_t> model_slots(const MatchFinderRK256& rk, const std::vector<uint8_t>& d,
                                  size_t last_start, size_t gap_begin = 0, size_t gap_end = 0) {
    std::vector<uint32_t> slots(size_t(1) << (32 - rk.hash_shift), EMPTY);
    for (size_t s = 0; s <= last_start; s += 256) {
        if (s > gap_begin && s < gap_end) continue;
        const uint32_t h = span_hash_at(d, s);
        slots[h >> rk.hash_shift] = entry(rk, h, static_cast<uint32_t>(s));
    }
    return slots;
}
std::vector<uint32_t> slots(const MatchFinderRK256& rk) {
    return {rk.table.get(), rk.table.get() + (size_t(1) << (32 - rk.hash_shift))};
}

TEST(match_finder_rk256, every_block_is_stored_when_called_at_every_eighth_position) {
    const size_t n = 40000;  // n - 256 is a multiple of 8
    const std::vector<uint8_t> d = dova_test::make_data(DataKind::text_with_copies, n, 12);
    for (size_t stride : {1u, 8u}) {
        RkFixture fx(d, 16, 13);
        for (size_t off = 0; off + 256 <= n; off += stride) {
            if (off % 1000 < stride) fx.feed.CodeTo(off);
            fx.Call(off);
        }
        EXPECT_EQ(fx.rk.hash_pos, n);
        EXPECT_EQ(slots(fx.rk), model_slots(fx.rk, d, n - 256)) << "stride " << stride;
    }
}

TEST(match_finder_rk256, shift_rebases_entries_and_the_hash_position) {
    MatchFinderRK256 rk{};
    rk.Init(15, 15);
    const uint32_t w = 1u << 15;
    rk.table[1] = entry(rk, 0xABCDEF01u, w + 512);
    rk.table[2] = entry(rk, 0x12345678u, w - 1);
    rk.hash_pos = 2 * w + 300;
    rk.rolling_hash = 0x5555u;
    rk.carry_len = 1000;
    rk.Shift(w);
    EXPECT_EQ(rk.table[1], entry(rk, 0xABCDEF01u, 512));
    EXPECT_EQ(rk.table[2], EMPTY);
    EXPECT_EQ(rk.table[3], EMPTY);
    EXPECT_EQ(rk.hash_pos, w + 300);
    EXPECT_EQ(rk.rolling_hash, 0x5555u);
    EXPECT_EQ(rk.carry_len, 0u);  // the carry ends at the rebase
    rk.hash_pos = 100;
    rk.Shift(w);
    EXPECT_EQ(rk.hash_pos, 0u);
    EXPECT_EQ(rk.rolling_hash, 0u);
    rk.Release();
}

struct GapCase {
    size_t stop;     // last call before the gap
    size_t resume;   // first call after it
    bool restart;    // the bytes the hash needs are gone from the ring
};

// The caller stops calling for a while and the dictionary moves past the
// hash (a lookahead that stayed short and then grew). The finder reads the
// missed bytes from the ring where it still can and so ends in exactly the
// state of an uninterrupted run; where it cannot, it restarts the hash from
// the ring and only the blocks inside the gap are missing.
TEST(match_finder_rk256, hash_behind_the_lookahead_is_caught_up_from_the_ring) {
    const uint32_t hist_bits = 14, w = 1u << 14;
    const GapCase cases[] = {
        {5000, 7000, false},
        {5000, 5000 + w - 1, false},  // the oldest byte needed is hist_mask back
        {5000, 5000 + w, true},
        {5000, 5000 + w + 1000, true},
        {5120, 5120 + 2 * w, true},   // the resume point starts a block
    };
    // Positions stay below 2^(hist_bits + 2) without a rebase.
    const std::vector<uint8_t> d = dova_test::make_data(DataKind::text_with_copies, 60000, 13);
    RkFixture full(d, hist_bits, 15);
    for (size_t off = 0; off + 256 <= d.size(); off++) {
        full.feed.CodeTo(off);
        full.Call(off);
    }
    const std::vector<uint32_t> all_blocks = model_slots(full.rk, d, d.size() - 256);
    ASSERT_EQ(slots(full.rk), all_blocks);
    for (const GapCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "stop " << c.stop << " resume " << c.resume);
        RkFixture gap(d, hist_bits, 15);
        for (size_t off = 0; off <= c.stop; off++) {
            gap.feed.CodeTo(off);
            gap.Call(off);
        }
        gap.feed.CodeTo(c.resume);
        gap.Call(c.resume);
        EXPECT_EQ(gap.rk.rolling_hash, span_hash_at(d, c.resume));
        EXPECT_EQ(gap.rk.hash_pos, c.resume + 256);
        for (size_t off = c.resume + 1; off + 256 <= d.size(); off++) {
            gap.feed.CodeTo(off);
            gap.Call(off);
        }
        if (c.restart) {
            EXPECT_EQ(slots(gap.rk), model_slots(gap.rk, d, d.size() - 256, c.stop, c.resume - 256));
        } else {
            EXPECT_EQ(slots(gap.rk), all_blocks);
        }
    }
}

TEST(match_finder_rk256, hash_cleared_by_a_rebase_is_restarted_from_the_ring) {
    const std::vector<uint8_t> d = dova_test::random_bytes(40000, 14);
    RkFixture fx(d, 13, 15);  // window 8192
    fx.Call(0);
    fx.feed.CodeTo(20000);  // hash_pos 256 is below the rebase amount
    ASSERT_TRUE(fx.feed.RebaseDue());
    fx.feed.Rebase();
    fx.rk.Shift(fx.feed.window());
    EXPECT_EQ(fx.rk.hash_pos, 0u);
    fx.Call(20000);
    EXPECT_EQ(fx.rk.rolling_hash, span_hash_at(d, 20000));
    EXPECT_EQ(fx.rk.hash_pos, fx.feed.Pos(20256));
}

struct PropertyCase {
    DataKind kind;
    uint32_t hist_bits;
    uint32_t hash_bits;
    size_t n;
    uint32_t lookahead_cap;
    uint32_t block;
};

// Every report is real, inside the window and codable; the calls follow
// the parser's pattern (every position, or every eighth one for a while)
// over inputs longer than the window, with rebasing. Blocks stay below two
// windows, so positions stay below 2^(hist_bits + 2) as with the driver.
TEST(match_finder_rk256, reports_are_real_matches_inside_the_window) {
    const PropertyCase cases[] = {
        {DataKind::random, 12, 15, 40000, 15113, 1000},
        {DataKind::text, 12, 15, 40000, 15113, 3000},
        {DataKind::runs, 12, 15, 60000, 15113, 4000},
        {DataKind::periodic, 13, 15, 60000, 15113, 5000},
        {DataKind::text_with_copies, 15, 15, 150000, 15113, 14848},
        {DataKind::text_with_copies, 12, 20, 40000, 600, 300},
    };
    uint64_t seed = 31;
    for (const PropertyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << dova_test::data_kind_name(c.kind) << " hist_bits "
                                        << c.hist_bits << " seed " << seed);
        DictFeed f(dova_test::make_data(c.kind, c.n, seed), c.hist_bits, c.lookahead_cap);
        dova_test::Rng rng(seed++);
        MatchFinderRK256 rk{};
        rk.Init(c.hash_bits, c.hist_bits);
        bool sparse = false;
        uint32_t reports = 0;
        for (size_t off = 0; off + 256 <= c.n; off++) {
            if (off % c.block == 0 || off + 256 > f.coded + f.dict.lookahead_len) {
                f.CodeTo(off);
                if (f.RebaseDue()) {
                    f.Rebase();
                    rk.Shift(f.window());
                }
            }
            if (off % 512 == 0) sparse = rng.Below(2) == 0;
            if (sparse && off % 8 != 0) continue;
            MatchTable t = empty_table();
            rk.FindAndUpdate(t, f.Pos(off), f.dict);
            ASSERT_EQ(dova_test::check_table_real(t, f, off, std::min(264u, f.Left(off))), "")
                << "offset " << off;
            reports += t.max_len != 0;
        }
        if (c.kind != DataKind::random && c.kind != DataKind::text) {
            EXPECT_GT(reports, 0u);  // these inputs hold repeats of 511 bytes or more
        }
        rk.Release();
    }
}

// Repeats of 511 bytes or more in otherwise random data are found at the
// first block start inside the earlier copy, with their exact length.
TEST(match_finder_rk256, every_repeat_of_511_bytes_is_found) {
    const std::vector<Copy> copies = {
        {30000, 1000, 511}, {40000, 5000, 600}, {50000, 20000, 2000}, {70000, 65000, 800},
    };
    const std::vector<uint8_t> d = with_copies(80000, 15, copies);
    // Where each copy must be found: at the later copy of the first block
    // start inside the earlier one.
    std::vector<size_t> at;
    for (const Copy& c : copies) at.push_back(c.to + ((c.from + 255) / 256 * 256 - c.from));
    RkFixture fx(d, 16, 20);
    std::vector<MatchTable> found(copies.size()), before(copies.size());
    for (size_t off = 0; off + 256 <= d.size(); off++) {
        if (off % 4096 == 0) fx.feed.CodeTo(off);
        const MatchTable t = fx.Call(off);
        for (size_t i = 0; i < copies.size(); i++) {
            if (off == at[i]) found[i] = t;
            if (off + 1 == at[i]) before[i] = t;
        }
    }
    for (size_t i = 0; i < copies.size(); i++) {
        const Copy& c = copies[i];
        const uint32_t rest = static_cast<uint32_t>(c.to + c.len - at[i]);
        ASSERT_GE(rest, 256u);
        EXPECT_EQ(table_view(found[i]),
                  std::vector<uint32_t>(std::min(rest, 264u), static_cast<uint32_t>(c.to - c.from)))
            << "copy of " << c.len << " bytes at distance " << c.to - c.from;
        EXPECT_EQ(before[i].max_len, 0) << "nothing before the block start, copy " << i;
    }
}

}  // namespace
}  // namespace dova
