// The decoding frame on untrusted bytes: every truncation of valid frames,
// random byte strings and mutated frames. Each input is decoded in its own
// forked child, the way the decompressor would read it (items until the
// count runs out, tables adapting), from a buffer that ends exactly where
// the allocation ends, so a one-byte overread is outside the heap block.
// A child must either finish (status 0) or stop with one of the frame's
// own messages (status 255); a signal, a sanitizer report or any other
// status is a failure.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "entropy/decode_frame.h"
#include "entropy/frame_test_util.h"
#include "test_util.h"

namespace dova {
namespace {

using dova_test::ChildOutcome;
using dova_test::Item;
using dova_test::ItemKind;
using dova_test::TailBuffer;

const std::set<std::string> DECODE_MESSAGES = {
    "Assert failed consumed_frame_size <= frame_read\n",
    "Assert failed rans_offset >= 16\n",
    "Assert failed rans_size >= 16\n",
    "Assert failed ptr_rans + 2 <= rans_end\n",
    "Assert failed num_syms > 0\n",
    "Assert failed rans_state == RANS_MID && ptr_rans == rans_end at the frame's last item\n",
    "Assert failed ptr_bits < end\n",
    "Assert failed nb <= word_bits\n",
};

// Child exit statuses that mark a wrong result rather than a rejection.
constexpr int WRONG_VALUE = 2;
constexpr int TOO_MANY_ITEMS = 3;

// A bound far above what any input here can reach: every read either
// consumes input or shrinks a lane's state, so the count of items a frame
// can yield is finite even when its header claims 2^32 - 1.
constexpr uint64_t ITEM_LIMIT = 50'000'000;

struct DecodeCase {
    std::vector<uint8_t> bytes;
    const std::vector<Item>* script;  // the reads to request, repeated if the count is larger
    bool exact;                       // the values must equal the script's
};

// Runs in the child: reads items until the frame's count is exhausted.
void decode_untrusted(const DecodeCase& c) {
    TailBuffer buf(c.bytes);
    DecodeFrame f;
    if (f.Init(buf.begin(), buf.end()) == FRAME_END_MARKER) return;
    dova_test::CdfSet set;
    set.Init();
    const std::vector<Item>& script = *c.script;
    for (uint64_t k = 0; f.num_syms != 0; k++) {
        if (k >= ITEM_LIMIT) _exit(TOO_MANY_ITEMS);
        Item item = script[k % script.size()];
        uint32_t value = 0;
        if (item.kind == ItemKind::bits) {
            value = f.ReadBits(item.nb);
        } else {
            dova_test::with_cdf(set, item, [&](auto& cdf) {
                value = static_cast<uint32_t>(f.ReadCDF(cdf));
                cdf_update(cdf, static_cast<int32_t>(value));
            });
        }
        if (c.exact && (k >= script.size() || value != item.value)) _exit(WRONG_VALUE);
    }
}

std::vector<ChildOutcome> decode_all(const std::vector<DecodeCase>& cases) {
    return dova_test::run_in_children(cases.size(), [&](size_t i) { decode_untrusted(cases[i]); });
}

// Every outcome is a clean finish or one of the frame's messages; returns
// how many ended with each message ("" for a finish).
std::map<std::string, size_t> expect_clean(const std::vector<ChildOutcome>& outcomes, const char* what) {
    std::map<std::string, size_t> tally;
    size_t reported = 0;
    for (size_t i = 0; i < outcomes.size(); i++) {
        const ChildOutcome& o = outcomes[i];
        bool ok = o.signal == 0 &&
                  ((o.exit_status == 0 && o.out.empty()) ||
                   (o.exit_status == 255 && DECODE_MESSAGES.count(o.out) == 1));
        if (!ok && reported++ < 10)
            ADD_FAILURE() << what << " case " << i << ": status " << o.exit_status << ", signal "
                          << o.signal << ", output \"" << o.out << "\"";
        tally[o.exit_status == 0 ? "" : o.out]++;
    }
    return tally;
}

void print_tally(const char* what, const std::map<std::string, size_t>& tally) {
    std::printf("%s:\n", what);
    for (const auto& [message, n] : tally)
        std::printf("  %6zu %s\n", n, message.empty() ? "decoded" : message.substr(0, message.size() - 1).c_str());
}

struct ValidFrame {
    std::vector<Item> items;
    std::vector<uint8_t> bytes;
};

std::vector<ValidFrame> valid_frames() {
    struct Recipe {
        uint64_t seed;
        uint32_t bits_percent;
        size_t items;
    };
    constexpr Recipe RECIPES[] = {
        {101, 30, 12}, {102, 30, 60}, {103, 0, 250}, {104, 100, 90}, {105, 25, 1200}, {106, 50, 400},
    };
    std::vector<ValidFrame> frames;
    frames.push_back({{{ItemKind::cdf2, 0, 1, 0}, {ItemKind::bits, 0, 5, 3}}, {}});
    for (const Recipe& r : RECIPES) {
        dova_test::ItemSource source(r.seed, r.bits_percent);
        ValidFrame v;
        for (size_t i = 0; i < r.items; i++) v.items.push_back(source.Next());
        frames.push_back(v);
    }
    for (ValidFrame& v : frames) v.bytes = dova_test::encode_frame(v.items);
    return frames;
}

TEST(decode_frame_hostile, every_truncation_is_refused_and_the_whole_frame_decodes) {
    const std::vector<ValidFrame> frames = valid_frames();
    std::vector<DecodeCase> cases;
    for (const ValidFrame& v : frames) {
        for (size_t len = 0; len <= v.bytes.size(); len++) {
            std::vector<uint8_t> cut(v.bytes.begin(), v.bytes.begin() + long(len));
            cases.push_back({cut, &v.items, len == v.bytes.size()});
        }
    }
    const std::vector<ChildOutcome> outcomes = decode_all(cases);
    for (size_t i = 0; i < cases.size(); i++) {
        const ChildOutcome& o = outcomes[i];
        SCOPED_TRACE("truncated to " + std::to_string(cases[i].bytes.size()) + " bytes");
        ASSERT_EQ(o.signal, 0);
        if (cases[i].exact) {
            ASSERT_EQ(o.exit_status, 0) << o.out;
        } else {
            ASSERT_EQ(o.exit_status, 255);
            ASSERT_EQ(o.out, "Assert failed consumed_frame_size <= frame_read\n");
        }
    }
    std::printf("truncations: %zu cases\n", cases.size());
}

TEST(decode_frame_hostile, random_bytes_are_refused_or_decoded_within_the_buffer) {
    constexpr size_t CASES = 3000;
    std::vector<std::vector<Item>> scripts;
    for (uint64_t s = 0; s < 16; s++) {
        dova_test::ItemSource source(500 + s, uint32_t(s * 6));
        scripts.emplace_back();
        for (int i = 0; i < 64; i++) scripts.back().push_back(source.Next());
    }
    std::vector<DecodeCase> cases;
    for (uint64_t seed = 1; seed <= CASES; seed++) {
        dova_test::Rng rng(seed);
        size_t len = rng.Below(seed % 10 == 0 ? 2000 : 200);
        std::vector<uint8_t> bytes = dova_test::random_bytes(len, seed);
        // Most cases get a header that passes Init, so the reads are tested.
        if (len >= 32 && rng.Below(4) != 0) {
            uint32_t count = rng.Below(8) == 0 ? 0xFFFFFFFFu : 1 + rng.Below(400);
            uint32_t offset = 12 + rng.Below(uint32_t(len) - 28 + 1);
            uint32_t size = uint32_t(len) - offset - (rng.Below(4) == 0 ? rng.Below(3) : 0);
            for (int b = 0; b < 4; b++) {
                bytes[size_t(b)] = uint8_t(count >> (24 - 8 * b));
                bytes[size_t(4 + b)] = uint8_t(offset >> (24 - 8 * b));
                bytes[size_t(8 + b)] = uint8_t(size >> (24 - 8 * b));
            }
        }
        cases.push_back({bytes, &scripts[seed % scripts.size()], false});
    }
    std::map<std::string, size_t> tally = expect_clean(decode_all(cases), "random bytes");
    print_tally("random byte strings", tally);
}

TEST(decode_frame_hostile, mutated_frames_are_refused_or_decoded_within_the_buffer) {
    const std::vector<ValidFrame> frames = valid_frames();
    constexpr size_t CASES = 2500;
    std::vector<DecodeCase> cases;
    for (uint64_t seed = 1; seed <= CASES; seed++) {
        dova_test::Rng rng(seed * 31);
        const ValidFrame& v = frames[1 + seed % (frames.size() - 1)];
        std::vector<uint8_t> bytes = v.bytes;
        uint32_t kind = rng.Below(4);
        if (kind == 0) {
            // A header field moved by a little.
            size_t field = 4 * rng.Below(3);
            uint32_t value = uint32_t(bytes[field]) << 24 | uint32_t(bytes[field + 1]) << 16 |
                             uint32_t(bytes[field + 2]) << 8 | bytes[field + 3];
            value += rng.Below(2) ? 1 + rng.Below(3) : 0u - (1 + rng.Below(3));
            for (int b = 0; b < 4; b++) bytes[field + size_t(b)] = uint8_t(value >> (24 - 8 * b));
        } else {
            // One to three bytes changed anywhere; a bit flip or a new value.
            uint32_t edits = 1 + rng.Below(3);
            for (uint32_t e = 0; e < edits; e++) {
                size_t at = rng.Below(uint32_t(bytes.size()));
                if (kind == 1)
                    bytes[at] ^= uint8_t(1u << rng.Below(8));
                else
                    bytes[at] = uint8_t(rng.Next());
            }
        }
        // Some copies also lose or gain a few bytes at the end.
        if (rng.Below(8) == 0) bytes.resize(bytes.size() - rng.Below(4));
        if (rng.Below(8) == 0) bytes.resize(bytes.size() + rng.Below(4), uint8_t(rng.Next()));
        cases.push_back({bytes, &v.items, false});
    }
    std::map<std::string, size_t> tally = expect_clean(decode_all(cases), "mutated frames");
    print_tally("mutated frames", tally);
    // The damage reaches the checks inside the frame, not only the header.
    EXPECT_GT(tally["Assert failed rans_state == RANS_MID && ptr_rans == rans_end at the frame's last item\n"], 0u);
    EXPECT_GT(tally["Assert failed ptr_rans + 2 <= rans_end\n"], 0u);
}

}  // namespace
}  // namespace dova
