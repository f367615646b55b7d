// Damaged and foreign files through every command that reads a stream:
// the message of each kind of damage, status 255, no output kept, and the
// warning for bytes after a verified stream.

#include <filesystem>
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
using dova_test::describe;
using dova_test::frame_offsets;
using dova_test::hex_upper;
using dova_test::Launch;
using dova_test::launch;
using dova_test::make_trailer;
using dova_test::mask_seconds;
using dova_test::Ran;
using dova_test::read_file;
using dova_test::Std;
using dova_test::TempDir;
using dova_test::ends_with;
using dova_test::list_dir;
using dova_test::write_file;

const std::string NOT_TRUSTED =
    "Error: the bytes already written to standard output are not to be trusted\n";

// A 100 000-byte text in frames of 2^14 bytes, with and without its trailer.
struct Streams {
    TempDir dir;
    std::vector<uint8_t> text = dova_test::text_like(100000, 41);
    std::vector<uint8_t> good;
    std::vector<uint8_t> plain;  // -nocheck
    std::vector<size_t> frames;  // offsets in `good`, terminator last
    uint32_t crc = dova_test::crc_bitwise(text);

    Streams() {
        write_file(dir / "text", text);
        EXPECT_EQ(launch({"-q", "-window:16", "c", "text", "good.dova"}, dir.path).status, 0);
        EXPECT_EQ(launch({"-q", "-nocheck", "-window:16", "c", "text", "plain.dova"}, dir.path)
                      .status,
                  0);
        good = read_file(dir / "good.dova");
        plain = read_file(dir / "plain.dova");
        frames = frame_offsets(good);
    }
};

// What damage to expect. The messages are given for the name NAME; the
// leading line feed ends the progress line that a console shows.
struct DamageCase {
    const char* label;
    std::vector<uint8_t> bytes;
    std::string message;  // the lines that end the run, for NAME
    bool list_sees_it;    // l walks the frames and the end, and decodes nothing
    std::string conventional;  // the conventional interface's "dova: NAME: " message
};

std::string for_name(std::string message, const std::string& name) {
    size_t at = message.find("NAME");
    if (at != std::string::npos) message.replace(at, 4, name);
    return message;
}

// Without the line feed that ends a progress line.
std::string unbroken(const std::string& message) {
    return message[0] == '\n' ? message.substr(1) : message;
}

TEST(cli_damage, each_kind_of_damage_has_its_message_and_leaves_no_output) {
    Streams s;
    ASSERT_GE(s.frames.size(), 5u);
    const size_t end = s.frames.back();  // the terminator
    ASSERT_EQ(end + 4 + 20, s.good.size());
    const std::string crc = hex_upper(s.crc);

    std::vector<uint8_t> wrong_crc = concat(s.plain, make_trailer(100000, s.crc ^ 0x100));
    std::vector<uint8_t> wrong_size = concat(s.plain, make_trailer(100001, s.crc));
    std::vector<uint8_t> own_crc = s.good;
    own_crc.back() ^= 0x01;
    std::vector<uint8_t> short_trailer(s.good.begin(), s.good.end() - 5);
    std::vector<uint8_t> magic_alone = concat(s.plain, {'D', 'V', 'C', 'K'});
    // One magic byte changed, and a bit flipped in a frame's raw bits: the
    // trailer is still recognised, so the damage cannot pass.
    std::vector<uint8_t> magic_and_data = s.good;
    magic_and_data[end + 4 + 3] = 'J';
    magic_and_data[s.frames[1] + 40] ^= 0x08;
    std::vector<uint8_t> magic_start = concat(s.plain, {'D', 'V'});
    // A frame count flipped into a terminator: the stream "ends" after two
    // frames, and the real trailer sits at the end of the file.
    std::vector<uint8_t> early = s.good;
    dova_test::store_be32(early, s.frames[2], 0);
    std::vector<uint8_t> cut_at_frame(s.good.begin(), s.good.begin() + long(s.frames[3]));
    std::vector<uint8_t> cut_in_frame(s.good.begin(), s.good.begin() + long(s.frames[3]) + 100);
    std::vector<uint8_t> cut_terminator(s.good.begin(), s.good.begin() + long(end) + 2);

    const std::string short_read = "Assert failed consumed_frame_size <= frame_read\n";
    const std::string corrupt = "Compressed data is corrupt";
    const std::string bad_trailer = corrupt + ": its checksum trailer is corrupt";
    const DamageCase cases[] = {
        {"the stored CRC disagrees", wrong_crc,
         "\nError: NAME is damaged: decoded 100000 bytes with CRC32 " + crc +
             ", stored 100000 bytes with CRC32 " + hex_upper(s.crc ^ 0x100) + "\n",
         false,
         corrupt + ": decoded 100000 bytes with CRC32 " + crc + ", stored 100000 bytes with CRC32 " +
             hex_upper(s.crc ^ 0x100)},
        {"the stored length disagrees", wrong_size,
         "\nError: NAME is damaged: decoded 100000 bytes with CRC32 " + crc +
             ", stored 100001 bytes with CRC32 " + crc + "\n",
         false,
         corrupt + ": decoded 100000 bytes with CRC32 " + crc + ", stored 100001 bytes with CRC32 " +
             crc},
        {"the trailer's own CRC fails", own_crc,
         "\nError: NAME is damaged: its checksum trailer is corrupt\n", true, bad_trailer},
        {"the trailer is cut short", short_trailer,
         "\nError: NAME is damaged: its checksum trailer is corrupt\n", true, bad_trailer},
        {"the magic alone", magic_alone,
         "\nError: NAME is damaged: its checksum trailer is corrupt\n", true, bad_trailer},
        {"the start of the magic alone", magic_start,
         "\nError: NAME is damaged: its checksum trailer is corrupt\n", true, bad_trailer},
        {"a magic byte and a data bit changed", magic_and_data,
         "\nError: NAME is damaged: its checksum trailer is corrupt\n", true, bad_trailer},
        {"a frame count zeroed", early,
         "\nError: NAME is damaged: the stream ends before its stored checksum\n", true,
         corrupt + ": the stream ends before its stored checksum"},
        {"cut at a frame boundary", cut_at_frame, short_read + "Error: NAME is damaged\n", true,
         corrupt},
        {"cut inside a frame", cut_in_frame, short_read + "Error: NAME is damaged\n", true,
         corrupt},
        {"cut inside the terminator", cut_terminator, short_read + "Error: NAME is damaged\n",
         true, corrupt},
    };
    for (const DamageCase& c : cases) {
        TempDir dir;
        write_file(dir / "bad.dova", c.bytes);
        const std::string msg = for_name(c.message, "bad.dova");
        const std::string msg_stdin = for_name(c.message, "standard input");
        const std::string label = c.label;
        const bool asserts = c.message.rfind("Assert", 0) == 0;

        Ran t = launch({"t", "bad.dova"}, dir.path);
        EXPECT_EQ(t.status, 255) << label;
        EXPECT_TRUE(ends_with(t.out, (asserts ? "\r" : "") + msg)) << label << "\n" << t.out;
        EXPECT_EQ(t.out.find("Done"), std::string::npos) << label;
        Ran q = launch({"-q", "t", "bad.dova"}, dir.path);
        EXPECT_EQ(q.out, unbroken(msg)) << label;

        // d keeps nothing.
        Ran d = launch({"d", "bad.dova", "out"}, dir.path);
        EXPECT_EQ(d.status, 255) << label;
        EXPECT_TRUE(ends_with(d.out, msg)) << label << "\n" << d.out;
        EXPECT_EQ(d.out.find("Done"), std::string::npos) << label;
        EXPECT_EQ(list_dir(dir.path), std::set<std::string>{"bad.dova"}) << label;

        // d to standard output has already let bytes go: it says so.
        Ran streamed = launch({"d", "bad.dova", "-"}, dir.path);
        EXPECT_EQ(streamed.status, 255) << label;
        EXPECT_TRUE(ends_with(streamed.err, msg + NOT_TRUSTED)) << label << "\n" << streamed.err;

        // From a pipe: the end of a stream that ends early is found by
        // reading on; a filter prints only its errors.
        Launch from_pipe;
        from_pipe.args = {"d", "-", "out"};
        from_pipe.cwd = dir.path;
        from_pipe.in = Std::pipe;
        from_pipe.in_bytes = as_text(c.bytes);
        Ran piped = launch(from_pipe);
        EXPECT_EQ(piped.status, 255) << label;
        EXPECT_TRUE(ends_with(piped.out, msg_stdin)) << label << "\n" << piped.out;
        EXPECT_EQ(list_dir(dir.path), std::set<std::string>{"bad.dova"}) << label;
        // The conventional interface: one line, no check's text, status 1.
        from_pipe.args = {"-d"};
        Ran filter = launch(from_pipe);
        EXPECT_EQ(filter.status, 1) << label;
        EXPECT_EQ(filter.err, "dova: (stdin): " + c.conventional +
                                  "; what was written to standard output is not to be trusted\n")
            << label;
        for (const char* mode : {"-d", "-t"}) {
            Ran conv = launch({mode, "bad.dova"}, dir.path);
            EXPECT_EQ(conv.status, 1) << label << " " << mode;
            EXPECT_EQ(conv.out, "") << label << " " << mode;
            EXPECT_EQ(conv.err, "dova: bad.dova: " + c.conventional + "\n") << label << " " << mode;
            EXPECT_EQ(list_dir(dir.path), std::set<std::string>{"bad.dova"}) << label;
        }

        // l finds what lies in the frame heads and after the terminator.
        Ran l = launch({"l", "bad.dova"}, dir.path);
        if (c.list_sees_it) {
            EXPECT_EQ(l.status, 255) << label;
            EXPECT_EQ(l.out, BANNER_LINE + unbroken(msg)) << label;
        } else {
            EXPECT_EQ(l.status, 0) << label << "\n" << l.out;
        }
    }
}

TEST(cli_damage, bytes_after_a_verified_stream_are_ignored_with_a_warning) {
    Streams s;
    const std::string crc = hex_upper(s.crc);
    const std::string checked = "Stored checksum matches (100000 bytes, CRC32 " + crc + ")\n";
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
        std::string tail;  // how the console text ends
    };
    // Fewer than 4 bytes end the input where the next header was asked
    // for; more are counted from the file's size.
    const Case cases[] = {
        {"the file alone", s.good, checked},
        {"one stray byte", concat(s.good, {'x'}),
         checked + "Warning: 1 bytes after the end of the stream were ignored\n"},
        {"five stray bytes", concat(s.good, {'x', 'y', 'z', 'z', 'y'}),
         checked + "Warning: 5 bytes after the end of the stream were ignored\n"},
        {"zero padding", concat(s.good, std::vector<uint8_t>(512, 0)),
         checked + "Warning: 512 bytes after the end of the stream were ignored\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "in.dova", c.bytes);
        const std::string want_end =
            "\r\nDone (output CRC32 " + crc + ", T sec)\n" + c.tail;
        Ran t = launch({"t", "in.dova"}, dir.path);
        EXPECT_EQ(t.status, 0) << c.label;
        EXPECT_TRUE(ends_with(mask_seconds(t.out), want_end)) << c.label << "\n" << t.out;
        Ran d = launch({"d", "in.dova", "out"}, dir.path);
        EXPECT_EQ(d.status, 0) << c.label;
        EXPECT_TRUE(ends_with(mask_seconds(d.out), want_end)) << c.label << "\n" << d.out;
        EXPECT_EQ(read_file(dir / "out"), s.text) << c.label;
        // With the data on standard output the lines move to stderr.
        Ran streamed = launch({"d", "in.dova", "-"}, dir.path);
        EXPECT_EQ(streamed.status, 0) << c.label;
        EXPECT_EQ(streamed.out, as_text(s.text)) << c.label;
        EXPECT_TRUE(ends_with(mask_seconds(streamed.err), want_end)) << c.label;
    }
    // On a pipe the count is unknown: nothing past the 4 bytes is read.
    write_file(s.dir / "padded.dova", concat(s.good, std::vector<uint8_t>(512, 0)));
    dova_test::RunResult piped =
        dova_test::run_shell("cat padded.dova | \"$DOVA\" d - piped.out", s.dir.path);
    EXPECT_EQ(piped.status, 0) << piped.out;
    EXPECT_TRUE(ends_with(piped.out, checked + "Warning: bytes after the end of the stream were "
                                               "ignored\n"))
        << piped.out;
    EXPECT_EQ(read_file(s.dir / "piped.out"), s.text);
}

TEST(cli_damage, a_stream_without_trailer_decodes_as_it_always_did) {
    Streams s;
    // The console text of a plain stream has no checksum line. Bytes after
    // its terminator that are no trailer are counted, never decoded, also
    // when they are a whole checked stream, and warned about.
    const std::string done = "\r\nDone (output CRC32 " + hex_upper(s.crc) + ", T sec)\n";
    struct Case {
        std::vector<uint8_t> bytes;
        size_t after;
    };
    const Case cases[] = {{s.plain, 0},
                          {concat(s.plain, {'h', 'e', 'l', 'l', 'o'}), 5},
                          {concat(s.plain, std::vector<uint8_t>(100, 0)), 100},
                          {concat(s.plain, s.good), s.good.size()}};
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "in.dova", c.bytes);
        const std::string tail =
            c.after == 0 ? done
                         : done + "Warning: " + std::to_string(c.after) +
                               " bytes after the end of the stream were ignored; the stream has "
                               "no stored checksum\n";
        Ran d = launch({"d", "in.dova", "out"}, dir.path);
        EXPECT_EQ(d.status, 0) << d.out;
        EXPECT_TRUE(ends_with(mask_seconds(d.out), tail)) << d.out;
        EXPECT_EQ(d.out.find("Stored checksum"), std::string::npos);
        EXPECT_EQ(read_file(dir / "out"), s.text);
        // Data on standard output: the warning goes to standard error.
        Ran streamed = launch({"d", "in.dova", "-"}, dir.path);
        EXPECT_EQ(streamed.status, 0);
        EXPECT_EQ(streamed.out, as_text(s.text));
        EXPECT_TRUE(ends_with(mask_seconds(streamed.err), tail)) << streamed.err;
    }
}

// ---------------------------------------------------------------------------

TEST(cli_damage, foreign_files_are_refused_without_output) {
    TempDir dir;
    const std::vector<uint8_t> text = dova_test::text_like(20000, 42);
    write_file(dir / "text", text);
    std::vector<std::string> names;
    // The common compressors' files, made by the real programs.
    for (const char* tool : {"gzip", "xz"}) {
        if (!dova_test::have_program(tool)) {
            std::printf("note: %s is not installed; its file is not tried\n", tool);
            continue;
        }
        const std::string name = std::string("text.") + (tool[0] == 'g' ? "gz" : "xz");
        dova_test::RunResult r =
            dova_test::run_shell(std::string(tool) + " -c text > " + name, dir.path);
        ASSERT_EQ(r.status, 0) << tool;
        names.push_back(name);
    }
    // Random bytes, some of them starting with a header in range.
    for (uint64_t seed = 1; seed <= 8; seed++) {
        std::vector<uint8_t> noise = dova_test::random_bytes(size_t(seed * 700), seed);
        if (seed % 2 == 0) {
            noise[0] = 0;
            noise[1] = uint8_t(12 + seed);
            noise[2] = 0;
            noise[3] = 14;
        }
        const std::string name = "noise" + std::to_string(seed);
        write_file(dir / name, noise);
        names.push_back(name);
    }
    // Too short for a header.
    for (size_t n = 0; n <= 3; n++) {
        const std::string name = "short" + std::to_string(n);
        write_file(dir / name, std::vector<uint8_t>(n, 0));
        names.push_back(name);
    }
    const std::set<std::string> before = list_dir(dir.path);
    for (const std::string& name : names) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"t", name}, {"d", name, "out"}, {"l", name}}) {
            Ran r = launch(args, dir.path);
            const std::string label = dova_test::show(args);
            EXPECT_EQ(r.status, 255) << label;
            const bool not_dova = ends_with(r.out, "Error: " + name + " is not a DOVA stream\n");
            const bool damaged = ends_with(r.out, "Error: " + name + " is damaged\n");
            EXPECT_TRUE(not_dova || damaged) << label << "\n" << r.out;
            if (name.rfind("short", 0) == 0 || name.rfind("text.", 0) == 0) {
                EXPECT_TRUE(not_dova) << label << "\n" << r.out;
            }
            EXPECT_EQ(list_dir(dir.path), before) << label;
        }
    }
}

}  // namespace
}  // namespace dova
