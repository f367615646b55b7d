// The finders' memory figures with the driver's arguments.

#include <gtest/gtest.h>

#include <algorithm>

#include "match/match_finder_bt.h"
#include "match/match_finder_ht.h"
#include "match/match_finder_rk256.h"
#include "support/bits.h"

namespace dova {
namespace {

// Expected sizes for one window width. The first four figures are bytes, one per finder table, and
// each is checked both against the static size helper and, except for the largest tree, against
// what Init returns.
struct InitCase {
    uint32_t hist_bits;
    uint64_t ht2, ht3, bt, rk;
    uint32_t report_kb;  // "Dictionary search" line: (total + 1023) >> 10
};

// At 12 bits the tree finder has 2^13 heads and 2 * 2^12 links of 4 bytes each: 32768 + 32768 =
// 65536.
constexpr InitCase INIT_CASES[] = {
    {12, 16384, 32768, 65536, 131072, 240},
    {15, 16384, 32768, 294912, 131072, 464},
    {22, 16384, 131072, 34078720, 8388608, 41616},
    {28, 16384, 131072, 2148007936ull, 8388608, 2106000},
};

// The driver's Init arguments for a window of 2^hist_bits.
uint32_t ht3_hash_bits(uint32_t hb) { return Clamp(hb, 15u, 17u) - 3; }
// Clamping keeps the head count between 2^13 and 2^17, so 22 and 28 bits both give 17 and only the
// links grow with the window.
uint32_t bt_hash_bits(uint32_t hb) { return Clamp(hb, 16u, 20u) - 3; }
uint32_t rk_hash_bits(uint32_t hb) { return Clamp(hb, 16u, 22u) - 1; }

// All ones marks an empty slot, since 0 is a valid position. n counts 32-bit words, so callers
// divide byte sizes by 4.
bool all_empty(const uint32_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint32_t v) { return v == 0xFFFFFFFFu; });
}

TEST(finder_init, byte_counts_follow_the_table_sizes) {
    for (const InitCase& c : INIT_CASES) {
        const uint32_t hb = c.hist_bits;
        SCOPED_TRACE(testing::Message() << "hist_bits " << hb);
        EXPECT_EQ(MatchFinderHT::TableBytes(12, 1), c.ht2);
        EXPECT_EQ(MatchFinderHT::TableBytes(ht3_hash_bits(hb), 2), c.ht3);
        EXPECT_EQ(MatchFinderBT::TableBytes(bt_hash_bits(hb), hb), c.bt);
        EXPECT_EQ(MatchFinderRK256::TableBytes(rk_hash_bits(hb)), c.rk);
        // Adding 1023 before the shift rounds up to whole KB; 245760 bytes at 12 bits give exactly
        // 240.
        EXPECT_EQ((c.ht2 + c.ht3 + c.bt + c.rk + 1023) >> 10, c.report_kb);

        MatchFinderHT ht2{}, ht3{};
        MatchFinderRK256 rk{};
        EXPECT_EQ(ht2.Init(12, 1, hb), c.ht2);
        EXPECT_EQ(ht3.Init(ht3_hash_bits(hb), 2, hb), c.ht3);
        EXPECT_EQ(rk.Init(rk_hash_bits(hb), hb), c.rk);
        EXPECT_TRUE(all_empty(ht2.table.get(), c.ht2 / 4));
        EXPECT_TRUE(all_empty(ht3.table.get(), c.ht3 / 4));
        EXPECT_TRUE(all_empty(rk.table.get(), c.rk / 4));
        EXPECT_EQ(rk.hash_pos, 0u);
        EXPECT_EQ(rk.rolling_hash, 0u);
        EXPECT_EQ(rk.carry_len, 0u);
        ht2.Release();
        ht3.Release();
        rk.Release();
        EXPECT_EQ(ht2.table, nullptr);
        EXPECT_EQ(rk.table, nullptr);
        // 2 GB of tree at 28 bits: the size comes from the helper alone.
        if (hb < 28) {
            MatchFinderBT bt{};
            EXPECT_EQ(bt.Init(bt_hash_bits(hb), hb), c.bt);
            EXPECT_TRUE(all_empty(bt.buf.get(), c.bt / 4));
            // Heads and links share one buffer, so the pointer difference, counted in words, must
            // equal the number of heads.
            EXPECT_EQ(bt.tree - bt.heads, ptrdiff_t(1) << bt_hash_bits(hb));
            bt.Release();
        }
    }
    // 28 bits overflows 32-bit arithmetic.
    EXPECT_GT(MatchFinderBT::TableBytes(17, 28), uint64_t(INT32_MAX));
}

}  // namespace
}  // namespace dova
