/*
 * Pins the exact numbers of the adaptive frequency tables: bounds, adaptation targets, costs and
 * the slot-to-symbol lookup. A table of N symbols holds N + 1 rising bounds from 0 to 16384, and
 * symbol s owns the slots from c[s] up to, but not including, c[s + 1]. The tests start from
 * cdf_init, apply cdf_update and compare with literal values, closed formulas or a plain scan. The
 * expected numbers fit one rule: an inner bound moves by (target - c[j]) >> 7, rounded down, so a
 * change of rate, rounding or target shows up here.
 */
#include "entropy/cdf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test_util.h"

namespace dova {
namespace {

// N symbols need N + 1 bounds, hence the minus one: the five entries of CDF2 give 4.
template <class Cdf>
constexpr int symbols_of() {
    return int(sizeof(Cdf{}.c) / sizeof(Cdf{}.c[0])) - 1;
}

template <class Cdf>
std::vector<uint16_t> values(const Cdf& cdf) {
    return std::vector<uint16_t>(std::begin(cdf.c), std::end(cdf.c));
}

// The symbol owning x, by a plain scan.
template <class Cdf>
int32_t lookup_by_scan(const Cdf& cdf, int32_t x) {
    // Needs x below 16384: the last bound then stops the scan at symbol N - 1 at the latest.
    int32_t s = 0;
    while (x >= int32_t(cdf.c[s + 1])) s++;
    return s;
}

struct Cdf2Step {
    uint16_t c[5];
    // In 1/32 bit: a quarter of the scale is 2 bits, 64 units, and the fresh table reads 63.
    uint16_t cost[4];
};

TEST(cdf, cdf2_coding_symbol_1_three_times) {
    // First update, symbol 1: c[1] gains (1 - 4096) >> 7 = -32 and becomes 4064; c[2] gains (16509
    // - 8192) >> 7 = 64 and becomes 8256.
    constexpr Cdf2Step STEPS[] = {
        {{0, 4096, 8192, 12288, 16384}, {63, 63, 63, 63}},
        {{0, 4064, 8256, 12320, 16384}, {64, 63, 64, 64}},
        {{0, 4032, 8320, 12352, 16384}, {64, 61, 64, 64}},
        {{0, 4000, 8383, 12384, 16384}, {65, 61, 65, 65}},
    };
    CDF2 cdf;
    cdf_init(cdf);
    for (size_t step = 0; step < std::size(STEPS); step++) {
        // Step 0 checks the fresh table, so row k holds the state after k updates.
        if (step > 0) cdf_update(cdf, 1);
        EXPECT_EQ(values(cdf), std::vector<uint16_t>(std::begin(STEPS[step].c), std::end(STEPS[step].c)))
            << "after " << step << " updates";
        for (int32_t s = 0; s < 4; s++)
            EXPECT_EQ(cdf_cost(cdf, s), STEPS[step].cost[s]) << "after " << step << " updates, symbol " << s;
    }
}

TEST(cdf, mixin_tables) {
    constexpr int16_t MIXIN2[4][4] = {
        {0, 16508, 16509, 16510},
        {0, 1, 16509, 16510},
        {0, 1, 2, 16510},
        {0, 1, 2, 3},
    };
    for (int s = 0; s < 4; s++)
        for (int j = 0; j < 4; j++) EXPECT_EQ(cdf_mixin2[s][j], MIXIN2[s][j]) << s << "," << j;

    // Below and on the diagonal the target is j; above it 16511 - N + j.
    for (int s = 0; s < 8; s++)
        for (int j = 0; j < 8; j++) EXPECT_EQ(cdf_mixin3[s][j], j <= s ? j : 16503 + j) << s << "," << j;
    for (int s = 0; s < 16; s++)
        for (int j = 0; j < 16; j++) EXPECT_EQ(cdf_mixin4[s][j], j <= s ? j : 16495 + j) << s << "," << j;

    // Two symbols share a single inner bound, so there is one target per symbol instead of a row.
    EXPECT_EQ(cdf_mixin1[0], 16255);
    EXPECT_EQ(cdf_mixin1[1], 129);
}

template <class Cdf>
void expect_fresh_cost(uint16_t want) {
    Cdf cdf;
    cdf_init(cdf);
    EXPECT_EQ(cdf.c[0], 0);
    EXPECT_EQ(cdf.c[symbols_of<Cdf>()], CDF_SCALE_TOTAL);
    for (int32_t s = 0; s < symbols_of<Cdf>(); s++) {
        EXPECT_EQ(cdf.c[s + 1] - cdf.c[s], CDF_SCALE_TOTAL / symbols_of<Cdf>());
        EXPECT_EQ(cdf_cost(cdf, s), want) << symbols_of<Cdf>() << " symbols, symbol " << s;
    }
}

TEST(cdf, fresh_tables_are_uniform_and_cost_one_below_whole_bits) {
    expect_fresh_cost<CDF1>(31);
    expect_fresh_cost<CDF2>(63);
    expect_fresh_cost<CDF3>(95);
    expect_fresh_cost<CDF4>(127);
}

TEST(cdf, lookup_on_fresh_cdf4_at_interval_edges) {
    CDF4 cdf;
    cdf_init(cdf);
    struct Case {
        int32_t x, want;
    };
    // Fresh intervals are 16384 / 16 = 1024 slots wide, so 1023 is the last slot of symbol 0 and
    // 1024 the first of symbol 1.
    for (Case c : {Case{0, 0}, Case{1023, 0}, Case{1024, 1}, Case{8191, 7}, Case{8192, 8},
                   Case{15359, 14}, Case{15360, 15}, Case{16383, 15}})
        EXPECT_EQ(cdf_lookup(cdf, c.x), c.want) << "x " << c.x;
}

// Drives a table through runs of one symbol (deep enough to reach the most
// skewed shape) and through mixed stretches, checking after every update
// that the bounds hold and that lookup finds the owner of every slot.
template <class Cdf>
void check_adaptation_keeps_bounds(uint64_t seed) {
    constexpr int N = symbols_of<Cdf>();
    dova_test::Rng rng(seed);
    Cdf cdf;
    cdf_init(cdf);
    for (int round = 0; round < 40; round++) {
        int32_t favourite = int32_t(rng.Below(N));
        // Every fourth round is long enough to approach the limits; the others may even be empty,
        // which leaves the table as it was.
        uint32_t run = round % 4 == 0 ? 1500 : rng.Below(300);
        for (uint32_t k = 0; k < run; k++) {
            int32_t s = rng.Below(8) == 0 ? int32_t(rng.Below(N)) : favourite;
            cdf_update(cdf, s);
            ASSERT_EQ(cdf.c[0], 0);
            ASSERT_EQ(cdf.c[N], CDF_SCALE_TOTAL);
            for (int j = 1; j < N; j++) {
                int lo = N == 2 ? 129 : j;
                // A rising bound stops once its gap is below 128, as the shift then gives 0. With
                // 16 symbols that is 16495 + j - 127 = 16368 + j, which still leaves one slot for
                // each symbol above.
                int hi = N == 2 ? 16128 : CDF_SCALE_TOTAL - N + j;
                ASSERT_GE(cdf.c[j], lo) << N << " symbols, seed " << seed << ", round " << round;
                ASSERT_LE(cdf.c[j], hi) << N << " symbols, seed " << seed << ", round " << round;
            }
        }
        // The scan over all slots runs once per round, on the table the round ends with; the
        // bounds above are checked after each update.
        for (int32_t x = 0; x < CDF_SCALE_TOTAL; x++)
            ASSERT_EQ(cdf_lookup(cdf, x), lookup_by_scan(cdf, x))
                << N << " symbols, seed " << seed << ", round " << round << ", x " << x;
        // A frequency of 1 would cost 14 bits, 448 units, so the cost has to saturate at 255.
        for (int32_t s = 0; s < N; s++) ASSERT_LE(cdf_cost(cdf, s), 255);
    }
}

TEST(cdf, adaptation_keeps_every_frequency_within_bounds_and_lookup_exact) {
    for (uint64_t seed = 1; seed <= 3; seed++) {
        check_adaptation_keeps_bounds<CDF1>(seed);
        check_adaptation_keeps_bounds<CDF2>(seed);
        check_adaptation_keeps_bounds<CDF3>(seed);
        check_adaptation_keeps_bounds<CDF4>(seed);
    }
}

// The two outermost symbols separate the directions: symbol 0 raises every inner bound, symbol 15
// lowers every one. For j = 1 that gives 1024 + (16496 - 1024 >> 7) = 1144 and 1024 - 8 = 1016.
TEST(cdf, cdf4_one_update_from_fresh) {
    CDF4 after0, after15;
    cdf_init(after0);
    cdf_init(after15);
    cdf_update(after0, 0);
    cdf_update(after15, 15);
    for (int j = 1; j < 16; j++) {
        EXPECT_EQ(after0.c[j], 1024 * j + 128 - 8 * j) << "j " << j;
        EXPECT_EQ(after15.c[j], 1016 * j) << "j " << j;
    }
    EXPECT_EQ(after0.c[0], 0);
    EXPECT_EQ(after0.c[16], 16384);
    EXPECT_EQ(after15.c[16], 16384);
}

TEST(cdf, cdf2_repeated_symbol_reaches_the_most_skewed_table) {
    CDF2 cdf;
    cdf_init(cdf);
    // Falling bounds reach their target exactly, since a negative gap rounds down to at least one
    // step; rising ones halt 127 short, as in 16509 - 127 = 16382.
    const std::vector<uint16_t> skewed{0, 1, 16382, 16383, 16384};
    int first_c1_is_1 = 0, first_skewed = 0;
    for (int n = 1; n <= 800; n++) {
        cdf_update(cdf, 1);
        if (first_c1_is_1 == 0 && cdf.c[1] == 1) first_c1_is_1 = n;
        if (first_skewed == 0 && values(cdf) == skewed) first_skewed = n;
        // Once reached, this shape is a fixed point: further updates with the same symbol must not
        // move it.
        if (first_skewed != 0) {
            ASSERT_EQ(values(cdf), skewed) << "after " << n << " updates";
        }
    }
    // The exact counts catch a drift in rate or rounding that would still end in the same final
    // table.
    EXPECT_EQ(first_c1_is_1, 518);
    EXPECT_EQ(first_skewed, 605);
    EXPECT_EQ(cdf_cost(cdf, 1), 0);
    EXPECT_EQ(cdf_cost(cdf, 0), 255);
}

TEST(cdf, cdf4_repeated_symbol_7) {
    CDF4 cdf;
    cdf_init(cdf);
    for (int n = 0; n < 3000; n++) cdf_update(cdf, 7);
    const std::vector<uint16_t> want{0,     1,     2,     3,     4,     5,     6,     7,    16376,
                                     16377, 16378, 16379, 16380, 16381, 16382, 16383, 16384};
    EXPECT_EQ(values(cdf), want);
    // The other 15 symbols keep one slot each: 16384 - 15 = 16369.
    EXPECT_EQ(cdf.c[8] - cdf.c[7], 16369);
    for (int32_t s = 0; s < 16; s++) EXPECT_EQ(cdf_cost(cdf, s), s == 7 ? 0 : 255) << "symbol " << s;
    // Every slot of a frequency-1 symbol still finds it.
    for (int32_t s = 0; s < 16; s++) EXPECT_EQ(cdf_lookup(cdf, cdf.c[s]), s);
}

TEST(cdf, cdf1_limits_and_first_steps) {
    struct Case {
        int32_t sym;
        int updates;
        uint16_t want_c1;
    };
    // From 8192, symbol 0 adds (16255 - 8192) >> 7 = 62 and symbol 1 adds (129 - 8192) >> 7 = -63.
    // Long runs end at 16255 - 127 = 16128 and at 129, so either symbol keeps a frequency of at
    // least 129.
    constexpr Case CASES[] = {
        {0, 1, 8254},
        {1, 1, 8129},
        {0, 3000, 16128},
        {1, 3000, 129},
    };
    for (const Case& c : CASES) {
        CDF1 cdf;
        cdf_init(cdf);
        for (int n = 0; n < c.updates; n++) cdf_update(cdf, c.sym);
        EXPECT_EQ(cdf.c[0], 0);
        EXPECT_EQ(cdf.c[1], c.want_c1) << "symbol " << c.sym << " x" << c.updates;
        EXPECT_EQ(cdf.c[2], 16384);
    }
}

}  // namespace
}  // namespace dova
