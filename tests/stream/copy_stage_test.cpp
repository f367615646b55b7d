// The copy stage against a byte-at-a-time model of the window: random
// literal runs and matches, with distances drawn so that sources lie in the
// staged bytes, in the ring, across the two, at distances below one copy
// piece, and across the ring's end. Every byte written out must be the
// model's, and so must the checksum.
//
// Below them, tests that steer sources across the ring's wrap index and
// pin the size of every write the sink sees.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <string>
#include <random>
#include <vector>

#include "match/match_table.h"
#include "stream/decode_stage.h"
#include "stream/stream_builder.h"
#include "support/crc32.h"
#include "test_util.h"

namespace dova_test {
namespace {

int collect(void* ctx, const void* buf, size_t n) {
    auto* out = static_cast<std::vector<uint8_t>*>(ctx);
    const auto* p = static_cast<const uint8_t*>(buf);
    out->insert(out->end(), p, p + n);
    return 0;
}

struct CopyCase {
    const char* name;
    uint32_t hist_bits;
    uint32_t max_short;  // distances up to this many bytes are drawn often
    uint32_t max_lits;   // longest literal run drawn
};

class CopyStageTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyStageTest, MatchesByteModel) {
    const CopyCase& c = GetParam();
    const uint32_t window = 1u << c.hist_bits;
    std::mt19937 rng(c.hist_bits * 7919u + c.max_short);
    std::vector<uint8_t> ring(dova::decode_ring_size(window), 0xA5);
    std::vector<dova::DecodeOp> ops(dova::DECODE_CHUNK_OPS);
    std::vector<uint8_t> lits(dova::DECODE_CHUNK_LITERALS + dova::DECODE_LITERALS_SLACK);
    std::vector<uint8_t> written;
    dova::StreamSink sink;
    sink.fn = collect;
    sink.ctx = &written;

    dova::CopyStage copy;
    copy.Init(ring.data(), window, &sink);

    std::vector<uint8_t> model;  // every byte decoded, in order
    for (int chunk_no = 0; chunk_no < 60; chunk_no++) {
        dova::DecodeChunk chunk;
        chunk.ops = ops.data();
        chunk.lits = lits.data();
        uint32_t num_lits = 0;
        while (chunk.num_ops < 600 && num_lits + c.max_lits <= dova::DECODE_CHUNK_LITERALS) {
            const uint32_t n = rng() % 3 == 0 ? 0 : 1 + rng() % c.max_lits;
            for (uint32_t k = 0; k < n; k++) {
                // Few distinct values, so that a byte taken from the wrong
                // place shows.
                uint8_t b = static_cast<uint8_t>(rng() % 7 + 'a');
                lits[num_lits++] = b;
                model.push_back(b);
            }
            const uint32_t pos = static_cast<uint32_t>(model.size());
            const uint32_t most = std::min(pos, window - 1);
            uint32_t delta = 0;
            uint32_t len = 0;
            if (most != 0) {
                switch (rng() % 4) {
                    case 0: delta = 1 + rng() % std::min(most, c.max_short); break;
                    case 1: delta = most - rng() % std::min(most, 300u); break;
                    default: delta = 1 + rng() % most; break;
                }
                len = 2 + rng() % 263;
                for (uint32_t k = 0; k < len; k++) model.push_back(model[model.size() - delta]);
            }
            chunk.ops[chunk.num_ops++] = dova::DecodeOp{delta, static_cast<uint16_t>(len),
                                                        static_cast<uint16_t>(n)};
        }
        ASSERT_TRUE(copy.Apply(chunk));
    }
    ASSERT_TRUE(copy.Flush());
    ASSERT_EQ(written.size(), model.size());
    EXPECT_TRUE(written == model) << c.name;
    EXPECT_EQ(copy.crc, dova::crc32_calc(model.data(), model.size(), 0)) << c.name;
}

const CopyCase COPY_CASES[] = {
    // The ring wraps many times; sources cross the ring's end.
    {"small_window", 10, 20, 12},
    // The smallest window a stream has, below the most bytes staged.
    {"least_window", 12, 64, 30},
    // Distances below one piece and within the staged bytes.
    {"short_distances", 16, 16, 20},
    // Long literal runs, cut at the write threshold.
    {"long_runs", 16, 4000, 3000},
    // Sources often straddle the staged bytes and the ring.
    {"straddle", 13, 5000, 40},
};

INSTANTIATE_TEST_SUITE_P(Cases, CopyStageTest, ::testing::ValuesIn(COPY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Each write the sink sees: its bytes and its size.
struct Writes {
    std::vector<uint8_t> bytes;
    std::vector<size_t> sizes;
};

int collect_writes(void* ctx, const void* buf, size_t n) {
    auto* w = static_cast<Writes*>(ctx);
    const auto* p = static_cast<const uint8_t*>(buf);
    w->bytes.insert(w->bytes.end(), p, p + n);
    w->sizes.push_back(n);
    return 0;
}

// The copy stage fed one op per chunk, so that a test reads the ring index
// before each op and picks the next op's distance from it, against a byte
// model of the output and of the write points: at the start of each
// command (each literal, each match) with 4096 or more bytes staged, those
// bytes are one write.
struct OpByOp {
    uint32_t window;
    std::vector<uint8_t> ring;
    std::vector<dova::DecodeOp> ops = std::vector<dova::DecodeOp>(dova::DECODE_CHUNK_OPS);
    std::vector<uint8_t> lits =
        std::vector<uint8_t>(dova::DECODE_CHUNK_LITERALS + dova::DECODE_LITERALS_SLACK);
    Writes writes;
    dova::StreamSink sink;
    dova::CopyStage copy;
    std::vector<uint8_t> model;
    std::vector<size_t> want_sizes;
    size_t model_staged = 0;

    explicit OpByOp(uint32_t hist_bits)
        : window(1u << hist_bits), ring(dova::decode_ring_size(window), 0xA5) {
        sink.fn = collect_writes;
        sink.ctx = &writes;
        copy.Init(ring.data(), window, &sink);
    }

    void CommandStarts() {
        if (model_staged >= dova::DECODE_STAGING_FLUSH) {
            want_sizes.push_back(model_staged);
            model_staged = 0;
        }
    }

    // The ring index a match with no literals before it starts at: past
    // the write (and the wrap) due at its start.
    uint32_t MatchIdx() const {
        const bool due = copy.staged >= dova::DECODE_STAGING_FLUSH;
        return due && copy.idx >= copy.wrap ? copy.idx - copy.wrap : copy.idx;
    }

    // n literal bytes from `rng` (few distinct values, so that a byte taken
    // from the wrong place shows), then a match (len 0: none).
    void Op(std::mt19937& rng, uint32_t n, uint32_t delta, uint32_t len) {
        ASSERT_LE(n, dova::DECODE_CHUNK_LITERALS);
        for (uint32_t k = 0; k < n; k++) {
            lits[k] = static_cast<uint8_t>(rng() % 7 + 'a');
            CommandStarts();
            model.push_back(lits[k]);
            model_staged++;
        }
        if (len != 0) {
            ASSERT_TRUE(delta != 0 && delta < window && delta <= model.size());
            CommandStarts();
            for (uint32_t k = 0; k < len; k++) model.push_back(model[model.size() - delta]);
            model_staged += len;
        }
        dova::DecodeChunk chunk;
        chunk.ops = ops.data();
        chunk.lits = lits.data();
        chunk.ops[0] = dova::DecodeOp{delta, static_cast<uint16_t>(len), static_cast<uint16_t>(n)};
        chunk.num_ops = 1;
        ASSERT_TRUE(copy.Apply(chunk));
    }

    void Finish() {
        if (model_staged != 0) want_sizes.push_back(model_staged);
        ASSERT_TRUE(copy.Flush());
        EXPECT_EQ(writes.sizes, want_sizes);
        ASSERT_EQ(writes.bytes.size(), model.size());
        EXPECT_TRUE(writes.bytes == model);
        EXPECT_EQ(copy.bytes_out, model.size());
        EXPECT_EQ(copy.crc, dova::crc32_calc(model.data(), model.size(), 0));
    }
};

// Sources that run across the ring's wrap index, where a match's first
// bytes are at the end of the ring and the rest at its front: matches at
// distance 1, at 2..15 (pattern copies shorter than one piece) and at 16
// or more, steered there from the ring index; long literal runs cut at the
// write threshold across the wrap; distances up to window - 1 and lengths
// up to 264. The output, the checksum and every write's size must be the
// model's.
TEST(CopyStageWrap, SourcesAcrossTheWrapIndex) {
    for (uint32_t hist_bits : {12u, 14u}) {
        SCOPED_TRACE("hist_bits " + std::to_string(hist_bits));
        OpByOp t(hist_bits);
        std::mt19937 rng(hist_bits);
        const uint32_t wrap = t.copy.wrap;
        // Crossing sources by distance class: 1, 2..15, 16 and more.
        uint32_t crossed[3] = {0, 0, 0};
        uint32_t near_window = 0;
        uint32_t target = 0;  // the ring index a wrap is steered to
        while (t.model.size() < 3000000) {
            const uint32_t pos = static_cast<uint32_t>(t.model.size());
            const uint32_t idx = t.MatchIdx();
            const uint32_t most = std::min(pos, t.window - 1);
            const bool pending = t.copy.staged < dova::DECODE_STAGING_FLUSH;
            // Land the next write point at wrap + target when it is within
            // reach: literals up to 4095 staged, then a match that ends
            // there, so the wrap leaves the index at `target` (below 16).
            const uint32_t goal = wrap + target;
            const uint32_t staged_at_goal = t.copy.staged + (goal - t.copy.idx);
            if (pending && t.copy.idx < goal && staged_at_goal > dova::DECODE_STAGING_FLUSH &&
                staged_at_goal <= dova::DECODE_STAGING_FLUSH - 1 + 264 && most >= 300) {
                const uint32_t len = staged_at_goal - (dova::DECODE_STAGING_FLUSH - 1);
                const uint32_t n = goal - t.copy.idx - len;
                t.Op(rng, n, 1 + rng() % std::min(most, 300u), len);
                ASSERT_EQ(t.MatchIdx(), target);
                // Now a match whose source starts delta - target bytes
                // before the wrap index and runs on past it.
                const uint32_t delta = target == 0 && rng() % 2 == 0 ? 1
                                       : target < 15               ? target + 1 + rng() % (15 - target)
                                                                   : 16 + rng() % 200;
                const uint32_t mlen = std::max<uint32_t>(delta - target + 1 + rng() % 100, 3);
                t.Op(rng, 0, delta, std::min(mlen, 264u));
                crossed[delta == 1 ? 0 : delta < 16 ? 1 : 2]++;
                target = rng() % 3 == 0 ? 0 : rng() % 16;
                continue;
            }
            const uint32_t len = 2 + rng() % 263;
            if (most < 2) {
                t.Op(rng, 1 + rng() % 10, 0, 0);
                continue;
            }
            switch (rng() % 6) {
                case 0:
                    // A long literal run, cut at the threshold.
                    t.Op(rng, 1 + rng() % 8000, 0, 0);
                    break;
                case 1:
                    // Near the window.
                    if (most == t.window - 1) near_window++;
                    t.Op(rng, rng() % 4, most - rng() % std::min(most, 40u), len);
                    break;
                case 2:
                    if (idx < most && most - idx > 1) {
                        // Across the wrap, from wherever the index is.
                        const uint32_t delta = idx + 1 + rng() % std::min(len - 1, most - idx);
                        t.Op(rng, 0, delta, len);
                        if (delta > idx && delta - idx < len) crossed[delta < 16 ? 1 : 2]++;
                        break;
                    }
                    [[fallthrough]];
                default:
                    t.Op(rng, rng() % 12, 1 + rng() % most, len);
                    break;
            }
            if (::testing::Test::HasFatalFailure()) return;
        }
        t.Finish();
        EXPECT_GT(crossed[0], 0u);
        EXPECT_GT(crossed[1], 0u);
        EXPECT_GT(crossed[2], 0u);
        EXPECT_GT(near_window, 0u);
        EXPECT_GT(t.writes.sizes.size(), t.model.size() / (dova::DECODE_STAGING_FLUSH + 264));
    }
}

// The real program at small windows, on one thread and on two: commands
// made for the ring (long matches at distances up to window - 1, pattern
// matches at distances 1..20, literal runs) over many passes of the ring,
// through `d` and `t`, against an independent interpreter of the commands.
TEST(CopyStageWrap, SmallWindowsThroughTheProgram) {
    for (uint32_t hist_bits : {12u, 15u}) {
        SCOPED_TRACE("hist_bits " + std::to_string(hist_bits));
        const uint32_t window = 1u << hist_bits;
        Rng rng(hist_bits);
        std::vector<Command> cmds = literals(random_bytes(300, hist_bits));
        size_t out = cmds.size();
        while (out < 40 * size_t(window) + 100000) {
            uint32_t delta;
            switch (rng.Below(4)) {
                case 0: delta = 1 + rng.Below(20); break;
                case 1: delta = window - 1 - rng.Below(64); break;
                default: delta = 1 + rng.Below(window - 1); break;
            }
            delta = static_cast<uint32_t>(std::min<size_t>(delta, out));
            const uint32_t len = rng.Below(2) ? 264 : dova::get_match_min(delta) + rng.Below(200);
            cmds.push_back(match(delta, len));
            out += len;
            for (uint32_t n = rng.Below(3) == 0 ? rng.Below(5000) : rng.Below(4); n != 0; n--) {
                cmds.push_back(lit(static_cast<uint8_t>('a' + rng.Below(5))));
                out++;
            }
        }
        StreamBuilder b(hist_bits, 14);
        b.Add(cmds);
        const std::vector<uint8_t> stream = b.Finish();
        const std::vector<uint8_t> want = reference_decode(cmds);
        TempDir dir;
        write_file(dir / "in", stream);
        for (const char* threads : {"-threads:1", "-threads:2"}) {
            SCOPED_TRACE(threads);
            RunResult d = run_dova({threads, "d", "in", "out"}, dir.path);
            ASSERT_EQ(d.status, 0) << d.out;
            EXPECT_TRUE(read_file(dir / "out") == want);
            std::filesystem::remove(dir / "out");
            RunResult t = run_dova({threads, "t", "in"}, dir.path);
            EXPECT_EQ(t.status, 0) << t.out;
        }
    }
}

}  // namespace
}  // namespace dova_test
