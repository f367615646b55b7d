// The decompressor end to end: streams built from known commands are
// written to files and decoded by the real program with `d` and `t`; the
// decoded bytes are compared with what the commands mean and the printed
// CRC with crc32_calc.

#include "stream/decoder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "stream/driver_shim.h"
#include "match/match_table.h"
#include "stream/stream_builder.h"
#include "support/crc32.h"
#include "test_util.h"

namespace dova_test {
namespace {

// The expected console texts compared in full or by prefix start with this line, so a change to
// the program's banner breaks the exact comparisons here.
const std::string BANNER = "DOVA 1.03 - Written by Pemsali\n";

// The last argument is the starting value, so each call computes the CRC of the whole vector on
// its own rather than continuing an earlier one.
uint32_t crc_of(const std::vector<uint8_t>& v) {
    return dova::crc32_calc(v.data(), static_cast<long long>(v.size()), 0);
}

// What one run of the program leaves behind: its status and console text, and for `d` the output
// file's bytes. `out_exists` is kept apart from `out` because an empty vector cannot tell an empty
// output file from one that was never created.
struct Decoded {
    RunResult run;
    std::vector<uint8_t> out;
    bool out_exists = false;
};

// Writes the stream to a file and runs `d in out` (or `t in`) on it.
Decoded run_decode(const std::vector<uint8_t>& stream, const std::string& command = "d") {
    // The directory is local to this call, so everything a test may want from it is copied into
    // the result before returning. The program runs inside it with relative names, which is why
    // error messages name the input plainly as "in".
    TempDir dir;
    write_file(dir / "in", stream);
    Decoded d;
    if (command == "t") {
        d.run = run_dova({"t", "in"}, dir.path);
    } else {
        d.run = run_dova({command, "in", "out"}, dir.path);
        d.out_exists = file_exists(dir / "out");
        d.out = read_file(dir / "out");
    }
    return d;
}

// Both commands decode the stream to `want`, print its CRC, and print the
// same console text; `d` writes exactly `want`.
void expect_decodes_to(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& want) {
    // ASSERT and FAIL leave only this helper, not the test that called it, so a loop over several
    // streams goes on to its next case after a failure.
    Decoded d = run_decode(stream, "d");
    ASSERT_EQ(d.run.status, 0) << d.run.out;
    // Widening the unsigned 32-bit CRC to int64_t keeps values of 2^31 and above positive, so both
    // sides compare as the same number.
    EXPECT_EQ(printed_crc(d.run.out), int64_t(crc_of(want))) << d.run.out;
    // The sizes must match before the search for the first difference: that loop has no bound of
    // its own and stops only because two vectors of equal size that differ must differ at some
    // index.
    ASSERT_EQ(d.out.size(), want.size());
    if (d.out != want) {
        size_t i = 0;
        while (d.out[i] == want[i]) i++;
        FAIL() << "first difference at byte " << i << " of " << want.size();
    }
    Decoded t = run_decode(stream, "t");
    EXPECT_EQ(t.run.status, 0);
    // The elapsed time varies between runs, so it is masked on both sides; everything else,
    // progress lines included, must be identical.
    EXPECT_EQ(mask_seconds(t.run.out), mask_seconds(d.run.out));
}

// The defaults give the smallest window, 2^12 = 4 KB, and 2^14 = 16 KB frames. Callers that draw
// longer distances have to raise hist_bits to match; the tests here keep distances at or below
// 2^hist_bits - 1.
std::vector<uint8_t> build(const std::vector<Command>& cmds, uint32_t hist_bits = 12,
                           uint32_t frame_bits = 14) {
    StreamBuilder b(hist_bits, frame_bits);
    b.Add(cmds);
    return b.Finish();
}

// Lets a table entry be written as literals followed by matches. The left side is taken by value,
// so appending changes a copy and not the caller's list.
std::vector<Command> operator+(std::vector<Command> a, const std::vector<Command>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(decoder, empty_stream_prints_the_exact_report_and_decodes_to_nothing) {
    // The header is two 16-bit numbers, high byte first: 0x000C is hist_bits 12 (4 KB) and 0x000E
    // is frame_bits 14 (16 KB). The four zero bytes after it end the stream without a single
    // frame.
    const std::vector<uint8_t> empty = {0x00, 0x0C, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00};
    // The progress line appears twice, once at set-up and once at the end. Both show 4 because the
    // count leaves out the 4 header bytes and covers the 4 bytes that end the stream.
    const std::string want = BANNER +
                             "Model: 2 KB\nDictionary: 4 KB\nFrame: 16 KB\n"
                             "Working... 4 -> 0\rWorking... 4 -> 0\r"
                             "\nDone (output CRC32 0, T sec)\n";
    Decoded d = run_decode(empty, "d");
    EXPECT_EQ(d.run.status, 0);
    EXPECT_EQ(mask_seconds(d.run.out), want);
    EXPECT_TRUE(d.out_exists);
    EXPECT_TRUE(d.out.empty());

    // Run directly instead of through run_decode, since the directory has to be listed afterwards;
    // the one entry expected is the input itself.
    TempDir dir;
    write_file(dir / "in", empty);
    RunResult t = run_dova({"t", "in"}, dir.path);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(mask_seconds(t.out), want);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                            std::filesystem::directory_iterator{}),
              1) << "t wrote a file";
}

TEST(decoder, header_errors_stop_before_any_output_exists) {
    struct HeaderCase {
        std::vector<uint8_t> bytes;
        const char* message;
    };
    // The limits are probed one step outside: 0x0B is 11 and 0x1D is 29 against a hist_bits range
    // of 12 to 28, and 0x15 is 21 against a frame_bits range of 12 to 20. With the high byte set,
    // 0x010C is 268 and 0x010E is 270, so a reader that looked only at the low byte would accept
    // both. Inputs of 0 to 3 bytes fail on the header read before either value is checked.
    const HeaderCase cases[] = {
        {{}, "fread(header, 1, 4, fin) == 4"},
        {{0x00}, "fread(header, 1, 4, fin) == 4"},
        {{0x00, 0x0C}, "fread(header, 1, 4, fin) == 4"},
        {{0x00, 0x0C, 0x00}, "fread(header, 1, 4, fin) == 4"},
        {{0x00, 0x0B, 0x00, 0x0E}, "hist_bits >= 12"},
        {{0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0}, "hist_bits >= 12"},
        {{0x00, 0x1D, 0x00, 0x0E, 0, 0, 0, 0}, "hist_bits <= 28"},
        {{0x01, 0x0C, 0x00, 0x0E, 0, 0, 0, 0}, "hist_bits <= 28"},  // the high byte counts
        {{0x00, 0x0C, 0x00, 0x0B, 0, 0, 0, 0}, "frame_bits >= 12"},
        {{0x00, 0x0C, 0x00, 0x15, 0, 0, 0, 0}, "frame_bits <= 20"},
        {{0x00, 0x0C, 0x01, 0x0E, 0, 0, 0, 0}, "frame_bits <= 20"},
        {{0x00, 0x0B, 0x00, 0x0B}, "hist_bits >= 12"},  // the window is checked first
        {{0x00, 0x1D, 0x00, 0x15}, "hist_bits <= 28"},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.message + (" with " + std::to_string(c.bytes.size()) + " bytes"));
        Decoded d = run_decode(c.bytes, "d");
        EXPECT_EQ(d.run.status, 255);
        // The comparison is exact, so it also proves that no size report or progress line comes
        // before the failed check.
        EXPECT_EQ(d.run.out,
                  BANNER + "Assert failed " + c.message + "\nError: in is not a DOVA stream\n");
        // The output file must not be created before the header has passed, or a wrong input would
        // leave an empty file behind.
        EXPECT_FALSE(d.out_exists);
        Decoded t = run_decode(c.bytes, "t");
        EXPECT_EQ(t.run.status, 255);
        EXPECT_EQ(t.run.out, d.run.out);
    }
}

TEST(decoder, accepts_every_frame_size_from_12_to_20_bits) {
    // The largest distance, 2^15 - 1 = 32767, goes with the hist_bits of 15 used below. The
    // expected bytes are computed once, because the frame size changes how the commands are packed
    // and not what they mean.
    std::vector<Command> cmds = random_commands(30000, (1u << 15) - 1, 5);
    std::vector<uint8_t> want = reference_decode(cmds);
    for (uint32_t frame_bits : {12u, 13u, 14u, 17u, 18u, 19u, 20u}) {
        SCOPED_TRACE("frame_bits " + std::to_string(frame_bits));
        std::vector<uint8_t> stream = build(cmds, 15, frame_bits);
        expect_decodes_to(stream, want);
        Decoded t = run_decode(stream, "t");
        // Only the frame figure varies: 12 bits print as 4 KB and 20 bits as 1024 KB, while 2^15
        // keeps the dictionary at 32 KB.
        std::string report = "Model: 2 KB\nDictionary: 32 KB\nFrame: " +
                             std::to_string((1u << frame_bits) / 1024) + " KB\n";
        EXPECT_EQ(t.run.out.substr(0, BANNER.size() + report.size()), BANNER + report);
    }
}

TEST(decoder, hand_written_commands_decode_to_their_meaning) {
    struct CommandCase {
        const char* name;
        std::vector<Command> cmds;
        std::string want;
    };
    // The history of recent distances starts as 1, 2, 3, 4. For the held distance case, match(3,
    // 2) after "abcd" copies "bc" and leaves 3 in slot 2, so rep(2, 2) copies "db". Had 3 moved to
    // the front, slot 2 would hold 2 and the result would end in "bc". For the new distance case,
    // match(5, 2) makes the history 5, 1, 2, 3, so slot 0 copies "fgh" from distance 5 and slot 1
    // repeats the last "h" twice.
    const CommandCase cases[] = {
        {"distance 1 length 10 repeats the byte", literals("x") + std::vector{match(1, 10)},
         "xxxxxxxxxxx"},
        {"overlapping distance 3", literals("abc") + std::vector{match(3, 10)}, "abcabcabcabca"},
        {"overlapping distance 2, twice",
         literals("ab") + std::vector{match(2, 5), match(2, 3)}, "ababababab"},
        {"a distance equal to the bytes decoded reaches the first byte",
         literals("abcdef") + std::vector{match(6, 4)}, "abcdefabcd"},
        {"repeat slot 0 at the start is distance 1", literals("wxyz") + std::vector{rep(0, 2)},
         "wxyzzz"},
        {"repeat slot 1 at the start is distance 2", literals("wxyz") + std::vector{rep(1, 3)},
         "wxyzyzy"},
        {"repeat slot 2 at the start is distance 3", literals("wxyz") + std::vector{rep(2, 3)},
         "wxyzxyz"},
        {"repeat slot 3 at the start is distance 4", literals("wxyz") + std::vector{rep(3, 4)},
         "wxyzwxyz"},
        {"a new distance enters slot 0 and pushes the rest",
         literals("abcdefgh") + std::vector{match(5, 2), rep(0, 3), rep(1, 2)}, "abcdefghdefghhh"},
        {"a held distance coded as a match keeps its slot",
         literals("abcd") + std::vector{match(3, 2), rep(2, 2)}, "abcdbcdb"},
        {"repeats leave the history as it was",
         literals("abcdefgh") + std::vector{match(7, 2), rep(3, 2), rep(3, 2), rep(0, 2)},
         "abcdefghbchbchhb"},
        {"the longest match at the smallest minimum", literals("q") + std::vector{match(1, 264)},
         std::string(265, 'q')},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> want(c.want.begin(), c.want.end());
        // Checks reference_decode against text worked out by hand. The random tests have no other
        // source for their expected bytes, so this table is what ties them to the meaning of the
        // commands.
        ASSERT_EQ(reference_decode(c.cmds), want) << "the table itself is wrong";
        expect_decodes_to(build(c.cmds), want);
    }
}

TEST(decoder, literals_only) {
    std::vector<uint8_t> data;
    // Every byte value occurs at least once, and no command is a match, so the output depends on
    // literal decoding alone.
    for (int i = 0; i < 256; i++) data.push_back(static_cast<uint8_t>(i));
    std::vector<uint8_t> noise = random_bytes(5000, 9);
    data.insert(data.end(), noise.begin(), noise.end());
    expect_decodes_to(build(literals(data)), data);
}

// A few hundred KB of mixed commands in a 2^19-byte window: distance slots
// up to 37, both length ranges up to lv 262, every repeat slot, many frames.
TEST(decoder, mixed_commands_over_a_large_window) {
    const uint64_t seed = 1234;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<Command> cmds = random_commands(400000, (1u << 19) - 1, seed);
    // These figures prove that the random commands really reach the extremes this test is for;
    // without them a change to the generator could quietly narrow the coverage. min_lv starts at
    // 999, above any possible lv, so the first match replaces it.
    uint32_t max_delta = 0, max_lv = 0, min_lv = 999, reps = 0;
    for (const Command& c : cmds) {
        if (c.kind == Command::LITERAL) continue;
        if (c.kind == Command::REP) reps++;
        if (c.kind == Command::MATCH) {
            max_delta = std::max(max_delta, c.value);
            // lv is the length above the minimum for that distance: a match of 264 bytes where the
            // minimum is 2 has lv 262.
            uint32_t lv = c.len - dova::get_match_min(c.value);
            max_lv = std::max(max_lv, lv);
            min_lv = std::min(min_lv, lv);
        }
    }
    EXPECT_GE(max_delta, 1u << 18) << "slot 36 or 37 not reached";
    EXPECT_EQ(min_lv, 0u);
    EXPECT_GE(max_lv, 259u);
    EXPECT_GT(reps, 100u);
    std::vector<uint8_t> stream = build(cmds, 19, 14);
    expect_decodes_to(stream, reference_decode(cmds));
}

// Window 2^12: the decoder rebases every 4096 bytes once past 8192, and
// matches at up to 4095 bytes keep reaching across every rebase point.
TEST(decoder, small_window_rebases_and_keeps_every_distance) {
    const uint64_t seed = 4095;
    SCOPED_TRACE("seed " + std::to_string(seed));
    // 4095 is 2^12 - 1, the largest distance used with this window, and therefore the one that
    // would first expose history lost when the decoder rebases.
    std::vector<Command> cmds = random_commands(80000, 4095, seed);
    size_t at_max = 0;
    // Each comparison adds 0 or 1, giving the number of matches at exactly the largest distance.
    // The check below fails if the seed no longer produces enough of them.
    for (const Command& c : cmds) at_max += c.kind == Command::MATCH && c.value == 4095;
    EXPECT_GT(at_max, 10u);
    for (uint32_t frame_bits : {12u, 14u}) {
        SCOPED_TRACE("frame_bits " + std::to_string(frame_bits));
        expect_decodes_to(build(cmds, 12, frame_bits), reference_decode(cmds));
    }
}

// Copies of 2..33 bytes at distances from the length itself (source right
// below the destination) to 4095 in a 2^12 window (source right above it in
// the ring), so every piece width of the short copy meets its boundaries on
// both sides and the copy of 33 takes the long path.
TEST(decoder, short_copies_of_every_length_at_near_and_far_distances) {
    // The 9000 random literals come first so that a distance of 4095 has data behind it from the
    // first match on, and so that the position is already past 8192.
    std::vector<Command> cmds = literals(random_bytes(9000, 33));
    for (uint32_t len = 2; len <= 33; len++) {
        for (uint32_t delta : {len, len + 1, 64u, 4000u, 4095u}) {
            // A match shorter than the minimum for its distance cannot be coded, so the far
            // distances skip the shortest lengths.
            if (len < dova::get_match_min(delta)) continue;
            cmds.push_back(match(delta, len));
            // The literal marks where each copy has to end: a copy of the wrong length shifts it
            // and shows up as a difference near the fault.
            cmds.push_back(lit(static_cast<uint8_t>(len)));
        }
    }
    expect_decodes_to(build(cmds, 12, 14), reference_decode(cmds));
}

// Sizes lie on and just beside multiples of 4096. 4096 + 267 = 4363 is one byte more than 4096 +
// 266, the largest chunk that the write test further down accepts.
TEST(decoder, output_sizes_around_the_staging_chunk) {
    for (size_t size : {size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(4096 + 267),
                        size_t(8192), size_t(8193), size_t(12289)}) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::vector<Command> cmds = literals("ab");
        size_t pos = 2;
        while (pos + 2 <= size) {
            // Each match takes up to 264 bytes of what is left. For size 4096, fifteen full
            // matches bring pos from 2 to 3962 and a last one of 134 bytes ends exactly at 4096.
            uint32_t len = static_cast<uint32_t>(std::min<size_t>(size - pos, 264));
            cmds.push_back(match(pos % 2 ? 1 : 2, len));
            pos += len;
        }
        while (pos < size) cmds.push_back(lit('z')), pos++;
        // The two opening literals are already too long for a size of 1, so the list is replaced.
        if (size == 1) cmds = literals("a");
        std::vector<uint8_t> want = reference_decode(cmds);
        ASSERT_EQ(want.size(), size);
        expect_decodes_to(build(cmds), want);
    }
}

TEST(decoder, one_command_per_frame_and_uneven_frames) {
    std::vector<Command> cmds = random_commands(6000, 4095, 88);
    StreamBuilder b(12, 14);
    // The fixed seed makes the frame boundaries the same in every run. After the first 300
    // commands a frame ends at about one command in 50, far from regular.
    Rng rng(3);
    for (size_t i = 0; i < cmds.size(); i++) {
        b.Add(cmds[i]);
        // The first 300 commands each get a frame of their own.
        if (i < 300 || rng.Below(50) == 0) b.EndFrame();
    }
    std::vector<uint8_t> stream = b.Finish();
    // Makes sure that EndFrame really started new frames; if it did nothing, the decode below
    // would pass without testing small frames.
    EXPECT_GT(b.frame_offsets().size(), 300u);
    expect_decodes_to(stream, reference_decode(cmds));
}

TEST(decoder, bytes_after_the_terminator_are_ignored_with_a_warning) {
    std::vector<Command> cmds = random_commands(20000, 4095, 12);
    std::vector<uint8_t> stream = build(cmds, 12, 12);
    std::vector<uint8_t> want = reference_decode(cmds);
    // Another stream's header after a plain stream does not make it joined.
    std::vector<uint8_t> other = build(random_commands(3000, 4095, 13));
    // The tails run from a single byte to 70000, more than 17 times this stream's 4096-byte
    // frames, so the reported count has to cover the rest of the file and not just what was read
    // along with the last frame.
    const std::vector<std::vector<uint8_t>> tails = {
        {0x01}, random_bytes(100, 1), random_bytes(70000, 2), other, std::vector<uint8_t>(9, 0xFF)};
    for (const std::vector<uint8_t>& tail : tails) {
        SCOPED_TRACE("tail of " + std::to_string(tail.size()) + " bytes");
        std::vector<uint8_t> s = stream;
        s.insert(s.end(), tail.begin(), tail.end());
        for (const char* command : {"d", "t"}) {
            Decoded d = run_decode(s, command);
            ASSERT_EQ(d.run.status, 0) << d.run.out;
            const std::string warning = "Warning: " + std::to_string(tail.size()) +
                                        " bytes after the end of the stream were ignored; the "
                                        "stream has no stored checksum\n";
            // Without this check a short console text would make the unsigned subtraction below
            // wrap to a huge value.
            ASSERT_GE(d.run.out.size(), warning.size()) << d.run.out;
            const size_t cut = d.run.out.size() - warning.size();
            EXPECT_EQ(d.run.out.substr(cut), warning) << d.run.out;
            // The warning is cut off first, so the CRC is looked for in the ordinary report, which
            // must come before the warning and be unaffected by the tail.
            EXPECT_EQ(printed_crc(d.run.out.substr(0, cut)), int64_t(crc_of(want))) << d.run.out;
            if (std::string(command) == "d") {
                EXPECT_EQ(d.out, want);
            }
        }
    }
}

TEST(decoder, test_command_prints_what_decompress_prints_and_writes_nothing) {
    std::vector<Command> cmds = random_commands(50000, 4095, 21);
    std::vector<uint8_t> stream = build(cmds, 13, 12);
    TempDir dir;
    write_file(dir / "in", stream);
    // `t` has to run before `d`: the directory holds only the input at this point, and the file
    // written by `d` would bring the count to 2.
    RunResult t = run_dova({"t", "in"}, dir.path);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                            std::filesystem::directory_iterator{}),
              1) << "t wrote a file";
    RunResult d = run_dova({"d", "in", "out"}, dir.path);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(mask_seconds(t.out), mask_seconds(d.out));
    EXPECT_EQ(read_file(dir / "out"), reference_decode(cmds));
    // Progress counts the compressed bytes after the header and the flushed
    // output: the final line shows all of both.
    std::string final_line = "Working... " + std::to_string(stream.size() - 4) + " -> " +
                             std::to_string(reference_decode(cmds).size()) + "\r";
    EXPECT_NE(t.out.find(final_line + "\nDone"), std::string::npos) << t.out;
}

// Progress after a frame only once 8388608 more bytes were flushed.
TEST(decoder, progress_lines_every_eight_megabytes_of_output) {
    // The word is 8 bytes and 264 is 33 times 8, so each match at distance 8 repeats it a whole
    // number of times. One command per literal is what lets cmds.size() serve as the starting
    // position.
    std::vector<Command> cmds = literals("progress");
    const size_t total = 20u << 20;
    size_t pos = cmds.size();
    while (pos < total) {
        cmds.push_back(match(8, 264));
        pos += 264;
    }
    StreamBuilder b(12, 12);
    for (size_t i = 0; i < cmds.size(); i++) {
        b.Add(cmds[i]);
        if (i % 2000 == 0) b.EndFrame();  // frames of about 528 KB of output
    }
    std::vector<uint8_t> stream = b.Finish();
    TempDir dir;
    write_file(dir / "in", stream);
    RunResult t = run_dova({"t", "in"}, dir.path);
    ASSERT_EQ(t.status, 0);
    // The first group is the compressed count and the second the output count; only the second is
    // collected.
    std::regex line(R"(Working\.\.\. ([0-9]+) -> ([0-9]+)\r)");
    std::vector<uint64_t> outs;
    for (auto it = std::sregex_iterator(t.out.begin(), t.out.end(), line);
         it != std::sregex_iterator(); ++it)
        outs.push_back(std::stoull((*it)[2].str()));
    // The output is 8 + 79438 * 264 = 20971640 bytes, just over 20 MB. That passes two steps of 8
    // MB, and what remains after the second is too little for a third line before the final one.
    ASSERT_EQ(outs.size(), 4u) << t.out;  // set-up, after 8 MB, after 16 MB, the end
    EXPECT_EQ(outs[0], 0u);
    EXPECT_EQ(outs[3], pos);
    // Progress is looked at only between frames, so a line may come late by up to one frame of
    // 2000 * 264 = 528000 bytes. The extra 4096 allows for output that is decoded but not yet
    // flushed, since only flushed bytes count.
    const uint64_t step = 8388608, frame_out = 2000 * 264 + 4096;
    EXPECT_GE(outs[1], step);
    EXPECT_LT(outs[1], step + frame_out);
    EXPECT_GE(outs[2] - outs[1], step);
    EXPECT_LT(outs[2] - outs[1], step + frame_out);
}

// A failed write is reported with the file's name, ends with a non-zero
// status and never prints "Done".
TEST(decoder, write_failure_under_a_file_size_limit_is_reported) {
    std::vector<Command> cmds = random_commands(200000, 4095, 40);
    TempDir dir;
    write_file(dir / "in", build(cmds));
    // Going over the file size limit normally kills the process with SIGXFSZ. The empty trap makes
    // the shell ignore the signal, the program inherits that, and the write fails with "File too
    // large" instead, which is the error path wanted here.
    RunResult r = run_shell("trap '' XFSZ; ulimit -f 4; \"$DOVA\" d in out", dir.path);
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_FALSE(r.signaled);
    EXPECT_NE(r.out.find("\nError: cannot write out: File too large\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Done"), std::string::npos);
    // The part written before the failure may stay on disk; it only has to be shorter than the
    // full output.
    EXPECT_LT(read_file(dir / "out").size(), 200000u);
}

TEST(decoder, decode_file_reports_write_failed_on_a_full_device) {
    // 100 bytes stay below the 4096-byte chunk and reach the device only in the final flush, while
    // 100000 bytes already fail during decoding. Both points have to report the error.
    for (size_t size : {size_t(100), size_t(100000)}) {
        SCOPED_TRACE("output of " + std::to_string(size) + " bytes");
        std::vector<Command> cmds = random_commands(size, 4095, 41);
        TempDir dir;
        write_file(dir / "in", build(cmds));
        FILE* fin = std::fopen((dir / "in").c_str(), "rb");
        // /dev/full accepts the open and fails writes with ENOSPC. As stdio may hold a small write
        // in its buffer, the decoder has to flush and check before it returns; an error first seen
        // by the fclose below would be missing from the result.
        FILE* fout = std::fopen("/dev/full", "wb");
        ASSERT_NE(fin, nullptr);
        ASSERT_NE(fout, nullptr);
        testing::internal::CaptureStdout();
        dova_test::ShimRun run = dova_test::shim_decode(fin, fout);
        const dova::DriverResult& status = run.result;
        std::string out = testing::internal::GetCapturedStdout();
        std::fclose(fin);
        std::fclose(fout);
        EXPECT_EQ(status.error, dova::DriverError::write_failed);
        EXPECT_EQ(status.sys_errno, ENOSPC);
        EXPECT_EQ(out.find("Done"), std::string::npos) << out;
    }
}

// A stream that serves `good` bytes of `data` and then fails with EIO, or
// records the size of every write it is handed.
struct CookieStream {
    std::vector<uint8_t> data;
    // Next byte of `data` that Read hands out.
    size_t pos = 0;
    // Number of bytes served before reads start to fail. It stays 0 for a stream that is only
    // written to.
    size_t good = 0;
    std::vector<size_t> writes;

    // Serves what it can as a short read and fails on the next call. With good = 100, a request
    // for 4096 bytes returns 100 and the following one returns -1 with EIO, never the 0 that would
    // mean end of file.
    static ssize_t Read(void* c, char* buf, size_t n) {
        CookieStream& s = *static_cast<CookieStream*>(c);
        if (s.pos >= s.good) {
            errno = EIO;
            return -1;
        }
        size_t k = std::min(n, std::min(s.good, s.data.size()) - s.pos);
        std::memcpy(buf, s.data.data() + s.pos, k);
        s.pos += k;
        return static_cast<ssize_t>(k);
    }
    // Accepts everything it is given, so one call here stands for one write and is not split into
    // retries.
    static ssize_t Write(void* c, const char* buf, size_t n) {
        CookieStream& s = *static_cast<CookieStream*>(c);
        s.writes.push_back(n);
        s.data.insert(s.data.end(), buf, buf + n);
        return static_cast<ssize_t>(n);
    }
    // The FILE keeps a pointer to this object, which must therefore stay in place and outlive it;
    // the tests close the FILE before the object goes out of scope. No close function is set, so
    // `data` and `writes` can still be read after fclose.
    FILE* Open(const char* mode) {
        cookie_io_functions_t io{};
        io.read = Read;
        io.write = Write;
        FILE* f = fopencookie(this, mode, io);
        if (f != nullptr) std::setvbuf(f, nullptr, _IONBF, 0);  // every fwrite reaches Write
        return f;
    }
};

TEST(decoder, read_errors_are_reported_not_taken_for_the_end) {
    std::vector<uint8_t> stream = build(random_commands(100000, 4095, 44), 12, 12);
    // Keeps the last case meaningful: a failure after 9000 bytes has to fall inside the stream,
    // with more compressed data still to come.
    ASSERT_GT(stream.size(), 3 * 4096u);
    // In the header, in the first buffer fill, in a later refill.
    for (size_t good : {size_t(2), size_t(100), size_t(9000)}) {
        SCOPED_TRACE("read fails after " + std::to_string(good) + " bytes");
        CookieStream in;
        in.data = stream;
        in.good = good;
        FILE* fin = in.Open("rb");
        ASSERT_NE(fin, nullptr);
        testing::internal::CaptureStdout();
        // A null output decodes without writing, as `t` does, so the input is the only file that
        // can fail.
        dova_test::ShimRun run = dova_test::shim_decode(fin, nullptr);
        const dova::DriverResult& status = run.result;
        std::string out = testing::internal::GetCapturedStdout();
        std::fclose(fin);
        EXPECT_EQ(status.error, dova::DriverError::read_failed);
        EXPECT_EQ(status.sys_errno, EIO);
        EXPECT_EQ(out.find("Done"), std::string::npos) << out;
    }
    // A directory opens for reading but cannot be read.
    TempDir dir;
    FILE* fin = std::fopen(dir.path.c_str(), "rb");
    ASSERT_NE(fin, nullptr);
    testing::internal::CaptureStdout();
    dova_test::ShimRun run = dova_test::shim_decode(fin, nullptr);
        const dova::DriverResult& status = run.result;
    std::string out = testing::internal::GetCapturedStdout();
    std::fclose(fin);
    EXPECT_EQ(status.error, dova::DriverError::read_failed);
    EXPECT_EQ(status.sys_errno, EISDIR);
    // The very first read fails, so not even the size report may have been printed.
    EXPECT_EQ(out, "");
}

// Output leaves in chunks of at least 4096 bytes and one final remainder;
// exactly 4096 bytes go out in the final flush alone.
TEST(decoder, output_is_written_in_chunks_of_at_least_4096_bytes) {
    for (size_t size : {size_t(100), size_t(4096), size_t(4097), size_t(50000)}) {
        SCOPED_TRACE("output of " + std::to_string(size) + " bytes");
        std::vector<Command> cmds = random_commands(size, 4095, 45);
        std::vector<uint8_t> want = reference_decode(cmds);
        // Random commands could step over the 4096 mark with a long match. Literals add one byte
        // at a time, so the total and the chunk boundary come out exactly as the checks below
        // state.
        if (size == 4096 || size == 4097) {
            cmds = literals("ab");
            while (cmds.size() < size) cmds.push_back(lit('c'));
            want = reference_decode(cmds);
        }
        TempDir dir;
        write_file(dir / "in", build(cmds));
        FILE* fin = std::fopen((dir / "in").c_str(), "rb");
        CookieStream sink;
        FILE* fout = sink.Open("wb");
        ASSERT_NE(fout, nullptr);
        testing::internal::CaptureStdout();
        dova_test::ShimRun run = dova_test::shim_decode(fin, fout);
        const dova::DriverResult& status = run.result;
        testing::internal::GetCapturedStdout();
        std::fclose(fin);
        std::fclose(fout);
        EXPECT_EQ(status.error, dova::DriverError::none);
        EXPECT_EQ(sink.data, want);
        ASSERT_FALSE(sink.writes.empty());
        // The last write is the remainder and may be short, so it is left out. Writing the bound
        // as i + 1 also avoids subtracting from an unsigned size.
        for (size_t i = 0; i + 1 < sink.writes.size(); i++) {
            EXPECT_GE(sink.writes[i], 4096u) << "write " << i;
            // The command that crosses the mark is written out whole, so a chunk may run over:
            // 4095 waiting bytes and a match of 264 make 4359, within the limit of 4362.
            EXPECT_LE(sink.writes[i], 4096u + 266) << "write " << i;
        }
        if (size == 4096) {
            EXPECT_EQ(sink.writes, std::vector<size_t>({4096}));
        }
        if (size == 4097) {
            EXPECT_EQ(sink.writes, std::vector<size_t>({4096, 1}));
        }
        if (size == 50000) {
            // At no more than 4362 bytes a write, 50000 bytes need at least 12, so 10 leaves some
            // room.
            EXPECT_GE(sink.writes.size(), 10u);
        }
    }
}

TEST(decoder, in_process_decode_matches_the_commands) {
    std::vector<Command> cmds = random_commands(30000, 4095, 42);
    TempDir dir;
    write_file(dir / "in", build(cmds));
    FILE* fin = std::fopen((dir / "in").c_str(), "rb");
    FILE* fout = std::fopen((dir / "out").c_str(), "wb");
    testing::internal::CaptureStdout();
    dova_test::ShimRun run = dova_test::shim_decode(fin, fout);
        const dova::DriverResult& status = run.result;
    std::string out = testing::internal::GetCapturedStdout();
    // Both files are closed before the output is read back, so that nothing is left in the stdio
    // buffer.
    std::fclose(fin);
    std::fclose(fout);
    EXPECT_EQ(status.error, dova::DriverError::none);
    EXPECT_EQ(read_file(dir / "out"), reference_decode(cmds));
    // The CRC returned to an in-process caller is checked here, while the other tests read it from
    // the console text.
    EXPECT_EQ(int64_t(status.crc), int64_t(crc_of(reference_decode(cmds))));
    (void)out;
}

TEST(decoder, no_uninitialised_reads_under_valgrind) {
    // A shell that cannot find the command returns a non-zero status, which skips the test instead
    // of failing it.
    if (std::system("valgrind --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no valgrind";
    if (dova_test::built_with_sanitizers()) GTEST_SKIP() << "valgrind cannot run a sanitized binary";
    std::vector<Command> cmds = random_commands(60000, 8191, 43);
    TempDir dir;
    write_file(dir / "in", build(cmds, 13, 12));
    // Valgrind normally passes on the program's own status, so --error-exitcode=1 is what turns a
    // reported error into a failure. -q drops its banner, leaving the output to the program unless
    // there is something to report.
    RunResult r = run_shell("valgrind -q --error-exitcode=1 \"$DOVA\" t in", dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(printed_crc(r.out), int64_t(crc_of(reference_decode(cmds))));
}

}  // namespace
}  // namespace dova_test
