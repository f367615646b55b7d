#include "cli/app.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace dova {
namespace {

TEST(app, tolower_sets_bit_0x20_without_a_range_check) {
    struct Case {
        int c;
        int want;
    };
    const Case cases[] = {
        {'A', 'a'}, {'Z', 'z'}, {'C', 'c'}, {'a', 'a'}, {'z', 'z'},
        {'0', '0'}, {'9', '9'}, {'-', '-'}, {':', ':'}, {' ', ' '},
        // Characters outside the letters change too.
        {'_', 0x7F}, {'@', '`'}, {'[', '{'}, {'^', '~'}, {0, 0x20},
        // Negative values (signed chars above 0x7F) keep their sign.
        {-128, -96}, {-1, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(_tolower(c.c), c.want) << "c = " << c.c;
}

TEST(app, tolower_string_in_place) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"", ""},
        {"-WINDOW:18", "-window:18"},
        {"---WiNdOw:-5", "---window:-5"},
        {"A_Z", "a\x7Fz"},
        {"\xC1\x80x", "\xE1\xA0x"},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        _tolower(s.data());
        EXPECT_EQ(s, c.want) << "in \"" << c.in << "\"";
    }
}

// What the flag means for every value inside the int range: atoi, then the
// unsigned clamp into 15..28.
unsigned atoi_then_clamp(const char* text) {
    uint32_t v = static_cast<uint32_t>(std::atoi(text));
    return v < 15 ? 15 : (v > 28 ? 28 : v);
}

TEST(app, window_bits_read_like_atoi_and_clamped_unsigned) {
    struct Case {
        const char* text;
        unsigned want;
    };
    const Case cases[] = {
        {"22", 22}, {"20", 20}, {"15", 15}, {"14", 15}, {"28", 28}, {"29", 28},
        {"12", 15}, {"40", 28}, {"0", 15},  {"", 15},   {"x", 15},
        // Negative numbers are huge as unsigned values: the maximum.
        {"-5", 28}, {"-1", 28}, {"-15", 28}, {"-0", 15},
        // atoi's syntax: leading blanks, one sign, digits up to the first other
        // character, decimal even with a leading zero.
        {"+20", 20}, {" \t\n\v\f\r20", 20}, {"20x", 20}, {"2 0", 15}, {"1e3", 15},
        {"0x1c", 15}, {"020", 20}, {"--5", 15}, {"+-5", 15}, {"- 5", 15}, {"x20", 15},
        {"00000000000000000000000000017", 17},
        // The ends of the int range.
        {"2147483647", 28}, {"-2147483648", 28}, {"-2147483647", 28},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_window_bits(c.text), c.want) << "text \"" << c.text << "\"";
        EXPECT_EQ(parse_window_bits(c.text), atoi_then_clamp(c.text))
            << "text \"" << c.text << "\"";
    }
}

TEST(app, window_bits_outside_the_int_range_select_28) {
    // Wrapping these to 32 bits would land inside 15..28 (2^32 + 15, and
    // -(2^32 - 16)), or on a small value; all must select the maximum.
    const char* const texts[] = {
        "2147483648",  "-2147483649", "99999999999", "-99999999999", "4294967311",
        "-4294967280", "4294967296",  "18446744073709551631", "99999999999999999999999999",
    };
    for (const char* t : texts) EXPECT_EQ(parse_window_bits(t), 28u) << "text \"" << t << "\"";
}

}  // namespace
}  // namespace dova
