#include "entropy/decode_frame.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "entropy/code_frame.h"
#include "entropy/frame_test_util.h"
#include "test_util.h"

namespace dova {
namespace {

using dova_test::Item;
using dova_test::ItemKind;
using dova_test::TailBuffer;

std::vector<uint8_t> bytes_of(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(static_cast<uint8_t>(b));
    return v;
}

void store_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// One fresh CDF2 symbol 1 and the 3-bit field 5.
const std::vector<uint8_t> EXAMPLE_32 =
    bytes_of({0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10,
              0xA0, 0x00, 0x00, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00,
              0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00});

TEST(decode_frame, four_zero_bytes_are_the_end_marker) {
    TailBuffer zeros(std::vector<uint8_t>(4, 0));
    DecodeFrame f;
    EXPECT_EQ(f.Init(zeros.begin(), zeros.end()), -1);
    EXPECT_EQ(f.num_syms, 0u);
    // Whatever follows the marker is not looked at.
    TailBuffer more(bytes_of({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}));
    EXPECT_EQ(f.Init(more.begin(), more.end()), -1);
}

TEST(decode_frame, the_32_byte_example) {
    TailBuffer buf(EXAMPLE_32);
    DecodeFrame f;
    ASSERT_EQ(f.Init(buf.begin(), buf.end()), 32);
    EXPECT_EQ(f.num_syms, 2u);
    EXPECT_EQ(f.LaneState(0), 0x41000u);
    CDF2 cdf;
    cdf_init(cdf);
    EXPECT_EQ(f.ReadCDF(cdf), 1);
    EXPECT_EQ(f.LaneState(0), 0x10000u);
    EXPECT_EQ(f.RansPtr(), buf.end());
    EXPECT_EQ(f.ReadBits(3), 5u);
    EXPECT_EQ(f.word_bits, 21u);
    EXPECT_EQ(f.num_syms, 0u);
}

TEST(decode_frame, the_same_frame_read_bits_first) {
    TailBuffer buf(EXAMPLE_32);
    DecodeFrame f;
    ASSERT_EQ(f.Init(buf.begin(), buf.end()), 32);
    EXPECT_EQ(f.ReadBits(3), 5u);
    CDF2 cdf;
    cdf_init(cdf);
    EXPECT_EQ(f.ReadCDF(cdf), 1);
    EXPECT_EQ(f.num_syms, 0u);
}

TEST(decode_frame, five_symbols_use_lanes_0_1_2_3_0) {
    // The frame of the fresh CDF4 symbols 3, 7, 0, 15, 9.
    TailBuffer buf(bytes_of({0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
                             0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4C, 0x02, 0x01, 0x00, 0x1C,
                             0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x3C, 0x10, 0x00}));
    DecodeFrame f;
    ASSERT_EQ(f.Init(buf.begin(), buf.end()), 32);
    const uint32_t initial[4] = {0x01024C00u, 0x101C00u, 0x100000u, 0x103C00u};
    for (int lane = 0; lane < 4; lane++) EXPECT_EQ(f.LaneState(lane), initial[lane]);
    CDF4 cdf;
    cdf_init(cdf);
    const int32_t want[5] = {3, 7, 0, 15, 9};
    for (int k = 0; k < 5; k++) {
        EXPECT_EQ(f.ReadCDF(cdf), want[k]) << "symbol " << k;
        // Only lane k mod 4 moved; a lane is back at RANS_MID after its last symbol.
        for (int lane = 0; lane < 4; lane++) {
            uint32_t expect = lane > k ? initial[lane] : RANS_MID;
            if (lane == 0 && k < 4) expect = 0x102400u;  // between symbols 3 and 9
            EXPECT_EQ(f.LaneState(lane), expect) << "after symbol " << k << ", lane " << lane;
        }
    }
    EXPECT_EQ(f.num_syms, 0u);
    EXPECT_EQ(f.RansPtr(), buf.end());
}

TEST(decode_frame, lane_order_continues_when_the_symbol_index_wraps) {
    std::vector<Item> items;
    dova_test::ItemSource source(3, 0);
    for (int i = 0; i < 700; i++) items.push_back(source.Next());
    TailBuffer buf(dova_test::encode_frame(items));
    DecodeFrame f;
    ASSERT_EQ(f.Init(buf.begin(), buf.end()), int32_t(buf.len));
    dova_test::CdfSet set;
    set.Init();
    std::vector<Item> first(items.begin(), items.begin() + 256), rest(items.begin() + 256, items.end());
    EXPECT_EQ(dova_test::first_difference(dova_test::read_items(f, set, first, dova_test::ReadOrder::as_written), first), -1);
    EXPECT_EQ(f.SymbolsRead(), 256u);
    EXPECT_EQ(dova_test::first_difference(dova_test::read_items(f, set, rest, dova_test::ReadOrder::as_written), rest), -1);
    EXPECT_EQ(f.num_syms, 0u);
}

TEST(decode_frame, read_bits_serves_24_bits_at_the_start_of_a_frame_and_not_25) {
    std::vector<Item> items{{ItemKind::bits, 0, 0xC0FFEE, 24}, {ItemKind::bits, 0, 0x5, 3}};
    const std::vector<uint8_t> frame = dova_test::encode_frame(items);
    {
        TailBuffer buf(frame);
        DecodeFrame f;
        ASSERT_EQ(f.Init(buf.begin(), buf.end()), int32_t(frame.size()));
        EXPECT_EQ(f.ReadBits(24), 0xC0FFEEu);
        EXPECT_EQ(f.ReadBits(3), 5u);
    }
    EXPECT_CHECK_FAIL(
        {
            TailBuffer buf(frame);
            DecodeFrame f;
            f.Init(buf.begin(), buf.end());
            f.ReadBits(25);
        },
        "Assert failed nb <= word_bits\n");
}

// A damaged frame and the reads that meet the damage.
struct BadFrame {
    const char* what;
    std::vector<uint8_t> bytes;
    std::function<void(DecodeFrame&)> reads;
    const char* message;
};

std::vector<uint8_t> example_with(std::function<void(std::vector<uint8_t>&)> edit) {
    std::vector<uint8_t> v = EXAMPLE_32;
    edit(v);
    return v;
}

// A frame of `n` items whose lanes all hold RANS_MID, with `extra` bytes in
// the rANS area after the states.
std::vector<uint8_t> lanes_at_mid(uint32_t n, uint32_t extra, uint8_t extra_byte = 0x77) {
    std::vector<uint8_t> v(16 + 16 + extra, 0);
    store_be32(&v[0], n);
    store_be32(&v[4], 16);
    store_be32(&v[8], 16 + extra);
    for (int lane = 0; lane < 4; lane++) v[16 + 4 * lane + 2] = 0x01;
    for (uint32_t i = 0; i < extra; i++) v[32 + i] = extra_byte;
    return v;
}

void read_example(DecodeFrame& f) {
    CDF2 cdf;
    cdf_init(cdf);
    f.ReadCDF(cdf);
    f.ReadBits(3);
}

void read_fresh_cdf2(DecodeFrame& f) {
    CDF2 cdf;
    cdf_init(cdf);
    f.ReadCDF(cdf);
}

const char* const SHORT_FRAME = "Assert failed consumed_frame_size <= frame_read\n";
const char* const LAST_ITEM =
    "Assert failed rans_state == RANS_MID && ptr_rans == rans_end at the frame's last item\n";

std::vector<BadFrame> bad_frames() {
    std::vector<BadFrame> cases;
    auto nothing = [](DecodeFrame&) {};
    for (size_t n = 0; n < 4; n++)
        cases.push_back({"fewer than 4 bytes", std::vector<uint8_t>(n, 0), nothing, SHORT_FRAME});
    for (size_t n = 4; n < 12; n++)
        cases.push_back({"count without a whole header",
                         std::vector<uint8_t>(EXAMPLE_32.begin(), EXAMPLE_32.begin() + long(n)), nothing,
                         SHORT_FRAME});
    cases.push_back({"one byte short",
                     std::vector<uint8_t>(EXAMPLE_32.begin(), EXAMPLE_32.end() - 1), nothing, SHORT_FRAME});
    cases.push_back({"rans_size one too large", example_with([](auto& v) { v[11] = 0x11; }), nothing,
                     SHORT_FRAME});
    // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits.
    cases.push_back({"offset plus size wraps in 32 bits", example_with([](auto& v) {
                         store_be32(&v[4], 0xFFFFFFF0u);
                         store_be32(&v[8], 0x20);
                     }),
                     nothing, SHORT_FRAME});
    cases.push_back({"rans_offset 15", example_with([](auto& v) { v[7] = 15; }), nothing,
                     "Assert failed rans_offset >= 16\n"});
    cases.push_back({"rans_offset 0", example_with([](auto& v) { v[7] = 0; }), nothing,
                     "Assert failed rans_offset >= 16\n"});
    cases.push_back({"rans_size 15", example_with([](auto& v) { v[11] = 15; }), nothing,
                     "Assert failed rans_size >= 16\n"});
    cases.push_back({"rans_size 0", example_with([](auto& v) { v[11] = 0; }), nothing,
                     "Assert failed rans_size >= 16\n"});
    // From RANS_MID, symbol 0 of a fresh CDF2 leaves 0x4000 and needs a word.
    cases.push_back({"renormalisation with no word left", lanes_at_mid(2, 0), read_fresh_cdf2,
                     "Assert failed ptr_rans + 2 <= rans_end\n"});
    cases.push_back({"renormalisation with one byte left", lanes_at_mid(2, 1), read_fresh_cdf2,
                     "Assert failed ptr_rans + 2 <= rans_end\n"});
    cases.push_back({"renormalised lane not home at the last item", lanes_at_mid(1, 2), read_fresh_cdf2,
                     LAST_ITEM});
    cases.push_back({"rANS bytes left over at the last item", example_with([](auto& v) {
                         v[11] = 18;
                         v.push_back(0);
                         v.push_back(0);
                     }),
                     read_example, LAST_ITEM});
    // The words are counted in whole pairs of bytes: an odd byte after them
    // is still a byte left over.
    cases.push_back({"one rANS byte left over at the last item", example_with([](auto& v) {
                         v[11] = 17;
                         v.push_back(0);
                     }),
                     read_example, LAST_ITEM});
    cases.push_back({"last item read with another table", EXAMPLE_32,
                     [](DecodeFrame& f) {
                         CDF2 cdf;
                         cdf_init(cdf);
                         cdf_update(cdf, 0);
                         f.ReadCDF(cdf);
                         f.ReadBits(3);
                     },
                     LAST_ITEM});
    cases.push_back({"count one below the items", example_with([](auto& v) { v[3] = 1; }),
                     read_fresh_cdf2, nullptr});  // fine: the lane is home after its only symbol
    cases.push_back({"count ends before a lane's last symbol", example_with([](auto& v) { v[3] = 1; }),
                     [](DecodeFrame& f) { f.ReadBits(3); }, LAST_ITEM});
    cases.push_back({"symbol read after the last item", EXAMPLE_32,
                     [](DecodeFrame& f) {
                         read_example(f);
                         read_fresh_cdf2(f);
                     },
                     "Assert failed num_syms > 0\n"});
    cases.push_back({"field read after the last item", EXAMPLE_32,
                     [](DecodeFrame& f) {
                         read_example(f);
                         f.ReadBits(1);
                     },
                     "Assert failed num_syms > 0\n"});
    cases.push_back({"fields read past the bytes held", example_with([](auto& v) { v[3] = 100; }),
                     [](DecodeFrame& f) {
                         for (int i = 0; i < 100; i++) f.ReadBits(24);
                     },
                     "Assert failed ptr_bits < end\n"});
    return cases;
}

TEST(decode_frame, each_damage_stops_with_its_message) {
    for (const BadFrame& c : bad_frames()) {
        SCOPED_TRACE(c.what);
        if (c.message == nullptr) {
            EXPECT_EXIT(
                {
                    TailBuffer buf(c.bytes);
                    DecodeFrame f;
                    if (f.Init(buf.begin(), buf.end()) > 0) c.reads(f);
                    std::fflush(stdout);
                    _exit(0);
                },
                ::testing::ExitedWithCode(0), "");
            continue;
        }
        EXPECT_CHECK_FAIL(
            {
                TailBuffer buf(c.bytes);
                DecodeFrame f;
                if (f.Init(buf.begin(), buf.end()) > 0) c.reads(f);
                std::puts("no failure");
            },
            c.message);
    }
}

// The bytes of a frame need not be the whole buffer: Init reports the
// frame's own size and the reads stay inside it.
TEST(decode_frame, frame_followed_by_more_bytes) {
    std::vector<uint8_t> bytes = EXAMPLE_32;
    bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    TailBuffer buf(bytes);
    DecodeFrame f;
    ASSERT_EQ(f.Init(buf.begin(), buf.end()), 32);
    read_example(f);
    EXPECT_EQ(f.num_syms, 0u);
}

// Raw bits against a reader that takes one byte at a time while 23 or fewer
// bits are held: over raw-bit areas of every size from the least (4 bytes)
// to a few words, with widths drawn from 1 to 28, every read must give the
// same value and leave the cursor and the held count where that reader
// leaves them, up to the read where that reader fails, which must fail
// with that reader's message. The area's last 3 bytes are where a refill
// may no longer take a whole word.
struct ByteAtATimeBits {
    const uint8_t* p;
    const uint8_t* end;
    uint32_t word = 0;
    uint32_t held = 0;
    const char* failure = nullptr;

    bool Read(uint32_t nb, uint32_t& value) {
        while (held <= 23) {
            if (p >= end) {
                failure = "Assert failed ptr_bits < end\n";
                return false;
            }
            word |= uint32_t(*p++) << (24 - held);
            held += 8;
        }
        if (nb > held) {
            failure = "Assert failed nb <= word_bits\n";
            return false;
        }
        value = word >> (32 - nb);
        word <<= nb;
        held -= nb;
        return true;
    }
};

TEST(decode_frame, raw_bits_match_a_byte_at_a_time_reader_up_to_the_area_end) {
    std::mt19937 rng(4242);
    int deaths = 0;
    for (uint32_t area = 4; area <= 40; area++) {
        for (int trial = 0; trial < 20; trial++) {
            // Head (a large count, the area's size, 16 bytes of lanes), the
            // area's random bytes, then lanes at their starting state.
            std::vector<uint8_t> bytes(12 + area + 16);
            store_be32(bytes.data(), 1000);
            store_be32(bytes.data() + 4, 12 + area);
            store_be32(bytes.data() + 8, 16);
            for (uint32_t i = 0; i < area; i++) bytes[12 + i] = static_cast<uint8_t>(rng());
            for (uint32_t lane = 0; lane < 4; lane++) store_be32(bytes.data() + 12 + area + 4 * lane, RANS_MID);
            std::vector<uint32_t> widths;
            ByteAtATimeBits ref{bytes.data() + 12, bytes.data() + 12 + area};
            TailBuffer buf(bytes);
            DecodeFrame f;
            ASSERT_GT(f.Init(buf.begin(), buf.end()), 0);
            for (;;) {
                // Mostly short widths, as the decoder reads, some long ones.
                const uint32_t nb = rng() % 4 == 0 ? 1 + rng() % 28 : 1 + rng() % 8;
                widths.push_back(nb);
                uint32_t want = 0;
                if (!ref.Read(nb, want)) break;
                ASSERT_EQ(f.ReadBits(nb), want) << "area " << area << " read " << widths.size();
                ASSERT_EQ(f.ptr_bits - buf.begin(), ref.p - bytes.data());
                ASSERT_EQ(f.word_bits, ref.held);
            }
            // The failing read, in a child, for a few of the runs.
            if (trial < 2) {
                deaths++;
                EXPECT_CHECK_FAIL(
                    {
                        TailBuffer again(bytes);
                        DecodeFrame g;
                        g.Init(again.begin(), again.end());
                        for (uint32_t nb : widths) g.ReadBits(nb);
                        std::puts("no failure");
                    },
                    ref.failure);
            }
        }
    }
    EXPECT_GT(deaths, 0);
}

}  // namespace
}  // namespace dova
