// The decompressor on damaged streams: every guard has a hand-built stream
// that reaches it, and a good stream cut at every length or with bytes
// flipped ends with status 0 or with one of the program's check messages,
// never with a signal or a hang.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "match/match_table.h"
#include "stream/stream_builder.h"
#include "support/crc32.h"
#include "test_util.h"

namespace dova_test {
namespace {

using dova::Model;

std::vector<Command> operator+(std::vector<Command> a, const std::vector<Command>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

int parallel_jobs() { return static_cast<int>(std::max(2u, std::thread::hardware_concurrency())); }

// Every message a damaged stream may end with.
const std::set<std::string>& stream_messages() {
    static const std::set<std::string> messages = {
        "Assert failed fread(header, 1, 4, fin) == 4",
        "Assert failed hist_bits >= 12",
        "Assert failed hist_bits <= 28",
        "Assert failed frame_bits >= 12",
        "Assert failed frame_bits <= 20",
        "Assert failed consumed_frame_size <= frame_read",
        "Assert failed rans_offset >= 16",
        "Assert failed rans_size >= 16",
        "Assert failed num_syms > 0",
        "Assert failed ptr_rans + 2 <= rans_end",
        "Assert failed rans_state == RANS_MID && ptr_rans == rans_end at the frame's last item",
        "Assert failed ptr_bits < end",
        "Assert failed nb <= word_bits",
        "Assert failed dict.hist_pos >= dv",
        "Assert failed cmd != 3",
        "Assert failed len <= 264",
    };
    return messages;
}

// A message of the set, or the frame output limit's line with its counts.
bool is_stream_message(const std::string& line) {
    return stream_messages().count(line) == 1 ||
           line.rfind("Assert failed frame_len <= block_len: a frame decodes to more than ", 0) == 0;
}

// Runs `command` ("d" or "t") on `count` streams made by make(i), in
// batches so that only a few hundred files exist at a time, and hands each
// result and the file `d` wrote to check(i, ...).
void run_streams(size_t count, const std::function<std::vector<uint8_t>(size_t)>& make,
                 const std::string& command,
                 const std::function<void(size_t, const RunResult&, const std::vector<uint8_t>&)>& check) {
    const size_t BATCH = 512;
    for (size_t first = 0; first < count; first += BATCH) {
        TempDir dir;
        size_t n = std::min(BATCH, count - first);
        std::vector<std::vector<std::string>> runs;
        for (size_t k = 0; k < n; k++) {
            std::string in = dir / ("in" + std::to_string(k));
            write_file(in, make(first + k));
            if (command == "d")
                runs.push_back({"d", in, dir / ("out" + std::to_string(k))});
            else
                runs.push_back({"t", in});
        }
        std::vector<RunResult> results = run_dova_parallel(runs, parallel_jobs());
        for (size_t k = 0; k < n; k++) {
            std::vector<uint8_t> out;
            if (command == "d") out = read_file(dir / ("out" + std::to_string(k)));
            check(first + k, results[k], out);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// A multi-frame stream of a few KB and what it decodes to.
struct GoodStream {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> decoded;
    std::vector<size_t> frame_offsets;
};

const GoodStream& good_stream() {
    static const GoodStream g = [] {
        std::vector<Command> cmds = random_commands(50000, 4095, 606);
        StreamBuilder b(12, 12);
        b.Add(cmds);
        GoodStream s;
        s.bytes = b.Finish();
        s.decoded = reference_decode(cmds);
        s.frame_offsets = b.frame_offsets();
        return s;
    }();
    return g;
}

TEST(decoder_damage, good_stream_is_several_frames_of_a_few_kilobytes) {
    const GoodStream& g = good_stream();
    EXPECT_GE(g.frame_offsets.size(), 3u);
    EXPECT_GT(g.bytes.size(), 3000u);
    EXPECT_LT(g.bytes.size(), 12000u);
}

// Cut at every length: below 4 bytes the header message, inside the frames
// or the terminator the frame-size message, and what was written by then is
// a prefix of the real output. Only the full stream decodes.
// Under the sanitizers every run of the program is several times slower; a
// fixed stride (prime, so it meets every byte position class of the stream)
// keeps these sweeps within a few minutes there.
size_t sanitizer_stride() { return dova_test::built_with_sanitizers() ? 7 : 1; }

TEST(decoder_damage, truncation_at_every_length) {
    const GoodStream& g = good_stream();
    const size_t stride = sanitizer_stride();
    // The cut at the full length is always among the cases.
    auto cut_of = [&](size_t i) { return std::min(i * stride, g.bytes.size()); };
    run_streams(
        (g.bytes.size() + stride - 1) / stride + 1,
        [&](size_t i) {
            return std::vector<uint8_t>(g.bytes.begin(), g.bytes.begin() + long(cut_of(i)));
        },
        "d",
        [&](size_t i, const RunResult& r, const std::vector<uint8_t>& out) {
            const size_t cut = cut_of(i);
            SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(g.bytes.size()));
            ASSERT_FALSE(r.signaled) << r.out;
            if (cut == g.bytes.size()) {
                ASSERT_EQ(r.status, 0);
                ASSERT_EQ(out, g.decoded);
                return;
            }
            ASSERT_EQ(r.status, 255) << r.out;
            ASSERT_EQ(failure_line(r.out), cut < 4 ? "Assert failed fread(header, 1, 4, fin) == 4"
                                                : "Assert failed consumed_frame_size <= frame_read");
            ASSERT_LE(out.size(), g.decoded.size());
            ASSERT_TRUE(std::equal(out.begin(), out.end(), g.decoded.begin()));
        });
}

// Every byte flipped three ways (sampled to keep the run short on slow
// machines when the stream is long).
TEST(decoder_damage, flipped_bytes_end_in_a_check_or_a_clean_decode) {
    const GoodStream& g = good_stream();
    const uint8_t masks[] = {0x01, 0x80, 0xFF};
    std::map<std::string, int> seen;
    const size_t stride = sanitizer_stride();
    run_streams(
        (g.bytes.size() * 3 + stride - 1) / stride,
        [&](size_t k) {
            const size_t i = k * stride;
            std::vector<uint8_t> s = g.bytes;
            s[i / 3] ^= masks[i % 3];
            return s;
        },
        "t",
        [&](size_t k, const RunResult& r, const std::vector<uint8_t>&) {
            const size_t i = k * stride;
            SCOPED_TRACE("byte " + std::to_string(i / 3) + " ^ " + std::to_string(masks[i % 3]));
            ASSERT_FALSE(r.signaled) << "status " << r.status << "\n" << r.out;
            if (r.status == 0) {
                ASSERT_GE(printed_crc(r.out), 0) << r.out;
                seen["(decoded)"]++;
                return;
            }
            ASSERT_EQ(r.status, 255) << r.out;
            std::string line = failure_line(r.out);
            ASSERT_TRUE(is_stream_message(line)) << line;
            seen[line]++;
        });
    for (const auto& [line, count] : seen) std::printf("%6d  %s\n", count, line.c_str());
    // The frame-end check is what catches most damaged frame bodies.
    EXPECT_GT(seen["Assert failed rans_state == RANS_MID && ptr_rans == rans_end at the frame's last item"], 0);
}

// ---- Hand-built streams, one per guard ----

// A stream whose last command is crafted by `craft` after `prefix` was coded.
using Craft = std::function<void(StreamBuilder&)>;

struct GuardCase {
    const char* name;
    uint32_t hist_bits;
    std::vector<Command> prefix;
    Craft craft;                  // builds the damaged part; may be empty
    std::function<void(std::vector<uint8_t>&, const StreamBuilder&)> patch;  // may be empty
    const char* message;
};

// The items of a new-distance match with the given slot and raw fields,
// length value 0, written item by item.
void crafted_match(StreamBuilder& b, uint32_t slot, uint32_t high, uint32_t low) {
    Model& m = b.model();
    b.Symbol(m.cmd, 1);
    b.Symbol(m.lv_head, 0);
    b.Symbol(m.dv_hi[0], static_cast<int32_t>(slot >> 3));
    b.Symbol(m.dv_lo[0][slot >> 3], static_cast<int32_t>(slot & 7));
    uint32_t n = (slot >> 1) - 1;
    b.RawField(high, n - 4);
    b.RawField(low, 4);
}

// The 2-bit field of a repeat match leaves 22 bits in the reader's buffer,
// so the next refill holds 30 and a wide field can be served.
const std::vector<Command> PRIME = literals("abc") + std::vector<Command>{rep(0, 2)};

std::vector<GuardCase> guard_cases() {
    std::vector<GuardCase> cases;
    for (uint32_t slot = 56; slot <= 63; slot++) {
        cases.push_back({"distance slot beyond 55", 12, PRIME,
                         [slot](StreamBuilder& b) { crafted_match(b, slot, 0, 0); }, {},
                         "dict.hist_pos >= dv"});
    }
    cases.push_back({"a 25-bit field where the buffer holds 24", 12, literals("abc"),
                     [](StreamBuilder& b) { crafted_match(b, 60, 0, 0); }, {}, "nb <= word_bits"});
    cases.push_back({"slot 63 with all extra bits set wraps the distance to 0", 12, PRIME,
                     [](StreamBuilder& b) { crafted_match(b, 63, (1u << 26) - 1, 15); }, {},
                     "dict.hist_pos >= dv"});
    cases.push_back({"a distance one past the bytes decoded", 12,
                     literals("abcdef") + std::vector<Command>{match(7, 2)}, {}, {},
                     "dict.hist_pos >= dv"});
    cases.push_back({"a repeat distance past the bytes decoded", 12,
                     literals("ab") + std::vector<Command>{rep(3, 2)}, {}, {}, "dict.hist_pos >= dv"});
    {
        std::vector<Command> far = literals(random_bytes(5000, 8));
        cases.push_back({"a distance of the whole window", 12, far + std::vector<Command>{match(4096, 4)},
                         {}, {}, "dict.hist_pos >= dv"});
    }
    cases.push_back({"command 3", 12, literals("abc"),
                     [](StreamBuilder& b) { b.Symbol(b.model().cmd, 3); }, {}, "cmd != 3"});
    cases.push_back({"command 3 followed by more items", 12, literals("abc"),
                     [](StreamBuilder& b) {
                         b.Symbol(b.model().cmd, 3);
                         for (int i = 0; i < 20; i++) dova::model_encode_literal(b.frame(), b.model(), 'x');
                     },
                     {}, "cmd != 3"});
    cases.push_back({"a literal cut after its command symbol", 12, literals("abc"),
                     [](StreamBuilder& b) {
                         b.EndFrame();
                         b.Symbol(b.model().cmd, 0);
                     },
                     {}, "num_syms > 0"});
    cases.push_back({"a match cut after its length", 12, literals("abc"),
                     [](StreamBuilder& b) {
                         b.EndFrame();
                         b.Symbol(b.model().cmd, 1);
                         b.Symbol(b.model().lv_head, 0);
                     },
                     {}, "num_syms > 0"});
    cases.push_back({"a repeat match cut before its slot field", 12, literals("abc"),
                     [](StreamBuilder& b) {
                         b.EndFrame();
                         b.Symbol(b.model().cmd, 2);
                     },
                     {}, "num_syms > 0"});
    cases.push_back({"raw fields read past the bytes held", 12, literals("abcd"),
                     [](StreamBuilder& b) {
                         b.EndFrame();
                         // Repeat matches whose slot fields were never written:
                         // the symbols adapt to cost next to nothing, so the
                         // reader runs out of raw bytes long before rANS bytes.
                         for (int i = 0; i < 40000; i++) {
                             b.Symbol(b.model().cmd, 2);
                             b.Symbol(b.model().lv_head, 0);
                         }
                         b.AdjustItemCount(40000);
                     },
                     {}, "ptr_bits < end"});

    // Patches of the first frame's head.
    auto head = [](std::vector<uint8_t>& s, const StreamBuilder& b) {
        return s.data() + b.frame_offsets().at(0);
    };
    const std::vector<Command> some = literals("some literals and ") + std::vector{match(4, 10)};
    cases.push_back({"a frame size summing to 0xFFFFFFFF", 12, some, {},
                     [head](std::vector<uint8_t>& s, const StreamBuilder& b) {
                         uint8_t* h = head(s, b);
                         store_be32(h + 8, 0xFFFFFFFFu - load_be32(h + 4));
                     },
                     "consumed_frame_size <= frame_read"});
    cases.push_back({"a frame size whose 32-bit sum wraps to a small value", 12, some, {},
                     [head](std::vector<uint8_t>& s, const StreamBuilder& b) {
                         uint8_t* h = head(s, b);
                         store_be32(h + 4, 0xFFFFFFF0u);
                         store_be32(h + 8, 0x30);
                     },
                     "consumed_frame_size <= frame_read"});
    cases.push_back({"a frame reaching past the terminator", 12, some, {},
                     [head](std::vector<uint8_t>& s, const StreamBuilder& b) {
                         uint8_t* h = head(s, b);
                         store_be32(h + 8, load_be32(h + 8) + 5);
                     },
                     "consumed_frame_size <= frame_read"});
    cases.push_back({"a rANS area starting inside the frame head", 12, some, {},
                     [head](std::vector<uint8_t>& s, const StreamBuilder& b) {
                         store_be32(head(s, b) + 4, 11);
                     },
                     "rans_offset >= 16"});
    cases.push_back({"a rANS area too short for the lane states", 12, some, {},
                     [head](std::vector<uint8_t>& s, const StreamBuilder& b) {
                         store_be32(head(s, b) + 8, 15);
                     },
                     "rans_size >= 16"});
    cases.push_back({"an item count one above the frame's items", 12, some, {},
                     [head](std::vector<uint8_t>& s, const StreamBuilder& b) {
                         uint8_t* h = head(s, b);
                         store_be32(h, load_be32(h) + 1);
                     },
                     "ptr_rans + 2 <= rans_end"});
    cases.push_back({"an item count one below the frame's items", 12, literals("only literals"), {},
                     [head](std::vector<uint8_t>& s, const StreamBuilder& b) {
                         uint8_t* h = head(s, b);
                         store_be32(h, load_be32(h) - 1);
                     },
                     "rans_state == RANS_MID && ptr_rans == rans_end at the frame's last item"});
    cases.push_back({"a frame larger than the header's frame buffer", 12,
                     literals(random_bytes(9000, 10)), {},
                     [](std::vector<uint8_t>& s, const StreamBuilder&) { s[3] = 12; },
                     "consumed_frame_size <= frame_read"});
    cases.push_back({"three bytes where the terminator should be", 12, {}, {},
                     [](std::vector<uint8_t>& s, const StreamBuilder&) { s.pop_back(); },
                     "consumed_frame_size <= frame_read"});
    cases.push_back({"a stream ending right after the header", 12, {}, {},
                     [](std::vector<uint8_t>& s, const StreamBuilder&) { s.resize(4); },
                     "consumed_frame_size <= frame_read"});
    return cases;
}

std::vector<uint8_t> guard_stream(const GuardCase& c) {
    // A frame of 64 KB holds every crafted part in one frame.
    StreamBuilder b(c.hist_bits, 16);
    b.Add(c.prefix);
    if (c.craft) c.craft(b);
    std::vector<uint8_t> s = b.Finish();
    if (c.patch) c.patch(s, b);
    return s;
}

TEST(decoder_damage, each_guard_stops_its_stream_with_its_message) {
    std::vector<GuardCase> cases = guard_cases();
    TempDir dir;
    std::vector<std::vector<std::string>> runs;
    for (size_t i = 0; i < cases.size(); i++) {
        std::string in = dir / ("in" + std::to_string(i));
        write_file(in, guard_stream(cases[i]));
        runs.push_back({"d", in, dir / ("out" + std::to_string(i))});
    }
    std::vector<RunResult> results = run_dova_parallel(runs, parallel_jobs());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(std::string(cases[i].name) + " (case " + std::to_string(i) + ")");
        const RunResult& r = results[i];
        EXPECT_FALSE(r.signaled);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(failure_line(r.out), std::string("Assert failed ") + cases[i].message) << r.out;
        EXPECT_EQ(r.out.find("Done"), std::string::npos);
    }
}

// The guards' streams, a few cuts and a few flips under valgrind: no path
// to a check reads memory that was never written (the frame buffer beyond
// the bytes read, the window before its first byte).
TEST(decoder_damage, damaged_streams_read_no_uninitialised_memory_under_valgrind) {
    if (std::system("valgrind --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no valgrind";
    if (dova_test::built_with_sanitizers()) GTEST_SKIP() << "valgrind cannot run a sanitized binary";
    const GoodStream& g = good_stream();
    std::vector<std::vector<uint8_t>> streams;
    const std::vector<GuardCase> cases = guard_cases();
    for (const GuardCase& c : cases) streams.push_back(guard_stream(c));
    Rng rng(99);
    for (int i = 0; i < 6; i++) {
        size_t cut = 4 + rng.Below(uint32_t(g.bytes.size() - 4));
        streams.emplace_back(g.bytes.begin(), g.bytes.begin() + long(cut));
        std::vector<uint8_t> flipped = g.bytes;
        flipped[4 + rng.Below(uint32_t(g.bytes.size() - 4))] ^= static_cast<uint8_t>(1 + rng.Below(255));
        streams.push_back(flipped);
    }
    TempDir dir;
    std::vector<std::vector<std::string>> runs;
    for (size_t i = 0; i < streams.size(); i++) {
        std::string in = dir / ("in" + std::to_string(i));
        write_file(in, streams[i]);
        runs.push_back({"t", in});
    }
    std::vector<RunResult> results =
        run_dova_parallel(runs, parallel_jobs(), 120, {"valgrind", "-q", "--error-exitcode=1"});
    for (size_t i = 0; i < results.size(); i++) {
        SCOPED_TRACE("stream " + std::to_string(i));
        EXPECT_FALSE(results[i].signaled);
        EXPECT_TRUE(results[i].status == 0 || results[i].status == 255)
            << "status " << results[i].status << " (1: valgrind found an error)\n" << results[i].out;
        if (i < cases.size()) {
            EXPECT_EQ(failure_line(results[i].out), std::string("Assert failed ") + cases[i].message);
        }
    }
}

// The positive twins of the distance guards: the largest distances that are
// legal are decoded.
TEST(decoder_damage, largest_legal_distances_pass_the_guards) {
    std::vector<uint8_t> head = random_bytes(5000, 8);
    std::vector<Command> cmds = literals(head) + std::vector<Command>{match(4095, 4), match(4095, 264)};
    std::vector<Command> exact = literals("abcdef") + std::vector<Command>{match(6, 2)};
    TempDir dir;
    for (const std::vector<Command>* c : {&cmds, &exact}) {
        StreamBuilder b(12, 16);
        b.Add(*c);
        write_file(dir / "in", b.Finish());
        RunResult r = run_dova({"t", "in"}, dir.path);
        std::vector<uint8_t> want = reference_decode(*c);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(printed_crc(r.out),
                  int64_t(dova::crc32_calc(want.data(), static_cast<long long>(want.size()), 0)));
    }
}

}  // namespace
}  // namespace dova_test
