// `l`: what a compressed file holds, read from its frame heads and its end
// without decoding. Damaged and foreign files are in damage_test.cpp.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/program_run.h"
#include "cli/stream_fixture.h"
#include "test_util.h"

namespace dova {
namespace {

using dova_test::BANNER_LINE;
using dova_test::Launch;
using dova_test::launch;
using dova_test::Ran;
using dova_test::read_file;
using dova_test::Std;
using dova_test::TempDir;
using dova_test::write_file;

// The number after `label` in the console text, or -1.
long long number_after(const std::string& text, const std::string& label) {
    // Only the first occurrence of the label counts. atoll skips leading blanks and stops at the
    // first character that is no digit, so "Model: 2 KB" with the label "Model: " gives 2.
    size_t at = text.find(label);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + label.size());
}

// One input together with the way c is run on it, and the two header sizes the listing must then
// show. The test runs each row twice, with and without the stored checksum.
struct ListCase {
    const char* label;
    std::vector<std::string> flags;  // for c
    std::vector<uint8_t> input;
    bool from_pipe;       // c reads a pipe
    uint32_t hist_bits;   // expected
    uint32_t frame_bits;  // expected
};

// The listing lines of `stream`, made from `input`.
std::string listing(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& input,
                    bool trailer, uint32_t hist_bits, uint32_t frame_bits, long long memory_kb) {
    char buf[512];
    std::string s;
    // Both sizes are given as exponents and printed in both forms: 18 bits becomes "262144 bytes
    // (18 bits)".
    std::snprintf(buf, sizeof buf, "Window: %u bytes (%u bits)\nFrame: %u bytes (%u bits)\n",
                  1u << hist_bits, hist_bits, 1u << frame_bits, frame_bits);
    s += buf;
    // The frame count is one less than the number of offsets the helper returns. The compressed
    // size is that of the whole stream, heads and end included.
    std::snprintf(buf, sizeof buf, "Memory to decode: %lld KB\nFrames: %zu\nCompressed: %zu bytes\n",
                  memory_kb, dova_test::frame_offsets(stream).size() - 1, stream.size());
    s += buf;
    // Without the stored checksum a single line replaces the size, the CRC and the ratio, even
    // though the caller knows the input.
    if (!trailer) return s + "Original: unknown (no stored checksum)\n";
    // The ratio is original over compressed, so larger means better packed. An empty input has to
    // list a CRC32 of 0 and a ratio of 0.000.
    std::snprintf(buf, sizeof buf, "Original: %zu bytes\nCRC32: %X\nRatio: %.3f\n", input.size(),
                  dova_test::crc_bitwise(input),
                  input.empty() ? 0.0 : double(input.size()) / double(stream.size()));
    return s + buf;
}

TEST(cli_list, lists_window_frames_sizes_and_the_stored_checksum) {
    // The expected window is the smallest power of two that holds the input, at least 12 bits and
    // cut to the flag: 150000 lies between 2^17 and 2^18 and gives 18, while 40000 would need 16
    // but -window:15 holds it at 15. In these rows the frame is two bits less than the window, but
    // not below 14.
    const ListCase cases[] = {
        {"a text file", {}, dova_test::text_like(150000, 61), false, 18, 16},
        {"a small window", {"-window:15"}, dova_test::text_like(40000, 62), false, 15, 14},
        {"an empty file", {}, {}, false, 12, 14},
        {"a short pipe, sized as a file", {"-window:24"}, dova_test::text_like(3000, 63), true,
         12, 14},
        {"a pipe past half the window", {"-window:16"}, dova_test::text_like(40000, 65), true, 16,
         14},
        {"incompressible bytes", {}, dova_test::random_bytes(70000, 64), false, 17, 15},
    };
    for (const ListCase& c : cases) {
        for (bool trailer : {true, false}) {
            const std::string label = std::string(c.label) + (trailer ? "" : ", -nocheck");
            // Each run needs a fresh directory, because c refuses an output that already exists
            // and every run writes in.dova.
            TempDir dir;
            write_file(dir / "in", c.input);
            Launch how;
            how.cwd = dir.path;
            how.args = c.flags;
            if (!trailer) how.args.push_back("-nocheck");
            // Flags have to come before the command word, since after it they would be taken as
            // file names. That is why -nocheck is appended first.
            how.args.insert(how.args.end(), {"-q", "c", c.from_pipe ? "-" : "in", "in.dova"});
            how.in = c.from_pipe ? Std::pipe : Std::null;
            how.in_bytes = dova_test::as_text(c.input);
            ASSERT_EQ(launch(how).status, 0) << label;
            const std::vector<uint8_t> stream = read_file(dir / "in.dova");

            // The memory figure is the sum of what the decoder reports.
            Ran t = launch({"t", "in.dova"}, dir.path);
            ASSERT_EQ(t.status, 0) << label;
            // For an empty input t reports 2, 4 and 16 KB, so the listing must say 22 KB.
            const long long memory = number_after(t.out, "Model: ") +
                                     number_after(t.out, "Dictionary: ") +
                                     number_after(t.out, "Frame: ");
            const std::string want =
                listing(stream, c.input, trailer, c.hist_bits, c.frame_bits, memory);

            Ran l = launch({"l", "in.dova"}, dir.path);
            EXPECT_EQ(l.status, 0) << label;
            EXPECT_EQ(l.out, BANNER_LINE + want) << label;
            EXPECT_EQ(l.err, "") << label;
            // The same from standard input: a file, and the real cat's pipe.
            Launch from_stdin;
            from_stdin.args = {"l", "-"};
            from_stdin.cwd = dir.path;
            from_stdin.in = Std::file;
            from_stdin.in_path = dir / "in.dova";
            EXPECT_EQ(launch(from_stdin).out, BANNER_LINE + want) << label;
            // Unlike the file above, a pipe cannot be seeked, yet the listing must be the same.
            // With -q there is no banner, so the text is compared without it.
            dova_test::RunResult piped = dova_test::run_shell("cat in.dova | \"$DOVA\" -q l -",
                                                              dir.path);
            EXPECT_EQ(piped.status, 0) << label;
            EXPECT_EQ(piped.out, want) << label;
        }
    }
}

// Joined files: a block per stream, then the totals; what follows the last
// stream is warned about as d does.
TEST(cli_list, joined_files_list_a_block_per_stream_and_the_total) {
    TempDir dir;
    const std::vector<uint8_t> a = dova_test::text_like(20000, 65);
    const std::vector<uint8_t> b = dova_test::text_like(70000, 66);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    ASSERT_EQ(launch({"-q", "c", "a", "a.dova"}, dir.path).status, 0);
    ASSERT_EQ(launch({"-q", "c", "b", "b.dova"}, dir.path).status, 0);
    // The same input as a.dova but without a checksum, for the case whose total size cannot be
    // known.
    ASSERT_EQ(launch({"-q", "-nocheck", "c", "a", "a.plain"}, dir.path).status, 0);
    const std::vector<uint8_t> sa = read_file(dir / "a.dova");
    const std::vector<uint8_t> sb = read_file(dir / "b.dova");
    const std::vector<uint8_t> pa = read_file(dir / "a.plain");
    auto block = [&](int n, const std::vector<uint8_t>& stream, const std::vector<uint8_t>& input,
                     bool trailer, uint32_t hist_bits, uint32_t frame_bits) {
        // Here the memory is computed instead of read from t: 2 KB for the model plus window and
        // frame. With 15 and 14 bits that is 2 + 32 + 16 = 50 KB.
        const long long memory_kb = 2 + (1 << hist_bits) / 1024 + (1 << frame_bits) / 1024;
        return "Stream " + std::to_string(n) + ":\n" +
               listing(stream, input, trailer, hist_bits, frame_bits, memory_kb);
    };
    auto frames = [](const std::vector<uint8_t>& stream) {
        return dova_test::frame_offsets(stream).size() - 1;
    };
    // The original size comes in as text because it may be "unknown (no stored checksum)": one
    // stream without a checksum is enough to make the whole total unknown.
    auto total = [&](size_t frame_count, size_t compressed, const std::string& original) {
        return "Total:\nFrames: " + std::to_string(frame_count) + "\nCompressed: " +
               std::to_string(compressed) + " bytes\nOriginal: " + original + "\n";
    };
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
        std::string want;
    };
    // The stray byte counts in the compressed total, hence the + 1, but gets no block of its own.
    // The last case doubles the frames of sa because sa and pa hold the same input.
    const Case cases[] = {
        {"two", dova_test::concat(sa, sb),
         block(1, sa, a, true, 15, 14) + block(2, sb, b, true, 17, 15) +
             total(frames(sa) + frames(sb), sa.size() + sb.size(),
                   std::to_string(a.size() + b.size()) + " bytes")},
        {"three with a stray byte", dova_test::concat(dova_test::concat(sa, sb), dova_test::concat(sa, {'x'})),
         block(1, sa, a, true, 15, 14) + block(2, sb, b, true, 17, 15) +
             block(3, sa, a, true, 15, 14) +
             total(2 * frames(sa) + frames(sb), 2 * sa.size() + sb.size() + 1,
                   std::to_string(2 * a.size() + b.size()) + " bytes") +
             "Warning: 1 bytes after the end of the stream were ignored\n"},
        {"a plain one last", dova_test::concat(sa, pa),
         block(1, sa, a, true, 15, 14) + block(2, pa, a, false, 15, 14) +
             total(2 * frames(sa), sa.size() + pa.size(), "unknown (no stored checksum)")},
    };
    for (const Case& c : cases) {
        write_file(dir / "joined.dova", c.bytes);
        Ran l = launch({"-q", "l", "joined.dova"}, dir.path);
        // Trailing bytes are no failure: the status stays 0, and the warning is expected on
        // standard output after the totals, even with -q.
        EXPECT_EQ(l.status, 0) << c.label;
        EXPECT_EQ(l.out, c.want) << c.label;
    }
}

}  // namespace
}  // namespace dova
