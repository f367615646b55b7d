// Memory of the decompressor: the ring of 2^hist_bits bytes is allocated
// from the header but only touched where bytes are decoded, so a header
// claiming the largest window (256 MB) costs a tiny stream no more resident
// memory than a small window does, far below the window's size.
//
// The stream is a real one from `c` with its header rewritten to hist_bits
// 28 (and, separately, frame_bits 20); a small stream decodes the same
// under any larger window. Peak memory is the child's ru_maxrss.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stream/child_process.h"
#include "test_util.h"

namespace dova_test {
namespace {

constexpr long LARGEST_WINDOW_KB = 256 * 1024;
// Allowed growth over the same stream with its own small window: the frame
// buffer (at most 1 MB) and allocator bookkeeping, never the block itself.
// Under AddressSanitizer (the tests and the program share the build flags)
// the allocator also clears the 256 MB block's shadow, 32 MB.
constexpr long SLACK_KB = dova_test::built_with_sanitizers() ? 48 * 1024 : 8 * 1024;

TEST(decoder_memory, largest_window_header_does_not_touch_the_window) {
    TempDir dir;
    const std::string in = dir / "in";
    const std::string packed = dir / "in.dova";
    write_file(in, text_like(2000, 5));
    ChildResult made = run_program({"c", in, packed});
    ASSERT_EQ(made.status, 0) << made.out;
    std::vector<uint8_t> small = read_file(packed);
    ASSERT_GE(small.size(), 8u);
    ASSERT_EQ(small[1], 12) << "a 2000-byte input gets a 4 KB window";

    struct Header {
        const char* name;
        uint8_t hist_bits;
        uint8_t frame_bits;
    };
    const Header headers[] = {{"own", small[1], small[3]},
                              {"hist_bits 28", 28, small[3]},
                              {"hist_bits 28, frame_bits 20", 28, 20}};
    long baseline_kb = 0;
    std::string baseline_out;
    for (const Header& h : headers) {
        std::vector<uint8_t> s = small;
        s[1] = h.hist_bits;
        s[3] = h.frame_bits;
        const std::string path = dir / (std::string("h") + std::to_string(h.hist_bits) + "-" +
                                        std::to_string(h.frame_bits));
        write_file(path, s);
        ChildResult r = run_program({"t", path});
        ASSERT_EQ(r.status, 0) << h.name << "\n" << r.out << r.err;
        const std::string done = final_line(r.out);
        if (baseline_kb == 0) {
            baseline_kb = r.max_rss_kb;
            baseline_out = done;
            continue;
        }
        // The same data, so the same CRC; only the memory report differs.
        EXPECT_EQ(without_seconds(done), without_seconds(baseline_out)) << h.name;
        EXPECT_NE(r.out.find("Dictionary: 262144 KB"), std::string::npos) << h.name << r.out;
        EXPECT_LT(r.max_rss_kb, baseline_kb + SLACK_KB)
            << h.name << ": peak " << r.max_rss_kb << " KB, own window " << baseline_kb << " KB";
        EXPECT_LT(r.max_rss_kb, LARGEST_WINDOW_KB / 2) << h.name;
    }
}

}  // namespace
}  // namespace dova_test
