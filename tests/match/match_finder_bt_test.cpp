#include "match/match_finder_bt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "match/dict_feed.h"
#include "test_util.h"

namespace dova {
namespace {

using dova_test::DataKind;
using dova_test::DictFeed;
using dova_test::empty_table;
using dova_test::table_view;

constexpr uint32_t EMPTY = 0xFFFFFFFFu;

struct BtFixture {
    MatchFinderBT bt{};
    DictFeed feed;
    explicit BtFixture(std::vector<uint8_t> data, uint32_t hist_bits = 13, uint32_t hash_bits = 13)
        : feed(std::move(data), hist_bits) {
        bt.Init(hash_bits, hist_bits);
    }
    ~BtFixture() { bt.Release(); }
    MatchTable Call(size_t off, uint32_t h4) {
        MatchTable t = empty_table();
        bt.FindAndUpdate(t, h4, feed.Pos(off), feed.dict);
        return t;
    }
    uint32_t Link(size_t off, int side) const {
        return bt.tree[2 * size_t(feed.Pos(off) & feed.dict.hist_mask) + size_t(side)];
    }
    uint32_t Root(uint32_t h4) const { return bt.heads[h4 >> bt.hash_shift]; }
};

// Writes `s` at offset off.
void put(std::vector<uint8_t>& d, size_t off, const char* s) { std::memcpy(&d[off], s, std::strlen(s)); }

// All positions reachable from `root` through links that the walk of a
// call at p would follow (inside the window), at most cap of them.
size_t reachable(const MatchFinderBT& bt, uint32_t root, uint32_t p, uint32_t hist_mask, size_t cap) {
    std::vector<uint32_t> stack{root};
    size_t n = 0;
    while (!stack.empty() && n < cap) {
        const uint32_t q = stack.back();
        stack.pop_back();
        if (q >= p || p - q > hist_mask) continue;
        n++;
        stack.push_back(bt.tree[2 * size_t(q & hist_mask)]);
        stack.push_back(bt.tree[2 * size_t(q & hist_mask) + 1]);
    }
    return n;
}

TEST(match_finder_bt, first_position_of_a_bucket_becomes_a_leaf_root) {
    BtFixture fx(dova_test::random_bytes(1000, 1));
    const uint32_t h = 0x9E3779B9u;
    EXPECT_EQ(fx.Call(300, h).max_len, 0);
    EXPECT_EQ(fx.Root(h), 300u);
    EXPECT_EQ(fx.Link(300, 0), EMPTY);
    EXPECT_EQ(fx.Link(300, 1), EMPTY);
    EXPECT_EQ(std::count(fx.bt.heads, fx.bt.heads + 8192, EMPTY), 8191);
}

TEST(match_finder_bt, root_below_the_new_string_hangs_left_and_the_walk_goes_right) {
    std::vector<uint8_t> d = dova_test::random_bytes(1000, 2);
    put(d, 100, "dddddd");
    put(d, 200, "bbbbbb");
    put(d, 300, "cccccc");
    BtFixture fx(d);
    const uint32_t h = 5u << 19;
    fx.Call(100, h);
    fx.Call(200, h);  // d sorts above b: 100 becomes 200's link 1
    EXPECT_EQ(fx.Link(200, 0), EMPTY);
    EXPECT_EQ(fx.Link(200, 1), 100u);
    fx.Call(300, h);  // b below c, then d above c
    EXPECT_EQ(fx.Root(h), 300u);
    EXPECT_EQ(fx.Link(300, 0), 200u);
    EXPECT_EQ(fx.Link(300, 1), 100u);
    EXPECT_EQ(fx.Link(200, 1), EMPTY);  // its larger side went to 300
    EXPECT_EQ(fx.Link(100, 0), EMPTY);
}

TEST(match_finder_bt, equal_key_is_replaced_and_its_subtrees_inherited) {
    std::vector<uint8_t> d(2000, 'b');
    put(d, 100, "aaaaaaa");
    put(d, 200, "ccccccc");
    // 900.. and 1300.. are equal for more than 264 bytes.
    BtFixture fx(d);
    const uint32_t h = 77u << 19;
    fx.Call(100, h);
    fx.Call(200, h);
    fx.Call(900, h);
    ASSERT_EQ(fx.Link(900, 0), 100u);
    ASSERT_EQ(fx.Link(900, 1), 200u);
    EXPECT_EQ(table_view(fx.Call(1300, h)), std::vector<uint32_t>(264, 400));
    EXPECT_EQ(fx.Root(h), 1300u);
    EXPECT_EQ(fx.Link(1300, 0), 100u);
    EXPECT_EQ(fx.Link(1300, 1), 200u);
    // 900 is gone: the next equal string meets 1300 and only 1300.
    EXPECT_EQ(reachable(fx.bt, fx.Root(h), 1400, 8191, 10), 3u);
    EXPECT_EQ(table_view(fx.Call(1400, h)), std::vector<uint32_t>(264, 100));
}

TEST(match_finder_bt, shared_bucket_reports_the_lengths_the_bytes_give) {
    std::vector<uint8_t> d = dova_test::random_bytes(1000, 3);
    put(d, 100, "abXYZ");
    put(d, 200, "abQRS");
    BtFixture fx(d);
    const uint32_t h = 123u << 19;  // both contexts in one bucket
    fx.Call(100, h);
    EXPECT_EQ(table_view(fx.Call(200, h)), (std::vector<uint32_t>{100, 100}));
}

TEST(match_finder_bt, uncodable_candidate_still_steers_the_walk) {
    // p shares 3 bytes with A at distance 5000 (needs 4) and 6 bytes with
    // B at 6000. A sorts below p and B lies in A's larger subtree.
    std::vector<uint8_t> d = dova_test::random_bytes(7000, 4);
    put(d, 100, "mnoPQRa");   // B
    put(d, 1100, "mnoAAAA");  // A
    put(d, 6100, "mnoPQRz");  // p
    BtFixture fx(d);
    const uint32_t h = 9u << 19;
    fx.Call(100, h);
    fx.Call(1100, h);
    ASSERT_EQ(fx.Link(1100, 1), 100u);
    EXPECT_EQ(table_view(fx.Call(6100, h)), std::vector<uint32_t>(6, 6000));
    EXPECT_EQ(fx.Link(6100, 0), 1100u);
}

TEST(match_finder_bt, walk_stops_at_the_first_node_outside_the_window) {
    std::vector<uint8_t> d = dova_test::random_bytes(5000, 5);
    put(d, 4, "aaaa");
    put(d, 200, "cccc");
    put(d, 4100, "bbbb");
    BtFixture fx(d, 12);
    const uint32_t h = 3u << 19;
    fx.Call(4, h);
    fx.Call(200, h);
    ASSERT_EQ(fx.Link(200, 0), 4u);
    fx.feed.CodeTo(4100);  // 4 is now 4096 back: not readable
    EXPECT_EQ(fx.Call(4100, h).max_len, 0);
    EXPECT_EQ(fx.Link(4100, 1), 200u);
    EXPECT_EQ(fx.Link(4100, 0), EMPTY);
    EXPECT_EQ(fx.Link(200, 0), EMPTY);
}

// A chain of n nodes that a larger string walks in full: the oldest node,
// which shares 3 bytes with the query at distance 2400, is the n-th
// candidate, so it is reported only while n is at most 256.
TEST(match_finder_bt, walk_ends_after_256_candidates) {
    for (uint32_t n : {255u, 256u, 257u, 300u}) {
        std::vector<uint8_t> d(8 * 320 + 300, 0);
        const size_t query = 8 * 310;
        const size_t first = query - 2400;
        put(d, first, "PPP");
        put(d, query, "PPP\x01");
        for (uint32_t i = 1; i < n; i++) {  // decreasing keys 0x40 hi lo, newer ones smaller
            const uint32_t key = 60000 - i;
            d[first + 8 * i] = 0x40;
            d[first + 8 * i + 1] = static_cast<uint8_t>(key >> 8);
            d[first + 8 * i + 2] = static_cast<uint8_t>(key);
        }
        ASSERT_LE(first + 8 * n, query);
        BtFixture fx(d, 12);
        const uint32_t h = 0x51u << 24;
        for (uint32_t i = 0; i < n; i++) fx.Call(first + 8 * i, h);
        ASSERT_EQ(reachable(fx.bt, fx.Root(h), fx.feed.Pos(query), 4095, 1000), n);
        const MatchTable t = fx.Call(query, h);
        if (n <= 256) {
            EXPECT_EQ(table_view(t), (std::vector<uint32_t>{2400, 2400, 2400})) << "n " << n;
            EXPECT_EQ(reachable(fx.bt, fx.Root(h), fx.feed.Pos(query) + 1, 4095, 1000), n + 1);
        } else {
            EXPECT_EQ(t.max_len, 0) << "n " << n;
            // The part below the 256th candidate is cut off.
            EXPECT_EQ(reachable(fx.bt, fx.Root(h), fx.feed.Pos(query) + 1, 4095, 1000), 257u);
        }
    }
}

TEST(match_finder_bt, shift_rebases_roots_and_links) {
    MatchFinderBT bt{};
    bt.Init(13, 15);
    const uint32_t w = 1u << 15;
    bt.heads[0] = w + 512;
    bt.heads[1] = w - 1;
    bt.tree[0] = 2 * w + 3;
    bt.tree[1] = w;
    bt.Shift(w);
    EXPECT_EQ(bt.heads[0], 512u);
    EXPECT_EQ(bt.heads[1], EMPTY);
    EXPECT_EQ(bt.heads[2], EMPTY);
    EXPECT_EQ(bt.tree[0], w + 3);
    EXPECT_EQ(bt.tree[1], 0u);
    EXPECT_EQ(bt.tree[2 * w - 1], EMPTY);  // last word
    bt.Release();
    EXPECT_EQ(bt.buf, nullptr);
}

struct ReferenceCase {
    DataKind kind;
    uint32_t hash_bits;
    uint32_t hist_bits;
    size_t n;
    uint32_t block;
};

// For every length, the nearest position sharing that many bytes among all
// earlier positions of the same bucket inside the window. The walk reaches
// that position whenever the 256-candidate bound cannot bite, which holds
// when at most 256 nodes are reachable from the root; the keys must also
// all have their full length, so the last 264 positions are not checked.
TEST(match_finder_bt, finds_the_nearest_distance_per_length_in_its_bucket) {
    const ReferenceCase cases[] = {
        {DataKind::random, 13, 12, 20000, 1},
        {DataKind::text, 13, 12, 20000, 61},
        {DataKind::text, 6, 13, 12000, 500},  // few, large buckets: contexts share trees
        {DataKind::runs, 13, 12, 20000, 100},
        {DataKind::periodic, 13, 12, 20000, 256},
        {DataKind::periodic, 14, 15, 100000, 3000},
        {DataKind::text_with_copies, 13, 13, 30000, 33},
    };
    uint64_t seed = 21;
    for (const ReferenceCase& c : cases) {
        SCOPED_TRACE(testing::Message() << dova_test::data_kind_name(c.kind) << " hash_bits "
                                        << c.hash_bits << " hist_bits " << c.hist_bits << " seed " << seed);
        DictFeed f(dova_test::make_data(c.kind, c.n, seed++), c.hist_bits);
        MatchFinderBT bt{};
        bt.Init(c.hash_bits, c.hist_bits);
        std::vector<std::vector<size_t>> buckets(size_t(1) << c.hash_bits);
        size_t checked = 0, skipped = 0;
        for (size_t off = 0; off + 4 <= c.n; off++) {
            if (off % c.block == 0) {
                f.CodeTo(off);
                if (f.RebaseDue()) {
                    f.Rebase();
                    bt.Shift(f.window());
                }
            }
            const uint32_t h = dova_test::hash4_at(f.data, off);
            std::vector<size_t>& bucket = buckets[h >> (32 - c.hash_bits)];
            const uint32_t limit = std::min<uint32_t>(264, f.Left(off));
            const bool full_keys = off + 264 <= c.n;
            const bool bounded =
                reachable(bt, bt.heads[h >> bt.hash_shift], f.Pos(off), f.dict.hist_mask, 257) <= 256;

            MatchTable t = empty_table();
            bt.FindAndUpdate(t, h, f.Pos(off), f.dict);
            ASSERT_EQ(dova_test::check_table_real(t, f, off, limit), "") << "offset " << off;

            if (full_keys && bounded) {
                dova_test::ExpectedTable want(limit);
                for (size_t i = bucket.size(); i-- > 0;) {
                    const size_t q = bucket[i];
                    const uint32_t delta = static_cast<uint32_t>(off - q);
                    if (delta > f.dict.hist_mask) break;
                    const uint32_t len = dova_test::lcp(f.data, q, off, limit);
                    want.Add(delta, len);
                    if (len == limit) break;  // nothing farther can be nearer for any length
                }
                ASSERT_EQ(table_view(t), want.View()) << "offset " << off;
                checked++;
            } else if (full_keys) {
                skipped++;
            }
            bucket.push_back(off);
        }
        // Runs and short periods build deep trees; the rest are nearly all covered.
        EXPECT_GT(checked, skipped) << "the reference should cover most positions";
        bt.Release();
    }
}

}  // namespace
}  // namespace dova
