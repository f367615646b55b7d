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
    size_t at = text.find(label);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + label.size());
}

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
    std::snprintf(buf, sizeof buf, "Window: %u bytes (%u bits)\nFrame: %u bytes (%u bits)\n",
                  1u << hist_bits, hist_bits, 1u << frame_bits, frame_bits);
    s += buf;
    std::snprintf(buf, sizeof buf, "Memory to decode: %lld KB\nFrames: %zu\nCompressed: %zu bytes\n",
                  memory_kb, dova_test::frame_offsets(stream).size() - 1, stream.size());
    s += buf;
    if (!trailer) return s + "Original: unknown (no stored checksum)\n";
    std::snprintf(buf, sizeof buf, "Original: %zu bytes\nCRC32: %X\nRatio: %.3f\n", input.size(),
                  dova_test::crc_bitwise(input),
                  input.empty() ? 0.0 : double(input.size()) / double(stream.size()));
    return s + buf;
}

TEST(cli_list, lists_window_frames_sizes_and_the_stored_checksum) {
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
            TempDir dir;
            write_file(dir / "in", c.input);
            Launch how;
            how.cwd = dir.path;
            how.args = c.flags;
            if (!trailer) how.args.push_back("-nocheck");
            how.args.insert(how.args.end(), {"-q", "c", c.from_pipe ? "-" : "in", "in.dova"});
            how.in = c.from_pipe ? Std::pipe : Std::null;
            how.in_bytes = dova_test::as_text(c.input);
            ASSERT_EQ(launch(how).status, 0) << label;
            const std::vector<uint8_t> stream = read_file(dir / "in.dova");

            // The memory figure is the sum of what the decoder reports.
            Ran t = launch({"t", "in.dova"}, dir.path);
            ASSERT_EQ(t.status, 0) << label;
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
            dova_test::RunResult piped = dova_test::run_shell("cat in.dova | \"$DOVA\" -q l -",
                                                              dir.path);
            EXPECT_EQ(piped.status, 0) << label;
            EXPECT_EQ(piped.out, want) << label;
        }
    }
}

TEST(cli_list, two_joined_files_list_the_first_and_warn) {
    TempDir dir;
    const std::vector<uint8_t> input = dova_test::text_like(20000, 65);
    write_file(dir / "in", input);
    ASSERT_EQ(launch({"-q", "c", "in", "in.dova"}, dir.path).status, 0);
    const std::vector<uint8_t> stream = read_file(dir / "in.dova");
    write_file(dir / "two.dova", dova_test::concat(stream, stream));
    Ran l = launch({"-q", "l", "two.dova"}, dir.path);
    EXPECT_EQ(l.status, 0);
    const std::string frames = std::to_string(dova_test::frame_offsets(stream).size() - 1);
    EXPECT_NE(l.out.find("\nFrames: " + frames + "\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("\nOriginal: 20000 bytes\n"), std::string::npos) << l.out;
    const std::string warning = "Warning: " + std::to_string(stream.size()) +
                                " bytes after the end of the stream were ignored\n";
    ASSERT_GE(l.out.size(), warning.size());
    EXPECT_EQ(l.out.substr(l.out.size() - warning.size()), warning);
}

}  // namespace
}  // namespace dova
