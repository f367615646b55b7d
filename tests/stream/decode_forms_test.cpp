// The command stage's loop in each form (DecodeIsa) against the portable
// one, on the golden streams and on damaged copies of them: the same bytes
// out, the same status and the same failed check, on one and two threads.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dova.h"
#include "lib/lib_util.h"
#include "stream/compressor_util.h"
#include "stream/decode_stage.h"
#include "test_util.h"

namespace dova_test {
namespace {

using dova::DecodeIsa;

struct Decoded {
    int code;
    std::vector<uint8_t> out;
    std::string message;
    unsigned long long bytes_out;
};

Decoded decode_with(DecodeIsa isa, const std::vector<uint8_t>& stream, unsigned threads) {
    dova::decode_isa_force(isa);
    Decoded d;
    dova_result r = fresh_result();
    d.code = decompress_vec(stream, d.out, r, threads);
    dova::decode_isa_force_clear();
    d.message = r.message;
    d.bytes_out = r.bytes_out;
    return d;
}

void expect_same(const Decoded& a, const Decoded& b, const std::string& label) {
    EXPECT_EQ(a.code, b.code) << label;
    EXPECT_EQ(a.message, b.message) << label;
    EXPECT_EQ(a.bytes_out, b.bytes_out) << label;
    EXPECT_TRUE(a.out == b.out) << label << ": the bytes out differ";
}

const DecodeIsa FORMS[] = {DecodeIsa::sse2, DecodeIsa::avx2};

TEST(decode_forms, every_form_decodes_the_golden_streams_and_their_damage_as_the_portable_one) {
    for (const GoldenStream& g : golden_streams()) {
        const std::vector<uint8_t> data = g.make();
        int code = 0;
        const std::vector<uint8_t> stream = compress_buf(data, g.window_bits, 1, 0, code);
        ASSERT_EQ(code, DOVA_OK) << g.name;
        const Decoded portable = decode_with(DecodeIsa::portable, stream, 1);
        ASSERT_EQ(portable.code, DOVA_OK) << g.name;
        ASSERT_TRUE(portable.out == data) << g.name;
        // A few damaged copies: one byte changed at spread-out places past
        // the header, where it reaches the frame heads, the lanes, the
        // symbols and the raw bits.
        std::vector<std::vector<uint8_t>> damaged;
        dova_test::Rng rng(g.size);
        for (int k = 0; k < 6; k++) {
            std::vector<uint8_t> d = stream;
            size_t at = 8 + rng.Below(uint32_t(d.size() - 8));
            d[at] ^= uint8_t(1u << rng.Below(8));
            damaged.push_back(d);
        }
        for (DecodeIsa isa : FORMS) {
            if (!dova::decode_isa_available(isa)) {
                std::printf("[  NOTICE  ] form %d is not available here: not compared\n", int(isa));
                continue;
            }
            const std::string label = std::string(g.name) + ", form " + std::to_string(int(isa));
            for (unsigned threads : {1u, 2u})
                expect_same(decode_with(isa, stream, threads), portable,
                            label + ", " + std::to_string(threads) + " threads");
            for (size_t k = 0; k < damaged.size(); k++)
                expect_same(decode_with(isa, damaged[k], 1), decode_with(DecodeIsa::portable, damaged[k], 1),
                            label + ", damaged copy " + std::to_string(k));
        }
    }
}

}  // namespace
}  // namespace dova_test
