/*
 * Checks the table that keeps, for each match length, the smallest distance recorded for that
 * length. Update records one match, CarryFrom derives the table of a later position from an
 * earlier one, and get_match_min gives the shortest length a distance may be used with. Expected
 * tables are written out by hand or built by a plain per-length model, and table_view turns the
 * real table into a vector to compare with them.
 */
#include "match/match_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "match/dict_feed.h"
#include "test_util.h"

namespace dova {
namespace {

using dova_test::table_view;

struct MinLenCase {
    uint32_t delta;
    uint32_t want;
};
// Each threshold (256, 4096, 2^20) is tried with the last distance below it and with the threshold
// itself, which already needs one byte more: 255 takes 2, 256 takes 3.
constexpr MinLenCase MIN_LEN_CASES[] = {
    {0, 2},    {1, 2},          {255, 2},        {256, 3},           {4095, 3},
    {4096, 4}, {(1u << 20) - 1, 4}, {1u << 20, 5}, {0xFFFFFFFFu, 5},
};

TEST(match_table, min_len_steps_at_each_threshold) {
    for (const MinLenCase& c : MIN_LEN_CASES)
        EXPECT_EQ(get_match_min(c.delta), c.want) << "delta " << c.delta;
}

// One Update and the entries 1..max_len wanted afterwards.
struct UpdateStep {
    uint32_t delta;
    uint16_t len;
    std::vector<uint32_t> want;
};

TEST(match_table, updates_keep_the_nearest_distance_per_length) {
    // The steps share one table, so their order matters. A match also serves the lengths below its
    // own: Update(10, 3) lowers entries 1 to 3 and leaves 40 in entries 4 to 6.
    const UpdateStep steps[] = {
        {40, 6, {40, 40, 40, 40, 40, 40}},
        {10, 3, {10, 10, 10, 40, 40, 40}},
        {70, 9, {10, 10, 10, 40, 40, 40, 70, 70, 70}},
        {70, 9, {10, 10, 10, 40, 40, 40, 70, 70, 70}},  // a repeat changes nothing
        {50, 8, {10, 10, 10, 40, 40, 40, 50, 50, 70}},  // nearer within the known lengths
        {5, 2, {5, 5, 10, 40, 40, 40, 50, 50, 70}},
        {5000, 10, {5, 5, 10, 40, 40, 40, 50, 50, 70, 5000}},
        {1, 264, std::vector<uint32_t>(264, 1)},
    };
    MatchTable t = dova_test::empty_table();
    for (const UpdateStep& s : steps) {
        t.Update(s.delta, s.len);
        EXPECT_EQ(t.max_len, s.want.size());
        EXPECT_EQ(table_view(t), s.want) << "after Update(" << s.delta << ", " << s.len << ")";
    }
}

// The table's content does not depend on the order of the updates: it is
// the per-length minimum over everything recorded.
TEST(match_table, random_updates_equal_the_per_length_minimum) {
    dova_test::Rng rng(99);
    for (int round = 0; round < 200; round++) {
        MatchTable t = dova_test::empty_table();
        dova_test::ExpectedTable want(MATCH_MAX);
        const int n = 1 + int(rng.Below(12));
        for (int i = 0; i < n; i++) {
            // Half the draws stay within 300, so near distances compete often; the others go up to
            // 2000000 and so reach every minimum length, 5 included.
            const uint32_t delta = 1 + rng.Below(rng.Below(2) ? 300 : 2000000);
            const uint16_t len =
                static_cast<uint16_t>(get_match_min(delta) + rng.Below(MATCH_MAX - get_match_min(delta) + 1));
            t.Update(delta, len);
            want.Add(delta, len);
        }
        ASSERT_EQ(table_view(t), want.View()) << "round " << round;
    }
}

TEST(match_table, update_rejects_uncodable_overlong_and_zero_distance_matches) {
    MatchTable t = dova_test::empty_table();
    EXPECT_CHECK_FAIL(t.Update(300, 2), "Assert failed mlen >= get_match_min(mdelta)");
    EXPECT_CHECK_FAIL(t.Update(1u << 20, 4), "Assert failed mlen >= get_match_min(mdelta)");
    EXPECT_CHECK_FAIL(t.Update(1, 265), "Assert failed mlen <= MATCH_MAX");
    // Distance 0 needs only 2 bytes, so it passes the first test and meets
    // the third.
    EXPECT_CHECK_FAIL(t.Update(0, 2), "Assert failed mdelta > 0");
    // The limits themselves are accepted.
    t.Update(1u << 20, 5);
    t.Update(1, 264);
    EXPECT_EQ(t.max_len, 264);
}

TEST(match_table, carry_moves_entries_down_and_empties_at_max_len) {
    MatchTable prev = dova_test::empty_table();
    prev.Update(40, 6);
    prev.Update(10, 3);
    prev.Update(70, 9);  // entries 1..9: 10 10 10 40 40 40 70 70 70
    MatchTable t = dova_test::empty_table();
    t.CarryFrom(prev, 1);
    EXPECT_EQ(t.max_len, 8);
    for (uint32_t i = 0; i <= 8; i++) EXPECT_EQ(t.min_delta[i], prev.min_delta[i + 1]) << i;
    MatchTable t4 = dova_test::empty_table();
    t4.CarryFrom(prev, 4);
    EXPECT_EQ(table_view(t4), (std::vector<uint32_t>{40, 40, 70, 70, 70}));
    // Here n equals or exceeds max_len, so no entry is left to move down. The target starts as a
    // full copy, which shows that max_len is reset and not merely left at 0.
    for (uint32_t n : {9u, 10u, 1000u}) {
        MatchTable e = prev;
        e.CarryFrom(prev, n);
        EXPECT_EQ(e.max_len, 0) << "n " << n;
    }
    // Carrying an empty table by 0 stays empty.
    MatchTable empty = dova_test::empty_table();
    // t still holds the 8 entries carried above, so they must be dropped.
    t.CarryFrom(empty, 0);
    EXPECT_EQ(t.max_len, 0);
}

}  // namespace
}  // namespace dova
