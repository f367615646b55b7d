// The compressor end to end: `c` through the real program, with `d`, `t`
// and `h` agreeing with it, the stream's outer layout read back, exact
// streams for inputs small enough to work out by hand, the window choice,
// and the program's output against a second driver written in the tests
// (parse/parser_rig.h).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "parse/parser_rig.h"
#include "stream/compressor_util.h"
#include "stream/stream_builder.h"
#include "test_util.h"

namespace dova_test {
namespace {

constexpr bool SANITIZED = built_with_sanitizers();
const std::string BANNER = "DOVA 1.03 - Written by Pemsali\n";

std::vector<uint8_t> hex_bytes(const char* text) {
    std::vector<uint8_t> v;
    unsigned b;
    int n;
    while (std::sscanf(text, " %2x%n", &b, &n) == 1) {
        v.push_back(static_cast<uint8_t>(b));
        text += n;
    }
    return v;
}

// Runs fn(i) for i below n, each on its own thread: the cases are separate
// runs of the program, so they can overlap.
void run_all(size_t n, const std::function<void(size_t)>& fn) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; i++) threads.emplace_back(fn, i);
    for (std::thread& t : threads) t.join();
}

TEST(compressor, empty_input_gives_eight_bytes_and_exact_console_text) {
    TempDir dir;
    write_file(dir / "in", std::vector<uint8_t>{});
    RunResult r = run_dova({"-nocheck", "c", "in", "out"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(mask_seconds(r.out),
              BANNER +
                  "Model: 2 KB\nParser: 65 KB\nDictionary: 4 KB\nFrame: 16 KB\n"
                  "Dictionary search: 240 KB\nWorking...\rWorking... 0 -> 8\r\n"
                  "Done (input CRC32 0, T sec)\n");
    EXPECT_EQ(read_file(dir / "out"), hex_bytes("00 0C 00 0E 00 00 00 00"));
    RunResult d = run_dova({"d", "out", "back"}, dir.path);
    EXPECT_EQ(d.status, 0);
    EXPECT_TRUE(file_exists(dir / "back"));
    EXPECT_TRUE(read_file(dir / "back").empty());
    EXPECT_EQ(d.out.find("Stored checksum"), std::string::npos) << d.out;
}

// The default stream adds the trailer: "DVCK", length 0, CRC 0 and the
// CRC-32 of those 16 bytes, and the progress line counts it.
TEST(compressor, empty_input_with_its_trailer_gives_28_bytes) {
    TempDir dir;
    write_file(dir / "in", std::vector<uint8_t>{});
    RunResult r = run_dova({"c", "in", "out"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(mask_seconds(r.out),
              BANNER +
                  "Model: 2 KB\nParser: 65 KB\nDictionary: 4 KB\nFrame: 16 KB\n"
                  "Dictionary search: 240 KB\nWorking...\rWorking... 0 -> 28\r\n"
                  "Done (input CRC32 0, T sec)\n");
    const std::vector<uint8_t> head = hex_bytes("44 56 43 4B 00 00 00 00 00 00 00 00 00 00 00 00");
    std::vector<uint8_t> want = hex_bytes("00 0C 00 0E 00 00 00 00");
    want.insert(want.end(), head.begin(), head.end());
    const uint32_t own = crc_bitwise(head);
    for (int shift = 24; shift >= 0; shift -= 8) want.push_back(uint8_t(own >> shift));
    EXPECT_EQ(read_file(dir / "out"), want);
    RunResult d = run_dova({"d", "out", "back"}, dir.path);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(mask_seconds(d.out),
              BANNER + "Model: 2 KB\nDictionary: 4 KB\nFrame: 16 KB\nWorking... 24 -> 0\r"
                       "Working... 24 -> 0\r\nDone (output CRC32 0, T sec)\n"
                       "Stored checksum matches (0 bytes, CRC32 0)\n");
    EXPECT_TRUE(read_file(dir / "back").empty());
}

// One byte 0x61 on fresh tables. Header 00 0C 00 0E (window 2^12, frame
// 2^14). The frame has three symbols and no raw field:
//   symbol 0: cmd 0        start 0,    freq 4096 -> lane 0
//   symbol 1: lit_hi 6     start 6144, freq 1024 -> lane 1
//   symbol 2: lit_lo[6] 1  start 1024, freq 1024 -> lane 2
// Each lane starts at 0x10000 and codes one symbol without renormalising
// (0x10000 is below freq * 2^18): x' = (x / freq) * 2^14 + x % freq + start,
//   lane 0: 16 * 16384 + 0 + 0       = 0x40000
//   lane 1: 64 * 16384 + 0 + 6144    = 0x101800
//   lane 2: 64 * 16384 + 0 + 1024    = 0x100400
//   lane 3: untouched                = 0x10000
// Raw area: no bits, so just the 4 flush bytes (R = 4); rANS area: the four
// states, little-endian (L = 16). Frame header: 3 items, rans_offset
// 12 + 4 = 16, rans_size 16; the frame is 32 bytes, then the terminator.
TEST(compressor, one_byte_stream_worked_out_by_hand) {
    TempDir dir;
    write_file(dir / "in", std::string("a"));
    RunResult r = run_dova({"-nocheck", "c", "in", "out"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "out"), hex_bytes("00 0C 00 0E"
                                                " 00 00 00 03 00 00 00 10 00 00 00 10"
                                                " 00 00 00 00"
                                                " 00 00 04 00 00 18 10 00 00 04 10 00 00 00 01 00"
                                                " 00 00 00 00"));
}

// "aaaa": literal, literal, then a repeat match of 2 bytes from slot 0
// (distance 1). Distance 1 is not tried at positions 0 and 1 (it would
// reach before the file), the finders need 4 lookahead bytes, so at
// position 2 only the held distance offers the match: 63 + 95 + 64 = 222
// after two literals, against more than 600 for two more literals.
//
// Symbols (k-th symbol to lane k mod 4), with the tables as adapted:
//   0 cmd 0        fresh                          start 0,    freq 4096
//   1 lit_hi 6     fresh                          start 6144, freq 1024
//   2 lit_lo[6] 1  fresh                          start 1024, freq 1024
//   3 cmd 0        after one 0: c = 0 4192 8256 12320    start 0, freq 4192
//   4 lit_hi 6     after one 6: c[6] = 6096, c[7] = 7240 start 6096, freq 1144
//   5 lit_lo[6] 1  after one 1: c[1] = 1016, c[2] = 2160 start 1016, freq 1144
//   6 cmd 2        after two 0: c[2] = 8320, c[3] = 12352 start 8320, freq 4032
//   7 lv_head 0    fresh CDF3                     start 0,    freq 2048
// plus one raw field, the slot 0 in 2 bits. Lanes code backward, later
// symbol first, none renormalises:
//   lane 0: (6096,1144): 57*16384 + 328 + 6096 = 0xE5918;
//           (0,4096): 229*16384 + 2328 + 0 = 0x394918
//   lane 1: (1016,1144): 0xE4540; (6144,1024): 913*16384 + 320 + 6144 = 0xE45940
//   lane 2: (8320,4032): 16*16384 + 1024 + 8320 = 0x42480;
//           (1024,1024): 265*16384 + 128 + 1024 = 0x424480
//   lane 3: (0,2048): 0x80000; (0,4192): 125*16384 + 288 = 0x1F4120
// Raw area: the bits 00 and the flush, 4 zero bytes. 9 items.
TEST(compressor, four_equal_bytes_stream_worked_out_by_hand) {
    TempDir dir;
    write_file(dir / "in", std::string("aaaa"));
    RunResult r = run_dova({"-nocheck", "c", "in", "out"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "out"), hex_bytes("00 0C 00 0E"
                                                " 00 00 00 09 00 00 00 10 00 00 00 10"
                                                " 00 00 00 00"
                                                " 18 49 39 00 40 59 E4 00 80 44 42 00 20 41 1F 00"
                                                " 00 00 00 00"));
    RunResult t = run_dova({"t", "out"}, dir.path);
    const std::string crc = hex_upper(crc_bitwise({'a', 'a', 'a', 'a'}));
    EXPECT_NE(t.out.find("Done (output CRC32 " + crc + ", "), std::string::npos) << t.out;
}

struct RoundTripCase {
    std::string name;
    std::function<std::vector<uint8_t>()> make;
    std::vector<std::string> flags;
    uint32_t hist_bits;  // expected in the header
    size_t frames;       // expected frame count; 0: not fixed
};

// Test names show the case by its name, not its bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> copy_of_system_program() {
    for (const char* path : {"/bin/ls", "/usr/bin/ls", "/bin/sh"})
        if (std::filesystem::exists(path)) return read_file(path);
    return {};
}

std::vector<RoundTripCase> round_trip_cases() {
    constexpr size_t big = SANITIZED ? 300000 : 3000000;
    std::vector<RoundTripCase> v = {
        {"one_byte", [] { return random_bytes(1, 1); }, {}, 12, 1},
        {"size_4095", [] { return random_bytes(4095, 2); }, {}, 12, 1},
        {"size_4096", [] { return random_bytes(4096, 3); }, {}, 13, 1},
        {"one_full_block", [] { return text_like(14848, 4); }, {}, 14, 1},
        {"one_block_and_a_byte", [] { return text_like(14849, 4); }, {}, 14, 2},
        {"random", [] { return random_bytes(200000, 5); }, {}, 18, 0},
        {"zeros", [] { return zeros(SANITIZED ? 1100000 : 1500000); }, {}, 21, 0},
        {"text", [] { return text_like(400000, 6); }, {}, 19, 0},
        {"system_program", copy_of_system_program, {}, 0, 0},
        {"period_255", [] { return periodic(200000, 255, 7); }, {}, 18, 0},
        {"period_256", [] { return periodic(200000, 256, 8); }, {}, 18, 0},
        {"period_4095", [] { return periodic(200000, 4095, 9); }, {}, 18, 0},
        {"period_4096", [] { return periodic(200000, 4096, 10); }, {}, 18, 0},
        {"window_15_rebased", [] { return mixed_data(big, 1 << 15, 11); }, {"-window:15"}, 15, 0},
        {"window_16_rebased", [] { return mixed_data(big, 1 << 16, 12); }, {"-window:16"}, 16, 0},
    };
    if (!SANITIZED)
        v.push_back({"beyond_2_to_22", [] { return mixed_data((1u << 22) + 100000, 1 << 22, 13); },
                     {}, 22, 0});
    return v;
}

class compressor_round_trip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(compressor_round_trip, d_t_and_h_agree_with_c) {
    const RoundTripCase& c = GetParam();
    const std::vector<uint8_t> input = c.make();
    if (input.empty()) GTEST_SKIP() << "no system program to copy";
    TempDir dir;
    CompressRun run = compress_and_check(dir, c.name, input, c.flags);
    const StreamLayout& l = run.layout;
    ASSERT_EQ(l.error, "");
    if (c.hist_bits != 0) {
        EXPECT_EQ(l.hist_bits, c.hist_bits);
        EXPECT_EQ(l.frame_bits, std::min(17u, std::max(14u, c.hist_bits - 2)));
    }
    if (c.frames != 0) {
        EXPECT_EQ(l.frame_offsets.size(), c.frames);
    }
    // Frames back to back from offset 4, then the terminator.
    ASSERT_FALSE(l.frame_offsets.empty());
    EXPECT_EQ(l.frame_offsets[0], 4u);
    for (size_t i = 1; i < l.frame_offsets.size(); i++)
        EXPECT_EQ(l.frame_offsets[i], l.frame_offsets[i - 1] + l.frame_sizes[i - 1]);
    EXPECT_EQ(l.frame_offsets.back() + l.frame_sizes.back() + 4 + 20, run.packed.size());
    if (c.name == "one_block_and_a_byte") {
        EXPECT_EQ(l.frame_items[1], 3u);  // one literal
    }
    if (c.name == "beyond_2_to_22") {
        EXPECT_NE(run.c.out.find("Model: 2 KB\nParser: 65 KB\nDictionary: 4096 KB\nFrame: 128 KB\n"
                                 "Dictionary search: 41616 KB\n"),
                  std::string::npos);
    }
    // Compressible inputs must really shrink.
    if (c.name == "zeros") {
        EXPECT_LT(run.packed.size(), input.size() / 100);
    }
    if (c.name.rfind("period_", 0) == 0) {
        EXPECT_LT(run.packed.size(), size_t(10000));
    }
}

INSTANTIATE_TEST_SUITE_P(inputs, compressor_round_trip, ::testing::ValuesIn(round_trip_cases()),
                         [](const ::testing::TestParamInfo<RoundTripCase>& i) {
                             return i.param.name;
                         });

struct WindowCase {
    size_t size;
    std::vector<std::string> flags;
    uint32_t hist_bits;
    uint32_t frame_bits;
};

TEST(compressor, window_follows_the_input_size_within_the_limit) {
    std::vector<WindowCase> cases = {
        {1, {}, 12, 14},
        {4095, {}, 12, 14},
        {4096, {}, 13, 14},
        {8191, {}, 13, 14},
        {8192, {}, 14, 14},
        {(1 << 14) - 1, {"-window:15"}, 14, 14},
        {1 << 14, {"-window:15"}, 15, 14},
        {100000, {"-window:15"}, 15, 14},
        {1 << 15, {"-window:16"}, 16, 14},
        {1 << 16, {"-window:17"}, 17, 15},
        {1 << 17, {"-window:18"}, 18, 16},
        {1 << 18, {"-window:19"}, 19, 17},
        {(1 << 18) + 5, {"-window:28"}, 19, 17},
    };
    if (!SANITIZED) {
        cases.push_back({(1 << 21) - 1, {}, 21, 17});
        cases.push_back({1 << 21, {}, 22, 17});
    }
    run_all(cases.size(), [&](size_t i) {
        const WindowCase& c = cases[i];
        TempDir dir;
        // Zeros compress to a few frames, so only the header matters here.
        write_file(dir / "in", zeros(c.size));
        std::vector<std::string> args = c.flags;
        args.insert(args.end(), {"c", "in", "out"});
        RunResult r = run_dova(args, dir.path);
        EXPECT_EQ(r.status, 0) << c.size;
        std::vector<uint8_t> out = read_file(dir / "out");
        ASSERT_GE(out.size(), 8u);
        EXPECT_EQ(uint32_t(out[0]) << 8 | out[1], c.hist_bits) << "size " << c.size;
        EXPECT_EQ(uint32_t(out[2]) << 8 | out[3], c.frame_bits) << "size " << c.size;
        EXPECT_NE(r.out.find(memory_report(c.hist_bits, c.frame_bits, 0)), std::string::npos)
            << "size " << c.size;
        RunResult t = run_dova({"t", "out"}, dir.path);
        EXPECT_NE(t.out.find("Done (output CRC32 " + hex_upper(crc_bitwise(zeros(c.size))) + ", "),
                  std::string::npos)
            << "size " << c.size;
    });
}

// The program's stream against the second driver's (parser_rig.h): the
// same bytes means the block loop, the lookahead buffer and its refill, the
// rebase points and the frames all follow the same rules.
TEST(compressor, stream_equals_the_reference_driver) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        uint32_t window_bits;
    };
    const size_t k = SANITIZED ? 2 : 1;
    std::vector<Case> cases;
    cases.push_back({"one block and a byte", text_like(14849, 4), 22});
    cases.push_back({"two blocks and a tail", mixed_data(14848 * 2 + 300, 1 << 14, 51), 22});
    cases.push_back({"text, 17-bit window", text_like(100000, 52), 22});
    cases.push_back({"mixed, window 15", mixed_data(600000 / k, 1 << 15, 53), 15});
    cases.push_back({"mixed, window 18", mixed_data(900000 / k, 1 << 18, 54), 18});
    cases.push_back({"runs and random", mixed_data(70000, 1 << 10, 55), 22});
    run_all(cases.size(), [&](size_t i) {
        const Case& c = cases[i];
        RefCompressor ref(c.window_bits, c.data.size());
        std::vector<uint8_t> want = ref.Run(c.data);
        TempDir dir;
        write_file(dir / "in", c.data);
        RunResult r = run_dova(
            {"-window:" + std::to_string(c.window_bits), "-nocheck", "c", "in", "out"}, dir.path);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(first_difference(read_file(dir / "out"), want), "") << c.name;
        if (c.window_bits == 15) {
            EXPECT_GE(ref.rebases(), c.data.size() / (1 << 15) - 3) << c.name;
        }
    });
}

TEST(compressor, same_input_gives_the_same_stream_every_time) {
    TempDir dir;
    std::vector<uint8_t> input = mixed_data(150000, 1 << 17, 61);
    write_file(dir / "in", input);
    RunResult a = run_dova({"c", "in", "one"}, dir.path);
    RunResult b = run_dova({"c", "in", "two"}, dir.path);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(read_file(dir / "one"), read_file(dir / "two"));
}

}  // namespace
}  // namespace dova_test
