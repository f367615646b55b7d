#include "console/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_util.h"

namespace dova {
namespace {

// Resets the run-wide maximum, then feeds print_fill the earlier line
// lengths and returns what the last call printed. Flushes itself, so that
// these cases test the padding alone.
std::string fill_after(const std::vector<int>& earlier, int len) {
    print_fill_init();
    print_fill_max = 0;
    auto fill = [](int n) {
        return dova_test::capture_stdout([n] {
            print_fill(n);
            std::fflush(stdout);
        });
    };
    for (int n : earlier) fill(n);
    return fill(len);
}

std::string spaces(int n) { return std::string(size_t(n), ' '); }

struct FillCase {
    std::vector<int> earlier;
    int len;
    std::string want;
    int32_t want_max;
};

TEST(console, print_fill_pads_to_the_longest_line_so_far) {
    const FillCase cases[] = {
        {{}, 0, "\r", 0},
        {{}, 40, "\r", 40},
        {{40}, 35, spaces(5) + "\r", 40},
        {{40}, 40, "\r", 40},
        {{40}, 45, "\r", 45},
        {{40}, 39, spaces(1) + "\r", 40},
        {{40}, 0, spaces(40) + "\r", 40},
        // The maximum never shrinks: a short line in between changes nothing.
        {{40, 10}, 35, spaces(5) + "\r", 40},
        {{40, 45}, 35, spaces(10) + "\r", 45},
        // The padding is at most 80 characters: 79, 80, then capped.
        {{100}, 21, spaces(79) + "\r", 100},
        {{100}, 20, spaces(80) + "\r", 100},
        {{100}, 19, spaces(80) + "\r", 100},
        {{200}, 5, spaces(80) + "\r", 200},
    };
    for (const FillCase& c : cases) {
        std::string label = "len " + std::to_string(c.len) + " after";
        for (int n : c.earlier) label += " " + std::to_string(n);
        EXPECT_EQ(fill_after(c.earlier, c.len), c.want) << label;
        EXPECT_EQ(print_fill_max, c.want_max) << label;
    }
}

TEST(console, print_fill_flushes_each_line) {
    // capture_stdout only sees what reached the descriptor, so text that
    // print_fill left in the stdio buffer would be missing here.
    print_fill_init();
    print_fill_max = 0;
    std::string got = dova_test::capture_stdout([] {
        int n = std::printf("Working... %d -> %d", 123456, 7);
        print_fill(n);
        n = std::printf("Working... %d -> %d", 1, 2);
        print_fill(n);
    });
    EXPECT_EQ(got, "Working... 123456 -> 7\rWorking... 1 -> 2" + spaces(5) + "\r");
}

TEST(console, a_message_breaks_the_line_only_after_a_progress_line) {
    // Each step prints, then asks whether an error must start a new line.
    struct Step {
        const char* label;
        bool quiet;
        void (*print)();
        const char* want;
    };
    const Step steps[] = {
        {"a full line", false, [] { console_info("Frame: 16 KB\n"); }, ""},
        {"the first Working...", false, [] { console_info("Working...\r"); }, "\n"},
        {"a progress line", false, [] { console_progress("Working... %d -> %d", 1, 2); }, "\n"},
        {"the summary", false, [] { console_info("\nDone (x)\n"); }, ""},
        {"a progress line again", false, [] { console_progress("Working... 3 -> 4"); }, "\n"},
        {"an error line", false, [] { console_error("Error: x\n"); }, ""},
        {"quiet progress", true, [] { console_progress("Working... 5 -> 6"); }, ""},
        {"quiet Working...", true, [] { console_info("Working...\r"); }, ""},
    };
    print_fill_init();
    for (const Step& step : steps) {
        console_configure(stdout, step.quiet);
        dova_test::capture_stdout([&] {
            step.print();
            std::fflush(stdout);
        });
        EXPECT_STREQ(console_line_break(), step.want) << step.label;
    }
    console_configure(stdout, false);
}

TEST(console, fill_table_is_80_spaces_and_a_terminator) {
    print_fill_init();
    EXPECT_EQ(std::string(print_fill_table), spaces(80));
    EXPECT_EQ(print_fill_table[80], '\0');
}

}  // namespace
}  // namespace dova
