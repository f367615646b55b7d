// Where a stream ends, through the real program: joined files decode in
// full, an endless pipe behind a checked stream does not keep `d`, `t` or
// filter mode reading, and -memlimit refuses a stream before anything is
// allocated.

#include <set>
#include <string>
#include <vector>

#include "cli/program_run.h"
#include "cli/stream_fixture.h"
#include "test_util.h"

namespace dova {
namespace {

using dova_test::as_text;
using dova_test::BANNER_LINE;
using dova_test::concat;
using dova_test::ends_with;
using dova_test::hex_upper;
using dova_test::launch;
using dova_test::list_dir;
using dova_test::mask_seconds;
using dova_test::Ran;
using dova_test::read_file;
using dova_test::TempDir;
using dova_test::write_file;

// Three inputs of different sizes (so different windows), checked and plain.
struct Parts {
    TempDir dir;
    std::vector<uint8_t> text[3] = {dova_test::text_like(30000, 71),
                                    dova_test::text_like(150000, 72),
                                    dova_test::text_like(5000, 73)};
    std::vector<uint8_t> good[3];
    std::vector<uint8_t> plain0;

    Parts() {
        for (int i = 0; i < 3; i++) {
            const std::string name = "p" + std::to_string(i);
            write_file(dir / name, text[i]);
            EXPECT_EQ(launch({"-q", "c", name, name + ".dova"}, dir.path).status, 0);
            good[i] = read_file(dir / (name + ".dova"));
        }
        EXPECT_EQ(launch({"-q", "-nocheck", "c", "p0", "p0.plain"}, dir.path).status, 0);
        plain0 = read_file(dir / "p0.plain");
    }
};

// The console lines one stream prints after its progress: its summary and
// its checksum line.
std::string stream_end_lines(const std::vector<uint8_t>& text) {
    const std::string crc = hex_upper(dova_test::crc_bitwise(text));
    return "\nDone (output CRC32 " + crc + ", T sec)\nStored checksum matches (" +
           std::to_string(text.size()) + " bytes, CRC32 " + crc + ")\n";
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(cli_joined, every_stream_of_joined_files_is_decoded_and_checked) {
    Parts p;
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> want;
        size_t streams;
    };
    const Case cases[] = {
        {"two", concat(p.good[0], p.good[1]), concat(p.text[0], p.text[1]), 2},
        {"three", concat(concat(p.good[0], p.good[1]), p.good[2]),
         concat(concat(p.text[0], p.text[1]), p.text[2]), 3},
        {"the same twice", concat(p.good[2], p.good[2]), concat(p.text[2], p.text[2]), 2},
        {"a plain one last", concat(p.good[1], p.plain0), concat(p.text[1], p.text[0]), 2},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "in.dova", c.bytes);
        Ran d = launch({"d", "in.dova", "out"}, dir.path);
        EXPECT_EQ(d.status, 0) << c.label << "\n" << d.out;
        EXPECT_EQ(read_file(dir / "out"), c.want) << c.label;
        // Each stream has its own memory report and summary.
        EXPECT_EQ(count_of(d.out, "Dictionary: "), c.streams) << c.label;
        EXPECT_EQ(count_of(d.out, "\nDone (output CRC32 "), c.streams) << c.label;
        EXPECT_EQ(d.out.find("Warning"), std::string::npos) << c.label;
        Ran t = launch({"t", "in.dova"}, dir.path);
        EXPECT_EQ(t.status, 0) << c.label;
        EXPECT_EQ(mask_seconds(t.out), mask_seconds(d.out)) << c.label;
        // Filter mode, through a pipe.
        dova_test::RunResult filter =
            dova_test::run_shell("cat in.dova | \"$DOVA\" -d > filtered", dir.path);
        EXPECT_EQ(filter.status, 0) << c.label;
        EXPECT_EQ(read_file(dir / "filtered"), c.want) << c.label;
    }
    // The console text of two streams, line by line: the second stream's
    // report begins after the first stream's summary.
    TempDir dir;
    write_file(dir / "in.dova", concat(p.good[0], p.good[2]));
    Ran d = launch({"d", "in.dova", "out"}, dir.path);
    const std::string text = mask_seconds(d.out);
    const size_t first_end = text.find(stream_end_lines(p.text[0]));
    ASSERT_NE(first_end, std::string::npos) << text;
    EXPECT_EQ(text.find("Model: 2 KB\n", first_end), first_end + stream_end_lines(p.text[0]).size())
        << text;
    EXPECT_TRUE(ends_with(text, stream_end_lines(p.text[2]))) << text;
}

TEST(cli_joined, damage_in_a_later_stream_fails_the_whole_file) {
    Parts p;
    std::vector<uint8_t> bad = p.good[1];
    bad[bad.size() - 5] ^= 0x20;  // the second stream's trailer
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> cut_second = concat(p.good[0], p.good[1]);
    cut_second.resize(cut_second.size() - 100);
    const Case cases[] = {
        {"a damaged trailer", concat(p.good[0], bad)},
        {"a damaged third of three", concat(concat(p.good[0], p.good[2]), bad)},
        {"a cut second stream", cut_second},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "in.dova", c.bytes);
        Ran d = launch({"d", "in.dova", "out"}, dir.path);
        EXPECT_EQ(d.status, 255) << c.label << "\n" << d.out;
        EXPECT_EQ(list_dir(dir.path), std::set<std::string>{"in.dova"}) << c.label;
        EXPECT_NE(d.out.find("Error: in.dova is damaged"), std::string::npos) << c.label;
        EXPECT_EQ(launch({"t", "in.dova"}, dir.path).status, 255) << c.label;
        EXPECT_EQ(launch({"l", "in.dova"}, dir.path).status, 255) << c.label;
    }
}

// Behind a checked stream comes an endless pipe: the decoder asks for the
// 4 bytes of a next header, finds none, and is done.
TEST(cli_joined, an_endless_pipe_behind_a_checked_stream_is_not_read_to_its_end) {
    Parts p;
    const std::string& dir = p.dir.path;
    const std::string feed = "(cat p1.dova; exec cat /dev/zero) | timeout 20 \"$DOVA\" ";
    const std::string warning = "Warning: bytes after the end of the stream were ignored\n";

    dova_test::RunResult d = dova_test::run_shell(feed + "d - endless.out", dir);
    EXPECT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(read_file(p.dir / "endless.out"), p.text[1]);
    EXPECT_TRUE(ends_with(mask_seconds(d.out), stream_end_lines(p.text[1]) + warning)) << d.out;

    dova_test::RunResult t = dova_test::run_shell(feed + "t -", dir);
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_TRUE(ends_with(mask_seconds(t.out), stream_end_lines(p.text[1]) + warning)) << t.out;

    dova_test::RunResult filter = dova_test::run_shell(feed + "-d > filtered 2> messages", dir);
    EXPECT_EQ(filter.status, 0) << filter.out;
    EXPECT_EQ(read_file(p.dir / "filtered"), p.text[1]);

    // The same stream followed by an endless pipe of another header's
    // bytes after a second stream: both decode, then it ends.
    dova_test::RunResult two = dova_test::run_shell(
        "(cat p0.dova p2.dova; exec cat /dev/zero) | timeout 20 \"$DOVA\" d - two.out", dir);
    EXPECT_EQ(two.status, 0) << two.out;
    EXPECT_EQ(read_file(p.dir / "two.out"), concat(p.text[0], p.text[2]));
}

TEST(cli_memlimit, a_header_that_needs_more_is_refused_before_allocating) {
    TempDir dir;
    // A 28-byte stream whose header asks for a 256 MB window.
    std::vector<uint8_t> big = concat({0x00, 0x1C, 0x00, 0x14, 0, 0, 0, 0},
                                      dova_test::make_trailer(0, 0));
    ASSERT_EQ(big.size(), 28u);
    write_file(dir / "big.dova", big);
    for (const char* command : {"d", "t"}) {
        std::vector<std::string> args = {"-memlimit:64M", command, "big.dova"};
        if (std::string(command) == "d") args.push_back("out");
        Ran r = launch(args, dir.path);
        EXPECT_EQ(r.status, 255) << command;
        EXPECT_NE(r.out.find("Error: big.dova needs "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" bytes of memory, more than the limit of 67108864 bytes\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Model:"), std::string::npos) << r.out;
        EXPECT_EQ(list_dir(dir.path), std::set<std::string>{"big.dova"});
    }
    // Within the limit (or with none) the same stream decodes.
    for (const char* limit : {"-memlimit:1g", "-memlimit:0", "-MEMLIMIT:300m"}) {
        Ran r = launch({limit, "t", "big.dova"}, dir.path);
        EXPECT_EQ(r.status, 0) << limit << "\n" << r.out;
        EXPECT_TRUE(ends_with(r.out, "Stored checksum matches (0 bytes, CRC32 0)\n")) << r.out;
        // An accepted limit prints nothing of its own.
        EXPECT_EQ(r.out.find("emlimit"), std::string::npos) << r.out;
    }
    // Compression too: refused before anything is read or created.
    write_file(dir / "text", dova_test::text_like(100000, 74));
    Ran c = launch({"-memlimit:64k", "c", "text", "text.dova"}, dir.path);
    EXPECT_EQ(c.status, 255);
    EXPECT_NE(c.out.find("Error: text needs "), std::string::npos) << c.out;
    EXPECT_NE(c.out.find(" bytes of memory, more than the limit of 65536 bytes\n"),
              std::string::npos)
        << c.out;
    EXPECT_EQ(list_dir(dir.path), (std::set<std::string>{"big.dova", "text"}));
    Ran fits = launch({"-memlimit:1G", "c", "text", "text.dova"}, dir.path);
    EXPECT_EQ(fits.status, 0) << fits.out;
    // A value that is not a size names the option; nothing runs.
    for (const char* bad : {"-memlimit:", "-memlimit:64x", "-memlimit:-1", "-memlimit:lots",
                            "-memlimit:1.5g"}) {
        Ran r = launch({bad, "t", "big.dova"}, dir.path);
        EXPECT_EQ(r.status, 255) << bad;
        EXPECT_NE(r.out.find("Error: -memlimit:"), std::string::npos) << bad << "\n" << r.out;
        EXPECT_NE(r.out.find("is not a size"), std::string::npos) << bad;
        EXPECT_EQ(r.out.find("Model:"), std::string::npos) << bad;
    }
}

}  // namespace
}  // namespace dova
