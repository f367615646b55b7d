#include "match/match_finder_ht.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "match/dict_feed.h"
#include "test_util.h"

namespace dova {
namespace {

using dova_test::DataKind;
using dova_test::DictFeed;
using dova_test::empty_table;
using dova_test::table_view;

static_assert(MATCH_HASH_MULTIPLIER == 987660757u);

// Slot contents as (tag, position), or all ones.
uint32_t slot(const MatchFinderHT& f, uint32_t hash, uint32_t i) {
    return f.table[size_t(hash >> f.hash_shift) * f.ways + i];
}
uint32_t entry(const MatchFinderHT& f, uint32_t hash, uint32_t pos) {
    return ((hash & f.tag_mask) << (f.hist_bits + 2)) | pos;
}

// A 2-way finder over a 13-bit window and input whose bytes are random
// except where a test plants equal strings.
struct HtFixture {
    MatchFinderHT ht{};
    DictFeed feed;
    explicit HtFixture(std::vector<uint8_t> data, uint32_t ways = 2, uint32_t hist_bits = 13)
        : feed(std::move(data), hist_bits) {
        ht.Init(12, ways, hist_bits);
    }
    ~HtFixture() { ht.Release(); }
    // The call the parser makes at offset off (all input is lookahead).
    MatchTable Call(size_t off, uint32_t hash) {
        MatchTable t = empty_table();
        ht.FindAndUpdate(t, hash, feed.Pos(off), feed.dict);
        return t;
    }
};

TEST(match_finder_ht, new_table_reports_nothing_and_fills_slot_zero) {
    HtFixture fx(dova_test::random_bytes(1000, 1));
    const uint32_t h = 0xCAFEF00Du;
    const MatchTable t = fx.Call(100, h);
    EXPECT_EQ(t.max_len, 0);
    EXPECT_EQ(slot(fx.ht, h, 0), entry(fx.ht, h, 100));
    EXPECT_EQ(slot(fx.ht, h, 1), 0xFFFFFFFFu);
    const std::vector<uint32_t> slots(fx.ht.table.get(), fx.ht.table.get() + 2 * 4096);
    EXPECT_EQ(std::count(slots.begin(), slots.end(), 0xFFFFFFFFu), 2 * 4096 - 1);
}

TEST(match_finder_ht, two_ways_keep_the_newest_first_and_drop_the_oldest) {
    HtFixture fx(dova_test::random_bytes(1000, 2));
    const uint32_t h = 0x12345678u;
    fx.Call(100, h);
    fx.Call(200, h);
    EXPECT_EQ(slot(fx.ht, h, 0), entry(fx.ht, h, 200));
    EXPECT_EQ(slot(fx.ht, h, 1), entry(fx.ht, h, 100));
    fx.Call(300, h);
    EXPECT_EQ(slot(fx.ht, h, 0), entry(fx.ht, h, 300));
    EXPECT_EQ(slot(fx.ht, h, 1), entry(fx.ht, h, 200));
    // One way: every call replaces the slot.
    HtFixture one(dova_test::random_bytes(1000, 2), 1);
    one.Call(100, h);
    one.Call(200, h);
    EXPECT_EQ(slot(one.ht, h, 0), entry(one.ht, h, 200));
}

// Strings planted at a candidate and at the current offset, the equal
// bytes they share, and what the call must report.
struct PlantCase {
    size_t cand;
    size_t cur;
    uint32_t equal;
    std::vector<uint32_t> want;  // entries 1..max_len
};

TEST(match_finder_ht, reports_a_candidate_only_when_codable_at_its_distance) {
    const PlantCase cases[] = {
        {100, 200, 4, {100, 100, 100, 100}},      // get_match_min(100) = 2
        {100, 400, 2, {}},                        // distance 300 needs 3
        {100, 400, 3, {300, 300, 300}},
        {100, 4196, 3, {}},                       // distance 4096 needs 4
        {100, 4196, 4, {4096, 4096, 4096, 4096}},
        {100, 8291, 264, std::vector<uint32_t>(264, 8191)},  // hist_mask back, full length
    };
    for (const PlantCase& c : cases) {
        std::vector<uint8_t> data = dova_test::random_bytes(9000, 3);
        for (uint32_t i = 0; i < c.equal; i++) data[c.cur + i] = data[c.cand + i];
        if (c.equal < 264) data[c.cur + c.equal] = static_cast<uint8_t>(data[c.cand + c.equal] + 1);
        HtFixture fx(data);
        const uint32_t h = dova_test::hash2_at(data, c.cand);
        fx.Call(c.cand, h);
        EXPECT_EQ(table_view(fx.Call(c.cur, h)), c.want)
            << "candidate " << c.cand << " current " << c.cur << " equal " << c.equal;
    }
}

TEST(match_finder_ht, candidate_beyond_the_window_is_not_compared) {
    // 4096 back is one past the oldest readable byte of a 12-bit window:
    // comparing it would fail the dictionary's range check.
    std::vector<uint8_t> data(6000, 'q');
    HtFixture fx(data, 2, 12);
    const uint32_t h = dova_test::hash2_at(data, 0);
    fx.Call(4, h);
    fx.feed.CodeTo(4100);
    EXPECT_EQ(fx.Call(4100, h).max_len, 0);
    EXPECT_EQ(slot(fx.ht, h, 1), entry(fx.ht, h, 4));  // still shifted down
    // One position nearer is inside the window and matches in full.
    HtFixture near(data, 2, 12);
    near.Call(5, h);
    near.feed.CodeTo(4100);
    EXPECT_EQ(table_view(near.Call(4100, h)), std::vector<uint32_t>(264, 4095));
}

TEST(match_finder_ht, farther_candidate_is_reported_when_longer_than_the_nearer) {
    std::vector<uint8_t> data = dova_test::random_bytes(2000, 4);
    // cur at 1000 shares 5 bytes with 900 and 9 bytes with 500.
    for (int i = 0; i < 9; i++) data[1000 + i] = data[500 + i];
    for (int i = 0; i < 5; i++) data[900 + i] = data[500 + i];
    data[905] = static_cast<uint8_t>(data[1005] + 1);
    data[1009] = static_cast<uint8_t>(data[509] + 1);
    const uint32_t h = 77;
    HtFixture fx(data);
    fx.Call(500, h);
    fx.Call(900, h);
    EXPECT_EQ(table_view(fx.Call(1000, h)),
              (std::vector<uint32_t>{100, 100, 100, 100, 100, 500, 500, 500, 500}));
}

// The tag is the low 30 - hist_bits bits of the hash: hashes that differ
// only there are never compared, hashes that differ only between the tag
// and the bucket bits are.
TEST(match_finder_ht, tag_width_follows_hist_bits) {
    for (uint32_t hist_bits : {12u, 16u, 22u}) {
        std::vector<uint8_t> data(3000, 'z');
        const uint32_t tag_top = 1u << (29 - hist_bits);   // highest tag bit
        const uint32_t above_tag = 1u << (30 - hist_bits);  // lowest bit above it
        const uint32_t base = 0xABC00000u;                  // hash_bits 10: bucket bits 22..31
        for (uint32_t flip : {0u, tag_top, above_tag}) {
            MatchFinderHT ht{};
            ht.Init(10, 1, hist_bits);
            EXPECT_EQ(ht.tag_mask, above_tag - 1);
            EXPECT_EQ(ht.pos_mask, (1u << (hist_bits + 2)) - 1);
            DictFeed feed(data, hist_bits);
            MatchTable t = empty_table();
            ht.FindAndUpdate(t, base, 10, feed.dict);
            ht.FindAndUpdate(t, base ^ flip, 20, feed.dict);
            EXPECT_EQ(t.max_len, flip == tag_top ? 0 : 264) << "hist_bits " << hist_bits << " flip " << flip;
            ht.Release();
        }
    }
}

TEST(match_finder_ht, shift_rebases_entries_and_empties_those_below) {
    MatchFinderHT ht{};
    ht.Init(12, 2, 15);
    const uint32_t w = 1u << 15;
    const uint32_t h1 = 0x11111111u, h2 = 0x22222222u, h3 = 0x33333333u;
    ht.table[size_t(h1 >> ht.hash_shift) * 2] = entry(ht, h1, w + 5);
    ht.table[size_t(h2 >> ht.hash_shift) * 2] = entry(ht, h2, w - 1);
    ht.table[size_t(h3 >> ht.hash_shift) * 2] = entry(ht, h3, 2 * w + 100);
    ht.table[size_t(h3 >> ht.hash_shift) * 2 + 1] = entry(ht, h3, w);
    ht.Shift(w);
    EXPECT_EQ(slot(ht, h1, 0), entry(ht, h1, 5));
    EXPECT_EQ(slot(ht, h2, 0), 0xFFFFFFFFu);
    EXPECT_EQ(slot(ht, h3, 0), entry(ht, h3, w + 100));
    EXPECT_EQ(slot(ht, h3, 1), entry(ht, h3, 0));
    EXPECT_EQ(slot(ht, h1, 1), 0xFFFFFFFFu);  // empty stays empty
    ht.Shift(0);
    EXPECT_EQ(slot(ht, h1, 0), entry(ht, h1, 5));
    ht.Release();
}

// An independent model of the buckets: the last `ways` offsets inserted
// under each bucket with their tags, newest first. It ignores rebasing:
// entries the finder empties at a rebase lie more than a window back and
// are never admitted anyway.
struct BucketModel {
    struct Item {
        size_t off;
        uint32_t tag;
    };
    uint32_t hash_bits, ways, hist_bits;
    std::vector<std::deque<Item>> buckets;
    BucketModel(uint32_t hb, uint32_t w, uint32_t hist)
        : hash_bits(hb), ways(w), hist_bits(hist), buckets(size_t(1) << hb) {}

    // Exhaustive search over the admitted entries, then the insertion.
    dova_test::ExpectedTable FindAndUpdate(const DictFeed& f, size_t off, uint32_t hash) {
        const uint32_t tag = hash & ((1u << (30 - hist_bits)) - 1);
        const uint32_t limit = std::min(264u, f.Left(off));
        dova_test::ExpectedTable want(limit);
        std::deque<Item>& b = buckets[hash >> (32 - hash_bits)];
        for (const Item& e : b)
            if (e.tag == tag && off - e.off <= f.dict.hist_mask)
                want.Add(static_cast<uint32_t>(off - e.off), dova_test::lcp(f.data, e.off, off, limit));
        b.push_front({off, tag});
        if (b.size() > ways) b.pop_back();
        return want;
    }
};

struct ReferenceCase {
    DataKind kind;
    uint32_t hash_bytes;  // 2 or 3
    uint32_t hash_bits;
    uint32_t ways;
    uint32_t hist_bits;
    uint32_t lookahead_cap;
    uint32_t block;  // positions per dictionary step
};

// Every report is real and inside the window, and the table equals the
// exhaustive search over the bucket's admitted entries, over inputs longer
// than the window with rebasing as the driver does it.
TEST(match_finder_ht, equals_exhaustive_search_over_the_admitted_entries) {
    const ReferenceCase cases[] = {
        {DataKind::random, 2, 12, 1, 12, 0xFFFFFFFFu, 1},
        {DataKind::text, 2, 12, 1, 12, 0xFFFFFFFFu, 37},
        {DataKind::text, 3, 12, 2, 12, 600, 300},
        {DataKind::runs, 3, 12, 2, 13, 0xFFFFFFFFu, 100},
        {DataKind::periodic, 2, 12, 1, 12, 400, 128},
        {DataKind::periodic, 3, 14, 2, 15, 0xFFFFFFFFu, 1000},
        {DataKind::text_with_copies, 3, 13, 2, 13, 0xFFFFFFFFu, 50},
        {DataKind::text_with_copies, 3, 12, 4, 12, 2000, 700},
    };
    uint64_t seed = 11;
    for (const ReferenceCase& c : cases) {
        SCOPED_TRACE(testing::Message() << dova_test::data_kind_name(c.kind) << " hash bytes "
                                        << c.hash_bytes << " ways " << c.ways << " hist_bits "
                                        << c.hist_bits << " seed " << seed);
        const size_t n = size_t(9) << c.hist_bits >> 1;  // 4.5 windows: one rebase
        DictFeed f(dova_test::make_data(c.kind, n, seed++), c.hist_bits, c.lookahead_cap);
        MatchFinderHT ht{};
        ht.Init(c.hash_bits, c.ways, c.hist_bits);
        BucketModel model(c.hash_bits, c.ways, c.hist_bits);
        uint32_t rebases = 0;
        for (size_t off = 0; off + 4 <= n; off++) {
            if (off % c.block == 0 || off + 4 > f.coded + f.dict.lookahead_len) {
                f.CodeTo(off);
                if (f.RebaseDue()) {
                    f.Rebase();
                    ht.Shift(f.window());
                    rebases++;
                }
            }
            const uint32_t h = c.hash_bytes == 2 ? dova_test::hash2_at(f.data, off)
                                                 : dova_test::hash3_at(f.data, off);
            MatchTable t = empty_table();
            ht.FindAndUpdate(t, h, f.Pos(off), f.dict);
            const std::string fault = dova_test::check_table_real(t, f, off, std::min(264u, f.Left(off)));
            ASSERT_EQ(fault, "") << "offset " << off;
            ASSERT_EQ(table_view(t), model.FindAndUpdate(f, off, h).View()) << "offset " << off;
        }
        EXPECT_GE(rebases, 1u);
        ht.Release();
    }
}

}  // namespace
}  // namespace dova
