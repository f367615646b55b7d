#include "match/ring_dictionary.h"

#include <gtest/gtest.h>

#include <vector>

#include "match/dict_feed.h"
#include "test_util.h"

namespace dova {
namespace {

using dova_test::DictFeed;

constexpr const char* P0_RANGE =
    "Assert failed (p0 >= hist_pos && p0 - hist_pos < lookahead_len) || hist_pos - p0 <= hist_mask";
constexpr const char* P1_RANGE =
    "Assert failed (p1 >= hist_pos && p1 - hist_pos < lookahead_len) || hist_pos - p1 <= hist_mask";
constexpr const char* P_RANGE =
    "Assert failed (p >= hist_pos && p - hist_pos < lookahead_len) || hist_pos - p <= hist_mask";

// 12-bit window with 10000 bytes coded (the ring has wrapped twice) and
// `visible` lookahead bytes.
DictFeed wrapped_feed(uint32_t visible) {
    DictFeed f(dova_test::random_bytes(10000 + visible, 7), 12, visible);
    f.CodeTo(10000);
    return f;
}

TEST(ring_dictionary, readable_range_ends_hist_mask_back_and_at_the_lookahead_end) {
    DictFeed f = wrapped_feed(10);
    const RingDictionary& d = f.dict;
    const uint32_t hp = d.hist_pos;
    // Oldest readable byte and the last lookahead byte, with their values.
    EXPECT_EQ(d.CharAtPosition(hp - d.hist_mask), f.data[10000 - 4095]);
    EXPECT_EQ(d.CharAtPosition(hp - 1), f.data[9999]);
    EXPECT_EQ(d.CharAtPosition(hp), f.data[10000]);
    EXPECT_EQ(d.CharAtPosition(hp + 9), f.data[10009]);
    EXPECT_CHECK_FAIL(d.CharAtPosition(hp - 4096), P_RANGE);
    EXPECT_CHECK_FAIL(d.CharAtPosition(hp + 10), P_RANGE);
    // The same limits on both arguments of the comparison.
    EXPECT_EQ(d.MatchLength(hp - d.hist_mask, hp + 9, 1),
              uint32_t(f.data[10000 - 4095] == f.data[10009]));
    EXPECT_CHECK_FAIL(d.MatchLength(hp - 4096, hp, 1), P0_RANGE);
    EXPECT_CHECK_FAIL(d.MatchLength(hp - 1, hp + 10, 0), P1_RANGE);
}

TEST(ring_dictionary, hist_pos_passes_the_range_check_with_an_empty_lookahead) {
    DictFeed f = wrapped_feed(0);
    // Nothing is read at limit 0, so this is safe with no lookahead byte.
    EXPECT_EQ(f.dict.MatchLengthSigned(f.dict.hist_pos - 5, f.dict.hist_pos, 0, 0), 0);
}

TEST(ring_dictionary, equal_positions_fail_before_any_range_check) {
    DictFeed f = wrapped_feed(10);
    const uint32_t far = f.dict.hist_pos + 100000;  // unreadable as well
    EXPECT_CHECK_FAIL(f.dict.MatchLengthSigned(far, far, 4, 0), "Assert failed p0 < p1");
    EXPECT_CHECK_FAIL(f.dict.MatchLength(far + 1, far, 4), "Assert failed p0 < p1");
}

// Byte strings placed at p0 (in the ring) and p1 (in the lookahead) and
// the signed result wanted.
struct SignedCase {
    std::vector<uint8_t> at_p0;
    std::vector<uint8_t> at_p1;
    uint16_t limit;
    uint16_t start;
    int32_t want;
};

int32_t below(uint32_t len) { return static_cast<int32_t>(len | 0x80000000u); }

TEST(ring_dictionary, signed_compare_marks_the_smaller_p0_byte_as_unsigned) {
    const SignedCase cases[] = {
        {{'a', 'b'}, {'a', 'c'}, 8, 0, below(1)},
        {{'a', 'c'}, {'a', 'b'}, 8, 0, 1},
        {{0x7F}, {0x80}, 8, 0, below(0)},
        {{0x80}, {0x7F}, 8, 0, 0},
        {{0x00}, {0xFF}, 8, 0, below(0)},
        {{1, 2, 3, 4}, {1, 2, 3, 4}, 4, 0, 4},      // equal up to limit
        {{1, 2, 3, 9}, {1, 2, 3, 4}, 4, 2, 3},      // resumes at start
        {{9, 9, 9, 1}, {1, 2, 3, 4}, 3, 3, 3},      // start == limit: nothing read
        {{9, 9, 9, 1}, {1, 2, 3, 4}, 2, 3, 3},      // start above limit: start returned
    };
    for (const SignedCase& c : cases) {
        std::vector<uint8_t> data = dova_test::random_bytes(9000, 3);
        const size_t p0 = 5000, p1 = 8000;  // p0 ends in the ring, p1 in the lookahead
        std::copy(c.at_p0.begin(), c.at_p0.end(), data.begin() + p0);
        std::copy(c.at_p1.begin(), c.at_p1.end(), data.begin() + p1);
        DictFeed f(data, 12);
        f.CodeTo(8000);
        EXPECT_EQ(f.dict.MatchLengthSigned(f.Pos(p0), f.Pos(p1), c.limit, c.start), c.want)
            << "limit " << c.limit << " start " << c.start << " first bytes " << int(c.at_p0[0])
            << " vs " << int(c.at_p1[0]);
        if (c.start == 0) {
            EXPECT_EQ(f.dict.MatchLength(f.Pos(p0), f.Pos(p1), c.limit),
                      static_cast<uint32_t>(c.want) & 0x7FFFFFFFu)
                << "unsigned form, limit " << c.limit;
        }
    }
}

TEST(ring_dictionary, range_checks_apply_to_the_positions_moved_by_start) {
    DictFeed f = wrapped_feed(10);
    const uint32_t hp = f.dict.hist_pos;
    // p1 + start is the first position past the lookahead.
    EXPECT_CHECK_FAIL(f.dict.MatchLengthSigned(hp - 20, hp + 6, 4, 4), P1_RANGE);
    // p0 + start brings an unreadable p0 back into the window.
    EXPECT_EQ(f.dict.MatchLengthSigned(hp - 4097, hp + 2, 3, 3), 3);
}

TEST(ring_dictionary, comparison_runs_from_the_ring_into_the_lookahead) {
    std::vector<uint8_t> data(6000, 'x');
    data[5990] = 'y';  // the run stops 10 bytes into the lookahead
    DictFeed f(data, 12);
    f.CodeTo(5000);
    const uint32_t p0 = f.Pos(4000);
    EXPECT_EQ(f.dict.MatchLength(p0, p0 + 1, 264), 264u);     // overlapping, all in the run
    EXPECT_EQ(f.dict.MatchLength(f.Pos(4990), f.Pos(4991), 2000), 999u);  // to 'y' at 5990
    // The p1 side meets the larger 'y' first, so the p0 byte is the smaller.
    EXPECT_EQ(f.dict.MatchLengthSigned(f.Pos(4990), f.Pos(4991), 2000, 0), below(999));
    EXPECT_EQ(f.dict.MatchLengthSigned(f.Pos(4990), f.Pos(4993), 2000, 0), below(997));
}

TEST(ring_dictionary, shift_moves_positions_by_whole_windows_only) {
    DictFeed f = wrapped_feed(300);
    RingDictionary& d = f.dict;
    const uint32_t hp = d.hist_pos;
    d.Shift(0);
    EXPECT_EQ(d.hist_pos, hp);
    EXPECT_CHECK_FAIL(d.Shift(4097), "Assert failed !(shift & hist_mask)");
    EXPECT_CHECK_FAIL(d.Shift(1), "Assert failed !(shift & hist_mask)");

    // hist_pos is 10000 >= 2 windows: after Shift(4096) every readable q
    // reads at q - 4096 what it read at q.
    std::vector<int> before;
    for (uint32_t q = hp - d.hist_mask; q < hp + 300; q++) before.push_back(d.CharAtPosition(q));
    d.Shift(4096);
    EXPECT_EQ(d.hist_pos, hp - 4096);
    std::vector<int> after;
    for (uint32_t q = hp - d.hist_mask; q < hp + 300; q++) after.push_back(d.CharAtPosition(q - 4096));
    EXPECT_EQ(after, before);
    d.Shift(8192);  // any multiple of the window
    EXPECT_EQ(d.hist_pos, hp - 3 * 4096);
}

}  // namespace
}  // namespace dova
