// The copy stage against a byte-at-a-time model of the window: random
// literal runs and matches, with distances drawn so that sources lie in the
// staged bytes, in the ring, across the two, at distances below one copy
// piece, and across the ring's end. Every byte written out must be the
// model's, and so must the checksum.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <random>
#include <vector>

#include "stream/decode_stage.h"
#include "support/crc32.h"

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

}  // namespace
}  // namespace dova_test
