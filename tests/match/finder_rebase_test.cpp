// Rebasing: the same input fed with and without Shift gives the same
// reports. Distances are relative, so only the carried match of the
// rolling-hash finder may notice a rebase, and it ends there.

#include <gtest/gtest.h>

#include <vector>

#include "match/dict_feed.h"
#include "match/match_finder_bt.h"
#include "match/match_finder_ht.h"
#include "match/match_finder_rk256.h"
#include "test_util.h"

namespace dova {
namespace {

using dova_test::DataKind;
using dova_test::DictFeed;
using dova_test::empty_table;
using dova_test::table_view;

// Two dictionaries over one input, moved together; only the first one is
// rebased. The input stays below four windows, so the positions of the
// second fit the packed slots without a rebase.
struct TwinFeed {
    DictFeed shifted;
    DictFeed plain;
    uint32_t block;
    TwinFeed(const std::vector<uint8_t>& d, uint32_t hist_bits, uint32_t cap, uint32_t block_len)
        : shifted(d, hist_bits, cap), plain(d, hist_bits, cap), block(block_len) {}
    // Moves both to off at block starts (or when `need` bytes are not
    // visible); returns true when the first one was rebased.
    bool Step(size_t off, uint32_t need) {
        if (off % block != 0 && off + need <= shifted.coded + shifted.dict.lookahead_len) return false;
        shifted.CodeTo(off);
        plain.CodeTo(off);
        if (!shifted.RebaseDue()) return false;
        shifted.Rebase();
        return true;
    }
};

struct RebaseCase {
    DataKind kind;
    uint32_t hist_bits;
    uint32_t block;
};

constexpr RebaseCase REBASE_CASES[] = {
    {DataKind::text_with_copies, 12, 700},
    {DataKind::periodic, 12, 64},
    {DataKind::runs, 13, 1000},
    {DataKind::text, 15, 14848},
};

TEST(finder_rebase, hash_table_and_tree_report_the_same_after_a_shift) {
    uint64_t seed = 41;
    for (const RebaseCase& c : REBASE_CASES) {
        SCOPED_TRACE(testing::Message() << dova_test::data_kind_name(c.kind) << " hist_bits " << c.hist_bits);
        const size_t n = size_t(7) << c.hist_bits >> 1;  // 3.5 windows
        TwinFeed tw(dova_test::make_data(c.kind, n, seed++), c.hist_bits, 15113, c.block);
        MatchFinderHT ht_a{}, ht_b{};
        MatchFinderBT bt_a{}, bt_b{};
        ht_a.Init(12, 2, c.hist_bits);
        ht_b.Init(12, 2, c.hist_bits);
        bt_a.Init(13, c.hist_bits);
        bt_b.Init(13, c.hist_bits);
        int rebases = 0;
        for (size_t off = 0; off + 4 <= n; off++) {
            if (tw.Step(off, 4)) {
                ht_a.Shift(tw.shifted.window());
                bt_a.Shift(tw.shifted.window());
                rebases++;
            }
            const uint32_t h3 = dova_test::hash3_at(tw.plain.data, off);
            const uint32_t h4 = dova_test::hash4_at(tw.plain.data, off);
            MatchTable a = empty_table(), b = empty_table();
            ht_a.FindAndUpdate(a, h3, tw.shifted.Pos(off), tw.shifted.dict);
            ht_b.FindAndUpdate(b, h3, tw.plain.Pos(off), tw.plain.dict);
            ASSERT_EQ(table_view(a), table_view(b)) << "hash table, offset " << off;
            a = empty_table();
            b = empty_table();
            bt_a.FindAndUpdate(a, h4, tw.shifted.Pos(off), tw.shifted.dict);
            bt_b.FindAndUpdate(b, h4, tw.plain.Pos(off), tw.plain.dict);
            ASSERT_EQ(table_view(a), table_view(b)) << "tree, offset " << off;
        }
        EXPECT_EQ(rebases, 2);  // at two and at three windows
        ht_a.Release();
        ht_b.Release();
        bt_a.Release();
        bt_b.Release();
    }
}

// The unshifted finder has its carry ended at the moment of each rebase;
// from then on both must agree exactly. At least one rebase has to fall
// inside a carried match for this to say anything.
TEST(finder_rebase, rolling_hash_reports_the_same_once_the_carry_ends) {
    uint64_t seed = 51;
    int carries_cut = 0;
    for (const RebaseCase& c : REBASE_CASES) {
        SCOPED_TRACE(testing::Message() << dova_test::data_kind_name(c.kind) << " hist_bits " << c.hist_bits);
        const size_t n = size_t(7) << c.hist_bits >> 1;
        std::vector<uint8_t> d = dova_test::make_data(c.kind, n, seed++);
        // A long copy across the rebase point (two windows).
        const size_t w = size_t(1) << c.hist_bits;
        std::copy(d.begin() + long(w), d.begin() + long(w + w / 2), d.begin() + long(2 * w - w / 4));
        TwinFeed tw(d, c.hist_bits, 15113, c.block);
        MatchFinderRK256 rk_a{}, rk_b{};
        rk_a.Init(15, c.hist_bits);
        rk_b.Init(15, c.hist_bits);
        for (size_t off = 0; off + 256 <= n; off++) {
            if (tw.Step(off, 256)) {
                rk_a.Shift(tw.shifted.window());
                if (rk_b.carry_len != 0 && tw.plain.Pos(off) - rk_b.carry_pos < rk_b.carry_len) carries_cut++;
                rk_b.carry_len = 0;
            }
            MatchTable a = empty_table(), b = empty_table();
            rk_a.FindAndUpdate(a, tw.shifted.Pos(off), tw.shifted.dict);
            rk_b.FindAndUpdate(b, tw.plain.Pos(off), tw.plain.dict);
            ASSERT_EQ(table_view(a), table_view(b)) << "offset " << off;
            ASSERT_EQ(rk_a.rolling_hash, rk_b.rolling_hash) << "offset " << off;
        }
        rk_a.Release();
        rk_b.Release();
    }
    EXPECT_GE(carries_cut, 2);
}

}  // namespace
}  // namespace dova
