/*
 * Checks the rANS encode and decode steps against worked numbers, at the renormalisation
 * thresholds and over random intervals. The encoder's cursor starts at the end of the buffer and
 * moves down, so symbols are put last to first and the decoder, reading upwards from the final
 * cursor, gets them first to last. Between symbols the state stays at or above RANS_MID, 0x10000,
 * and decoding a symbol restores the state the encoder had before putting it.
 */
#include "entropy/rans.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test_util.h"

namespace dova {
namespace {

TEST(rans, symbol_without_renormalisation_then_flush_and_init) {
    uint8_t buf[8] = {};
    uint8_t* cursor = buf + 8;
    uint32_t x = rans_enc_put(RANS_MID, cursor, 4096, 4096);
    // 65536 / 4096 is 16 with remainder 0, so the new state is 16 * 16384 + 0 + 4096 = 0x41000.
    EXPECT_EQ(x, 0x41000u);
    EXPECT_EQ(cursor, buf + 8) << "no word written";

    rans_enc_flush(x, cursor);
    ASSERT_EQ(cursor, buf + 4);
    // The flushed state is stored low byte first, unlike the renormalisation words, which are
    // big-endian.
    EXPECT_EQ(std::vector<uint8_t>(buf + 4, buf + 8), (std::vector<uint8_t>{0x00, 0x10, 0x04, 0x00}));

    const uint8_t* in = buf + 4;
    EXPECT_EQ(rans_dec_init(in), 0x41000u);
    EXPECT_EQ(in, buf + 8);

    // Slot 0x1000 of a fresh CDF2 is symbol 1; consuming it returns the
    // lane to RANS_MID, which is not renormalised.
    CDF2 cdf;
    cdf_init(cdf);
    EXPECT_EQ(cdf_lookup(cdf, int32_t(0x41000u & CDF_SCALE_TOTAL_MASK)), 1);
    uint32_t back = rans_dec_consume(0x41000u, 4096, 4096);
    EXPECT_EQ(back, 0x10000u);
    // A null cursor shows that no input is touched: a read through it would crash the test.
    const uint8_t* none = nullptr;
    EXPECT_EQ(rans_dec_normalize(back, none), 0x10000u);
    EXPECT_EQ(none, nullptr);
}

TEST(rans, renormalising_symbol_writes_one_big_endian_word) {
    uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint8_t* cursor = buf + 3;
    uint32_t x = rans_enc_put(0x12345678u, cursor, 5000, 1000);
    // The state is not below 1000 << 18, so its low half 0x5678 is written first and 0x1234 = 4660
    // stays. 4660 / 1000 is 4 with remainder 660, and 5000 is the interval's start.
    EXPECT_EQ(x, 4u * 16384 + 660 + 5000);
    EXPECT_EQ(x, 0x1161Cu);
    ASSERT_EQ(cursor, buf + 1);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(buf[1], 0x56);
    EXPECT_EQ(buf[2], 0x78);
    EXPECT_EQ(buf[3], 0xEE);

    EXPECT_EQ(x & uint32_t(CDF_SCALE_TOTAL_MASK), 5660u);
    uint32_t y = rans_dec_consume(x, 5000, 1000);
    EXPECT_EQ(y, 0x1234u);
    const uint8_t* in = buf + 1;
    EXPECT_EQ(rans_dec_normalize(y, in), 0x12345678u);
    EXPECT_EQ(in, buf + 3);
}

TEST(rans, renormalisation_thresholds) {
    struct EncCase {
        uint32_t x, freq;
        bool writes;
    };
    // A word is written from freq << 18 upwards. At that point x / freq reaches 2^18, and times
    // 16384 that would overflow 32 bits. For frequency 1, 262144 becomes 4 after the shift by 16,
    // and 4 * 16384 is exactly RANS_MID.
    constexpr EncCase ENC[] = {
        {1000u << 18, 1000, true},       {(1000u << 18) - 1, 1000, false},
        {1u << 18, 1, true},             {(1u << 18) - 1, 1, false},
        {16383u << 18, 16383, true},     {(16383u << 18) - 1, 16383, false},
        {0xFFFFFFFFu, 16383, true},
    };
    for (const EncCase& c : ENC) {
        uint8_t buf[2];
        uint8_t* cursor = buf + 2;
        uint32_t x = rans_enc_put(c.x, cursor, 0, c.freq);
        EXPECT_EQ(cursor == buf, c.writes) << "x " << c.x << " freq " << c.freq;
        EXPECT_GE(x, RANS_MID);
    }

    const uint8_t word[2] = {0xAB, 0xCD};
    const uint8_t* in = word;
    EXPECT_EQ(rans_dec_normalize(0xFFFFu, in), 0xFFFFABCDu);
    EXPECT_EQ(in, word + 2);
    in = word;
    EXPECT_EQ(rans_dec_normalize(0x10000u, in), 0x10000u);
    EXPECT_EQ(in, word);
}

// One lane, random intervals (frequency 1 up to 16383): decoding reads the
// bytes back in reverse, meets every encoder state and ends at RANS_MID.
TEST(rans, one_lane_round_trip_over_random_intervals) {
    for (uint64_t seed = 1; seed <= 20; seed++) {
        dova_test::Rng rng(seed);
        const size_t n = 2000;
        std::vector<uint32_t> start(n), freq(n);
        for (size_t i = 0; i < n; i++) {
            uint32_t f = rng.Below(4) == 0 ? 1 + rng.Below(8) : 1 + rng.Below(16383);
            freq[i] = f;
            // Keeps start + freq within 16384: a frequency of 16383 leaves only starts 0 and 1.
            start[i] = rng.Below(16384 - f + 1);
        }
        // Room for one 2-byte word per symbol plus the 4 bytes of the final state.
        std::vector<uint8_t> buf(2 * n + 4);
        uint8_t* cursor = buf.data() + buf.size();
        std::vector<uint32_t> before(n);
        uint32_t x = RANS_MID;
        for (size_t i = n; i-- > 0;) {
            before[i] = x;
            x = rans_enc_put(x, cursor, start[i], freq[i]);
            ASSERT_GE(x, RANS_MID);
        }
        rans_enc_flush(x, cursor);
        ASSERT_GE(cursor, buf.data());

        const uint8_t* in = cursor;
        uint32_t y = rans_dec_init(in);
        for (size_t i = 0; i < n; i++) {
            uint32_t slot = y & uint32_t(CDF_SCALE_TOTAL_MASK);
            ASSERT_GE(slot, start[i]) << "seed " << seed << " symbol " << i;
            ASSERT_LT(slot, start[i] + freq[i]) << "seed " << seed << " symbol " << i;
            y = rans_dec_normalize(rans_dec_consume(y, start[i], freq[i]), in);
            ASSERT_EQ(y, before[i]) << "seed " << seed << " symbol " << i;
        }
        EXPECT_EQ(y, RANS_MID);
        EXPECT_EQ(in, buf.data() + buf.size()) << "seed " << seed;
    }
}

}  // namespace
}  // namespace dova
