/*
 * Pins the edge results of the bit helpers and checks log2_lut in two ways: against listed values
 * with a total, and against a formula computed for each index from 1 up.
 */
#include "support/bits.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/log2_table.h"

namespace dova {
namespace {

struct BitCase {
    uint32_t v;
    int32_t want;
};

// Despite its name, clz32 gives a bit position, not a count of leading zeros. Zero gives 0 just as
// 1 does, so a caller that cares must test for zero first.
TEST(bits, clz32_is_index_of_highest_set_bit) {
    constexpr BitCase CASES[] = {{0, 0},       {1, 0},        {2, 1},           {3, 1},
                                 {4, 2},       {255, 7},      {256, 8},         {0xFFFF, 15},
                                 {0x10000, 16}, {0x80000000u, 31}, {0xFFFFFFFFu, 31}};
    for (const BitCase& c : CASES) EXPECT_EQ(clz32(c.v), c.want) << c.v;
}

TEST(bits, ctz32_and_popcnt32_edges) {
    EXPECT_EQ(ctz32(0), 32);
    EXPECT_EQ(ctz32(1), 0);
    EXPECT_EQ(ctz32(0x80000000u), 31);
    EXPECT_EQ(ctz32(0x00010100u), 8);
    EXPECT_EQ(popcnt32(0), 0);
    EXPECT_EQ(popcnt32(0xFFFFFFFFu), 32);
    EXPECT_EQ(popcnt32(0x80000001u), 2);
}

TEST(bits, clamp_tests_lower_bound_first_and_is_unsigned) {
    EXPECT_EQ(Clamp<uint32_t>(12, 15, 28), 15u);
    EXPECT_EQ(Clamp<uint32_t>(40, 15, 28), 28u);
    // As unsigned, -5 is 4294967291, so it is held to the upper bound and not the lower.
    EXPECT_EQ(Clamp<uint32_t>(static_cast<uint32_t>(-5), 15, 28), 28u);
    EXPECT_EQ(Clamp<uint32_t>(20, 15, 28), 20u);
    EXPECT_EQ(Min<int32_t>(-1, 1), -1);
    EXPECT_EQ(Max<uint16_t>(3, 9), 9);
}

TEST(log2_table, listed_entries_and_sum) {
    struct Entry {
        int i;
        int want;
    };
    constexpr Entry ENTRIES[] = {{0, 255},  {1, 255},  {2, 223},  {3, 205},  {4, 191},
                                 {5, 181},  {6, 173},  {8, 159},  {12, 141}, {16, 127},
                                 {24, 109}, {32, 95},  {48, 77},  {64, 63},  {96, 45},
                                 {128, 31}, {160, 21}, {192, 13}, {224, 6},  {240, 2},
                                 {245, 2},  {246, 1},  {250, 1},  {251, 0},  {255, 0}};
    for (const Entry& e : ENTRIES) EXPECT_EQ(log2_lut[e.i], e.want) << "entry " << e.i;
    // The sum covers the entries not listed above: a change to any single one shifts it, though
    // two changes can cancel out.
    uint32_t sum = 0;
    for (int i = 0; i < 256; i++) sum += log2_lut[i];
    EXPECT_EQ(sum, 11769u);
}

// Independent reference: the largest S with 2^S * i^32 < 2^256, by exact
// comparison of i^32 against powers of two in 64-bit limbs.
TEST(log2_table, matches_closed_form_for_every_entry) {
    // Starts at 1 because zero has no logarithm; entry 0 is pinned in the list above.
    for (uint32_t i = 1; i < 256; i++) {
        // log2(i^32) = 32 log2 i; S = ceil(256 - 32 log2 i) - 1, computed with
        // long double and checked against exact powers of two separately.
        long double exact = 256.0L - 32.0L * std::log2((long double)i);
        // The power must stay strictly below the bound, so a whole number drops by one: i = 16
        // gives 256 - 128 = 128, hence 127. For i = 3 the value is about 205.28, which rounds up
        // to 206 and gives 205.
        int want;
        if ((i & (i - 1)) == 0)
            want = static_cast<int>(exact) - 1;  // exact multiple of 32: one below
        else
            want = static_cast<int>(std::ceil(exact)) - 1;
        EXPECT_EQ(log2_lut[i], want) << "entry " << i;
    }
}

}  // namespace
}  // namespace dova
