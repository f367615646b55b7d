/*
 * Checks the two command-line number parsers against tables of accepted and rejected texts. Each
 * row gives the expected verdict, and the parsed value is compared only when the text should be
 * accepted.
 */
#include "cli/size_arg.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace dova {
namespace {

TEST(size_arg, sizes_with_and_without_suffix) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    };
    // The largest accepted size with a suffix is 17179869183g, which is 2^64 - 2^30; one more
    // would not fit in 64 bits.
    const Case cases[] = {
        {"0", true, 0},
        {"1024", true, 1024},
        {"64k", true, 64ull << 10},
        {"64K", true, 64ull << 10},
        {"64m", true, 64ull << 20},
        {"3G", true, 3ull << 30},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"17179869184g", false, 0},  // 2^34 GiB = 2^64
        {"17179869183g", true, 17179869183ull << 30},
        {"", false, 0},
        {"k", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1kb", false, 0},
        {"1t", false, 0},
        {"lots", false, 0},
        {"2O", false, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value no row expects, so a parser that returns true without storing a result
        // is caught, even for "0".
        uint64_t v = 12345;
        EXPECT_EQ(parse_size_arg(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(size_arg, counts_within_their_range) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    };
    // Both bounds are inclusive: 64 passes and 65 fails. Leading zeros do not mean octal or an
    // error.
    const Case cases[] = {
        {"0", true, 0},  {"64", true, 64},   {"65", false, 0}, {"-1", false, 0},
        {"x", false, 0}, {"", false, 0},     {"4x", false, 0}, {"99999999999999999999", false, 0},
        {"007", true, 7},
    };
    for (const Case& c : cases) {
        uint32_t v = 999;
        EXPECT_EQ(parse_count_arg(c.text, 0, 64, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

}  // namespace
}  // namespace dova
