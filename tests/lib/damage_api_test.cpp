// Damaged and foreign input through the public API, all inside this one
// process: each call returns its code and damage kind, prints nothing on
// descriptors 1 and 2, and leaves the library fit for the next call. Also
// dova_inspect on whole, plain and damaged streams.

#include <gtest/gtest.h>

#include <cstdlib>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dova.h"
#include "lib/lib_util.h"
#include "stream/compressor_util.h"
#include "stream/stream_builder.h"
#include "test_util.h"

namespace dova_test {
namespace {

// Picks the number of random flips in the bit-flip test, 600 in a sanitizer build and 3000
// otherwise.
constexpr bool SANITIZED = built_with_sanitizers();

// What one damaged stream gave.
struct Outcome {
    int code;
    // A DOVA_DAMAGE_ value, kept next to the code so that judge can hold the two against each
    // other.
    int damage;
    bool intact;  // DOVA_OK and the original bytes
    // Copied out of the result as a string, so it outlives the dova_result it came from.
    std::string message;
};

// The output is compared only when the call returned DOVA_OK. Whatever a failed call left in the
// buffer is ignored, and intact is then false.
Outcome decode_damaged(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& original) {
    std::vector<uint8_t> out;
    dova_result r;
    int code = decompress_vec(stream, out, r);
    return Outcome{code, r.damage, code == DOVA_OK && out == original, r.message};
}

// The damage kind must fit the code, and a failed check names itself.
std::string judge(const Outcome& o) {
    // Returns an empty string when code and damage kind agree, otherwise the fault in words. It
    // makes no test assertion itself, so it can run while output is being captured.
    switch (o.code) {
        case DOVA_OK:
            if (!o.intact) return "wrong data with DOVA_OK";
            if (o.damage != DOVA_DAMAGE_NONE) return "damage kind with DOVA_OK";
            return "";
        case DOVA_E_NOT_DOVA:
            if (o.damage != DOVA_DAMAGE_NOT_DOVA) return "NOT_DOVA without its damage kind";
            if (o.message.empty()) return "NOT_DOVA without the check's text";
            return "";
        case DOVA_E_DAMAGED:
            if (o.damage == DOVA_DAMAGE_CHECK && o.message.empty()) return "check without its text";
            // Leans on the numeric order of the damage kinds: those for DOVA_E_DAMAGED lie from
            // CHECK to ENDS_EARLY. A new kind outside that range would be reported as a fault here
            // until the bounds are moved.
            if (o.damage < DOVA_DAMAGE_CHECK || o.damage > DOVA_DAMAGE_ENDS_EARLY ||
                o.damage == DOVA_DAMAGE_NOT_DOVA)
                return "DAMAGED with damage kind " + std::to_string(o.damage);
            return "";
        default:
            // Codes other than these three count as a fault, since damaged bytes alone must not
            // lead to them.
            return "code " + std::to_string(o.code);
    }
}

// A good multi-frame stream with its trailer, the input it holds, and its
// frame layout.
struct Sample {
    std::vector<uint8_t> input;
    std::vector<uint8_t> packed;
    StreamLayout layout;
};

// Built on first use and then shared by the tests, which is why it is const: each test damages its
// own copy. The compressor's code is dropped here; the first test checks the layout instead.
const Sample& sample() {
    static const Sample s = [] {
        Sample m;
        m.input = mixed_data(70000, 1 << 15, 21);
        int code = 0;
        m.packed = compress_buf(m.input, 15, 1, 0, code);
        m.layout = read_layout(m.packed);
        return m;
    }();
    return s;
}

// A round trip that must still work after a failed call.
bool next_call_works() {
    // Uses other data and another window setting than the sample. It answers with a bool rather
    // than an assertion because the callers run it under capture, where gtest's failure text would
    // be mistaken for output of the library.
    const std::vector<uint8_t> input = text_like(20000, 99);
    int code = 0;
    std::vector<uint8_t> packed = compress_buf(input, 0, 1, 0, code);
    if (code != DOVA_OK) return false;
    std::vector<uint8_t> back = decompress_buf(packed, input.size(), 1, code);
    return code == DOVA_OK && back == input;
}

TEST(library_damage, sample_stream_has_several_frames) {
    const Sample& s = sample();
    ASSERT_EQ(s.layout.error, "");
    // Other tests index frame_offsets up to 2 and cut or zero at every frame, so a sample with
    // fewer frames would break them or leave them with little to try.
    EXPECT_GE(s.layout.frame_offsets.size(), 4u);
    EXPECT_TRUE(s.layout.has_trailer);
}

// Single-bit flips: every bit of the header, the frame heads, the
// terminator and the trailer, and a seeded sample of the rest. Each either
// fails with a fitting code or decodes to the original bytes: never wrong
// data with DOVA_OK.
TEST(library_damage, bit_flips_fail_or_decode_intact_and_print_nothing) {
    const Sample& s = sample();
    const size_t size = s.packed.size();
    std::vector<size_t> bits;
    // Queues all eight bits of each byte, lowest first: byte 4 gives bits 32 to 39. Bytes past the
    // end of the stream are skipped.
    auto add_bytes = [&](size_t from, size_t count) {
        for (size_t i = from; i < from + count && i < size; i++)
            for (size_t b = 0; b < 8; b++) bits.push_back(i * 8 + b);
    };
    // The stream header is 4 bytes, so this gives bits 0 to 31.
    add_bytes(0, 4);
    for (size_t at : s.layout.frame_offsets) add_bytes(at, 12);
    // The last 24 bytes are the 4-byte terminator and the 20-byte trailer.
    add_bytes(size - 24, 24);
    Rng rng(20240611);
    const size_t sampled = SANITIZED ? 600 : 3000;
    // May pick a bit twice or one already queued above. That only repeats a trial, as each flip is
    // undone before the next.
    for (size_t i = 0; i < sampled; i++) bits.push_back(rng.Next() % (size * 8));
    // Printed before the capture starts, because the captured output must be empty.
    std::printf("[ info     ] %zu flips (seed 20240611) over a %zu-byte stream\n", bits.size(), size);

    std::vector<std::string> faults;
    std::map<int, size_t> by_code;
    bool next_ok = true;
    // Faults are collected here and reported after the capture ends, since a gtest failure raised
    // inside would itself write to the captured output.
    Captured printed = capture_stdout_stderr([&] {
        std::vector<uint8_t> damaged = s.packed;
        for (size_t bit : bits) {
            // Bit 13, for example, is byte 1 with mask 0x20.
            damaged[bit / 8] ^= uint8_t(1u << (bit % 8));
            Outcome o = decode_damaged(damaged, s.input);
            // The same XOR restores the byte, so each decode sees exactly one flipped bit without
            // copying the whole stream each time.
            damaged[bit / 8] ^= uint8_t(1u << (bit % 8));
            by_code[o.code]++;
            std::string fault = judge(o);
            // Keeps the first 20 faults so that a broad failure stays readable; by_code still
            // counts every flip.
            if (!fault.empty() && faults.size() < 20)
                faults.push_back("bit " + std::to_string(bit) + ": " + fault);
        }
        // Inside the capture, so the good round trip after all the failed ones must be silent too.
        next_ok = next_call_works();
    });
    for (const std::string& f : faults) ADD_FAILURE() << f;
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    EXPECT_TRUE(next_ok);
    // Guards against a decoder that passes the checks above by seldom noticing anything: more than
    // half of the flips must be reported as damage.
    EXPECT_GT(by_code[DOVA_E_DAMAGED], bits.size() / 2);
    for (const auto& [code, count] : by_code)
        std::printf("[ info     ] %s: %zu\n", dova_error_string(code), count);
}

TEST(library_damage, truncations_zeroed_counts_and_trailer_damage) {
    const Sample& s = sample();
    const size_t size = s.packed.size();
    const size_t t = size - 20;  // the trailer's offset
    struct Expect {
        std::string name;
        std::vector<uint8_t> stream;
        int code;
        int damage;
    };
    std::vector<Expect> cases;
    auto cut = [&](size_t n) { return std::vector<uint8_t>(s.packed.begin(), s.packed.begin() + n); };
    // Fewer than 4 bytes cannot hold the header, so the input is not taken for a stream at all.
    for (size_t n = 0; n < 4; n++)
        cases.push_back({"cut to " + std::to_string(n), cut(n), DOVA_E_NOT_DOVA, DOVA_DAMAGE_NOT_DOVA});
    for (size_t at : s.layout.frame_offsets) {
        // Whole frames followed by nothing: without a terminator the stream is incomplete, even
        // though the cut falls on a frame boundary.
        cases.push_back({"cut at the frame at " + std::to_string(at), cut(at), DOVA_E_DAMAGED,
                         DOVA_DAMAGE_CHECK});
        // The offset of 100 is past the 12-byte frame head and relies on each packed frame, the
        // last included, being longer than that.
        cases.push_back({"cut inside the frame at " + std::to_string(at), cut(at + 100),
                         DOVA_E_DAMAGED, DOVA_DAMAGE_CHECK});
        std::vector<uint8_t> zeroed = s.packed;
        // A frame starts with its 4-byte count, and a zero count reads as the end of the stream.
        // What follows is more frame data and no trailer, hence ENDS_EARLY.
        std::memset(&zeroed[at], 0, 4);
        cases.push_back({"count zeroed at " + std::to_string(at), zeroed, DOVA_E_DAMAGED,
                         DOVA_DAMAGE_ENDS_EARLY});
    }
    // Leaves two of the terminator's four bytes.
    cases.push_back({"cut inside the terminator", cut(t - 2), DOVA_E_DAMAGED, DOVA_DAMAGE_CHECK});
    // Every cut inside the trailer, 1 to 19 of its bytes left, is a damaged
    // trailer (1 to 3 left: the start of the magic ends the input). With
    // none left the stream is a plain one, intact.
    for (size_t n = t + 1; n < size; n++)
        cases.push_back({"cut inside the trailer to " + std::to_string(n), cut(n), DOVA_E_DAMAGED,
                         DOVA_DAMAGE_TRAILER_CORRUPT});
    cases.push_back({"cut right after the terminator", cut(t), DOVA_OK, DOVA_DAMAGE_NONE});
    for (size_t i = t; i < t + 20; i++) {
        std::vector<uint8_t> flipped = s.packed;
        flipped[i] ^= 0x10;
        cases.push_back({"trailer byte " + std::to_string(i - t) + " changed", flipped,
                         DOVA_E_DAMAGED, DOVA_DAMAGE_TRAILER_CORRUPT});
    }
    // A trailer that is sound in itself but disagrees with the data.
    for (size_t field : {size_t(11), size_t(15)}) {
        std::vector<uint8_t> wrong = s.packed;
        // Offset 11 is the lowest byte of the big-endian stored size, so 70000 (0x11170) becomes
        // 70001. Offset 15 is the last byte of the stored CRC of the data.
        wrong[t + field] ^= 1;
        std::vector<uint8_t> head(wrong.begin() + t, wrong.begin() + t + 16);
        // The trailer's own CRC covers its first 16 bytes and must be renewed; otherwise the
        // decoder would report TRAILER_CORRUPT and never reach the comparison with the data.
        store_be32(&wrong[t + 16], crc_bitwise(head));
        cases.push_back({field == 11 ? "stored size off by one" : "stored CRC changed", wrong,
                         DOVA_E_DAMAGED, DOVA_DAMAGE_MISMATCH});
    }

    std::vector<Outcome> got;
    bool next_ok = true;
    Captured printed = capture_stdout_stderr([&] {
        // Adds one outcome per case in the same order, so got[i] belongs to cases[i] below.
        for (const Expect& c : cases) got.push_back(decode_damaged(c.stream, s.input));
        next_ok = next_call_works();
    });
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(got[i].code, cases[i].code) << cases[i].name << ": " << got[i].message;
        EXPECT_EQ(got[i].damage, cases[i].damage) << cases[i].name;
        EXPECT_EQ(judge(got[i]), "") << cases[i].name;
    }
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    EXPECT_TRUE(next_ok);

    // The mismatch reports what the trailer holds.
    std::vector<uint8_t> out;
    dova_result r;
    // Must stay the case pushed last, the one with the changed CRC: its stored size is still
    // right, and only the stored CRC differs from the one computed over the decoded data.
    const Expect& mismatch = cases.back();
    EXPECT_EQ(decompress_vec(mismatch.stream, out, r), DOVA_E_DAMAGED);
    EXPECT_EQ(r.stored_size, s.input.size());
    EXPECT_NE(r.stored_crc32, crc_bitwise(s.input));
    EXPECT_EQ(r.crc32, crc_bitwise(s.input));
}

bool have_tool(const char* name) {
    // The shell exits with 0 when it finds the name. Both of its outputs are discarded to keep the
    // test log clear.
    return std::system((std::string("command -v ") + name + " > /dev/null 2>&1").c_str()) == 0;
}

TEST(library_damage, foreign_and_random_input) {
    struct Foreign {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Foreign> inputs;
    const std::vector<uint8_t> text = text_like(50000, 17);
    TempDir dir;
    write_file(dir / "text", text);
    for (const char* tool : {"gzip", "xz"}) {
        if (!have_tool(tool)) {
            std::printf("[ info     ] no %s here: its output is not tried\n", tool);
            continue;
        }
        RunResult made = run_shell(std::string(tool) + " -c text > packed", dir.path);
        ASSERT_EQ(made.status, 0) << tool;
        inputs.push_back({tool, read_file(dir / "packed")});
        ASSERT_GT(inputs.back().bytes.size(), 20u) << tool;
    }
    // Fixed seeds make failures repeatable; the lengths run from 97 to 3880 bytes.
    for (uint64_t seed = 1; seed <= 40; seed++)
        inputs.push_back({"random " + std::to_string(seed), random_bytes(seed * 97, seed)});
    // A sound header (window 2^16, frames of 2^14) over random bytes.
    for (uint64_t seed = 1; seed <= 40; seed++) {
        std::vector<uint8_t> b = random_bytes(2000 + seed, seed + 500);
        b[0] = 0, b[1] = 16, b[2] = 0, b[3] = 14;
        inputs.push_back({"header and random " + std::to_string(seed), b});
    }
    inputs.push_back({"text", text});

    std::vector<Outcome> got;
    std::vector<Outcome> inspected;
    bool next_ok = true;
    Captured printed = capture_stdout_stderr([&] {
        for (const Foreign& f : inputs) {
            // There is no original to compare with, so an empty one is passed. DOVA_OK is refused
            // below in any case.
            got.push_back(decode_damaged(f.bytes, {}));
            VecSource src(f.bytes);
            dova_result r = fresh_result();
            int code = dova_inspect(nullptr, &VecSource::Read, &src, &r);
            // Inspecting yields no data, so intact is simply false. These outcomes are therefore
            // checked by code alone and not given to judge.
            inspected.push_back(Outcome{code, r.damage, false, r.message});
        }
        next_ok = next_call_works();
    });
    for (size_t i = 0; i < inputs.size(); i++) {
        EXPECT_TRUE(got[i].code == DOVA_E_NOT_DOVA || got[i].code == DOVA_E_DAMAGED)
            << inputs[i].name << ": code " << got[i].code;
        EXPECT_EQ(judge(got[i]), "") << inputs[i].name;
        EXPECT_TRUE(inspected[i].code == DOVA_E_NOT_DOVA || inspected[i].code == DOVA_E_DAMAGED)
            << inputs[i].name << ": inspect code " << inspected[i].code;
        if (inputs[i].name == "gzip" || inputs[i].name == "xz") {
            EXPECT_EQ(got[i].code, DOVA_E_NOT_DOVA) << inputs[i].name;
        }
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. With a sound header the failure must come from what follows it, which rules out
        // NOT_DOVA.
        if (inputs[i].name.rfind("header", 0) == 0) {
            EXPECT_EQ(got[i].code, DOVA_E_DAMAGED) << inputs[i].name;
        }
    }
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    EXPECT_TRUE(next_ok);
}

// No single changed trailer byte turns the check off, whether the data is
// also damaged or not: a trailer with three of its four magic bytes, or
// with its own CRC holding, is one, and it must be sound.
TEST(library_damage, every_changed_trailer_byte_is_damage_with_or_without_a_data_flip) {
    const Sample& s = sample();
    const size_t t = s.packed.size() - 20;
    // A bit in the first frame's raw-bit area, which decodes to other data.
    const size_t data_byte = s.layout.frame_offsets[0] + 12 + 40;
    std::vector<std::string> faults;
    Captured printed = capture_stdout_stderr([&] {
        for (bool data_flip : {false, true}) {
            for (size_t i = 0; i < 20; i++) {
                // Lowest bit, highest bit and all bits. None is zero, so the byte really changes
                // in each of the 120 trials.
                for (uint8_t change : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
                    std::vector<uint8_t> damaged = s.packed;
                    damaged[t + i] ^= change;
                    if (data_flip) damaged[data_byte] ^= 0x04;
                    Outcome o = decode_damaged(damaged, s.input);
                    const std::string name = "byte " + std::to_string(i) + " ^ " +
                                             std::to_string(change) +
                                             (data_flip ? " with a data flip" : "");
                    // With the data damaged as well, either fault may be the one reported, so only
                    // the code is fixed. The exact kind is demanded when the trailer alone was
                    // changed.
                    if (o.code != DOVA_E_DAMAGED) faults.push_back(name + ": code " + std::to_string(o.code));
                    else if (!data_flip && o.damage != DOVA_DAMAGE_TRAILER_CORRUPT)
                        faults.push_back(name + ": damage " + std::to_string(o.damage));
                    std::string fault = judge(o);
                    if (!fault.empty()) faults.push_back(name + ": " + fault);
                }
            }
        }
    });
    for (const std::string& f : faults) ADD_FAILURE() << f;
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
}

TEST(library_inspect, whole_plain_and_damaged_streams) {
    const Sample& s = sample();
    auto inspect = [](const std::vector<uint8_t>& stream, dova_result& r) {
        // Each call gets a new source and a fresh result, so nothing carries over from the
        // previous inspection.
        VecSource src(stream);
        r = fresh_result();
        return dova_inspect(nullptr, &VecSource::Read, &src, &r);
    };
    dova_result r;
    ASSERT_EQ(inspect(s.packed, r), DOVA_OK);
    EXPECT_EQ(r.hist_bits, s.layout.hist_bits);
    EXPECT_EQ(r.frame_bits, s.layout.frame_bits);
    EXPECT_EQ(r.frames, s.layout.frame_offsets.size());
    EXPECT_EQ(r.stream_size, s.packed.size());
    EXPECT_EQ(r.trailer, DOVA_TRAILER_VERIFIED);
    EXPECT_EQ(r.stored_size, s.input.size());
    EXPECT_EQ(r.stored_crc32, crc_bitwise(s.input));
    EXPECT_EQ(r.damage, DOVA_DAMAGE_NONE);
    // Nothing was decoded.
    EXPECT_EQ(r.bytes_out, 0u);

    // Drops the 20-byte trailer but keeps the terminator, which leaves a complete plain stream.
    const std::vector<uint8_t> plain(s.packed.begin(), s.packed.end() - 20);
    ASSERT_EQ(inspect(plain, r), DOVA_OK);
    EXPECT_EQ(r.trailer, DOVA_TRAILER_NONE);
    EXPECT_EQ(r.frames, s.layout.frame_offsets.size());
    EXPECT_EQ(r.stream_size, plain.size());

    // After a trailer nothing is read, or with joined streams 4 bytes: the
    // count is known only when the input ended within them.
    auto inspect_joined = [](const std::vector<uint8_t>& stream, dova_result& r) {
        VecSource src(stream);
        r = fresh_result();
        dova_params p = fresh_params(0, 1, DOVA_FLAG_JOINED);
        return dova_inspect(&p, &VecSource::Read, &src, &r);
    };
    std::vector<uint8_t> with_tail = s.packed;
    // Seven bytes are more than the 4 that a joined read looks at, so the end stays unseen and the
    // count is ULLONG_MAX in both modes.
    with_tail.insert(with_tail.end(), 7, 'x');
    ASSERT_EQ(inspect(with_tail, r), DOVA_OK);
    EXPECT_EQ(r.bytes_after, ULLONG_MAX);
    EXPECT_EQ(r.stream_size, s.packed.size());
    ASSERT_EQ(inspect_joined(with_tail, r), DOVA_OK);
    EXPECT_EQ(r.bytes_after, ULLONG_MAX);
    EXPECT_EQ(r.stream_size, s.packed.size());
    // With 3 bytes left the input ends within those 4. The count is then known, and stream_size
    // takes in the tail.
    with_tail.resize(s.packed.size() + 3);
    ASSERT_EQ(inspect_joined(with_tail, r), DOVA_OK);
    EXPECT_EQ(r.bytes_after, 3u);
    EXPECT_EQ(r.stream_size, with_tail.size());
    ASSERT_EQ(inspect_joined(s.packed, r), DOVA_OK);
    EXPECT_EQ(r.bytes_after, 0u);

    int code = 0;
    const std::vector<uint8_t> empty = compress_buf({}, 0, 1, 0, code);
    ASSERT_EQ(inspect(empty, r), DOVA_OK);
    EXPECT_EQ(r.frames, 0u);
    EXPECT_EQ(r.stored_size, 0u);
    // A 4-byte header, a 4-byte terminator and a 20-byte trailer, with no frame between.
    EXPECT_EQ(r.stream_size, 28u);

    // A trailer sound in itself that the data contradicts: only decoding
    // can tell, so inspect takes it as it stands.
    std::vector<uint8_t> wrong = s.packed;
    const size_t t = wrong.size() - 20;
    wrong[t + 11] ^= 1;
    std::vector<uint8_t> head(wrong.begin() + t, wrong.begin() + t + 16);
    store_be32(&wrong[t + 16], crc_bitwise(head));
    ASSERT_EQ(inspect(wrong, r), DOVA_OK);
    // VERIFIED speaks for the trailer's own CRC only, not for the data it describes.
    EXPECT_EQ(r.trailer, DOVA_TRAILER_VERIFIED);
    EXPECT_EQ(r.stored_size, s.input.size() ^ 1);
    std::vector<uint8_t> out;
    EXPECT_EQ(decompress_vec(wrong, out, r), DOVA_E_DAMAGED);
    EXPECT_EQ(r.damage, DOVA_DAMAGE_MISMATCH);

    struct DamageCase {
        const char* name;
        std::vector<uint8_t> stream;
        int code;
        int damage;
    };
    std::vector<DamageCase> cases;
    cases.push_back({"empty input", {}, DOVA_E_NOT_DOVA, DOVA_DAMAGE_NOT_DOVA});
    std::vector<uint8_t> bad_header = s.packed;
    // Byte 1 holds the window's exponent, so the header itself is refused before any frame is
    // looked at.
    bad_header[1] = 29;
    cases.push_back({"window 2^29", bad_header, DOVA_E_NOT_DOVA, DOVA_DAMAGE_NOT_DOVA});
    cases.push_back({"cut inside a frame",
                     std::vector<uint8_t>(s.packed.begin(), s.packed.begin() + s.layout.frame_offsets[1] + 50),
                     DOVA_E_DAMAGED, DOVA_DAMAGE_CHECK});
    std::vector<uint8_t> zeroed = s.packed;
    // Two whole frames stay in front of the zeroed count, so the early end comes in the middle of
    // the stream.
    std::memset(&zeroed[s.layout.frame_offsets[2]], 0, 4);
    cases.push_back({"count zeroed", zeroed, DOVA_E_DAMAGED, DOVA_DAMAGE_ENDS_EARLY});
    std::vector<uint8_t> bad_trailer = s.packed;
    // The last byte belongs to the trailer's own CRC; size and data CRC are left as they were.
    bad_trailer[s.packed.size() - 1] ^= 1;
    cases.push_back({"trailer CRC", bad_trailer, DOVA_E_DAMAGED, DOVA_DAMAGE_TRAILER_CORRUPT});
    for (const DamageCase& c : cases) {
        EXPECT_EQ(inspect(c.stream, r), c.code) << c.name;
        EXPECT_EQ(r.damage, c.damage) << c.name;
        // A text is demanded only for the kinds that come from a failed check, the same rule that
        // judge applies to decoding.
        if (c.damage == DOVA_DAMAGE_CHECK || c.damage == DOVA_DAMAGE_NOT_DOVA) {
            EXPECT_NE(r.message[0], '\0') << c.name;
        }
    }
}

}  // namespace
}  // namespace dova_test
