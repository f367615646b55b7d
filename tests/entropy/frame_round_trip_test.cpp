// Symbols of all four CDF kinds and raw fields of widths 1..24, written
// through one CodeFrame and read back through a DecodeFrame, with both
// sides adapting their tables after every symbol as the symbol model does.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "entropy/code_frame.h"
#include "entropy/decode_frame.h"
#include "entropy/frame_test_util.h"
#include "test_util.h"

namespace dova {
namespace {

using dova_test::CdfSet;
using dova_test::Item;
using dova_test::ItemKind;
using dova_test::ReadOrder;
using dova_test::TailBuffer;

uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

constexpr ReadOrder ALL_ORDERS[] = {ReadOrder::as_written, ReadOrder::bits_first,
                                    ReadOrder::symbols_first, ReadOrder::shuffled};

const char* order_name(ReadOrder order) {
    switch (order) {
        case ReadOrder::as_written: return "as written";
        case ReadOrder::bits_first: return "bits first";
        case ReadOrder::symbols_first: return "symbols first";
        case ReadOrder::shuffled: return "shuffled";
    }
    return "?";
}

// The header agrees with what was written: the item count, and a raw-bit
// area of floor(W / 8) + 4 bytes for W raw bits.
void expect_header(const std::vector<uint8_t>& frame, const std::vector<Item>& items) {
    uint32_t raw_bits = 0;
    for (const Item& item : items)
        if (item.kind == ItemKind::bits) raw_bits += item.nb;
    ASSERT_GE(frame.size(), 32u);
    EXPECT_EQ(load_be32(&frame[0]), items.size());
    EXPECT_EQ(load_be32(&frame[4]), 12 + raw_bits / 8 + 4);
    EXPECT_EQ(load_be32(&frame[4]) + load_be32(&frame[8]), frame.size());
    EXPECT_EQ(load_be32(&frame[8]) % 2, 0u) << "16 bytes of states plus whole words";
}

void expect_decodes(const std::vector<uint8_t>& frame, const std::vector<Item>& items, CdfSet& set,
                    ReadOrder order, uint64_t seed) {
    TailBuffer buf(frame);
    DecodeFrame f;
    ASSERT_EQ(f.Init(buf.begin(), buf.end()), int32_t(frame.size()));
    std::vector<Item> got = dova_test::read_items(f, set, items, order, seed);
    EXPECT_EQ(dova_test::first_difference(got, items), -1) << order_name(order);
    EXPECT_EQ(f.num_syms, 0u);
    EXPECT_EQ(f.RansPtr(), buf.end());
    for (uint32_t lane = 0; lane < 4; lane++) EXPECT_EQ(f.LaneState(lane), RANS_MID);
}

TEST(frame_round_trip, every_read_order_returns_what_was_written) {
    constexpr uint64_t SEEDS = 1000;
    std::printf("frame round trip: seeds 1..%llu\n", (unsigned long long)SEEDS);
    for (uint64_t seed = 1; seed <= SEEDS; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        dova_test::Rng rng(seed);
        // Some frames hold only symbols or only fields.
        uint32_t bits_percent = seed % 10 == 0 ? 0 : (seed % 10 == 1 ? 100 : rng.Below(60));
        dova_test::ItemSource source(seed, bits_percent);
        size_t n = 1 + rng.Below(seed % 7 == 0 ? 6000 : 400);
        std::vector<Item> items;
        for (size_t i = 0; i < n; i++) items.push_back(source.Next());

        const std::vector<uint8_t> frame = dova_test::encode_frame(items);
        expect_header(frame, items);
        for (ReadOrder order : ALL_ORDERS) {
            CdfSet set;
            set.Init();
            expect_decodes(frame, items, set, order, seed);
        }
        if (HasFailure()) return;
    }
}

// Frames filled until NeedsFlush, one after another in the same buffer and
// CodeFrame, with the tables carried across frames. The symbol array is
// sized so that even two bytes per symbol fit (NeedsFlush's byte estimate
// counts only 1/32 of the rANS cost), so every Flush must succeed; the
// buffer's last byte is never written.
TEST(frame_round_trip, frames_filled_until_needs_flush) {
    constexpr uint64_t SEEDS = 60;
    constexpr uint8_t CANARY = 0x5C;
    std::printf("frames filled until NeedsFlush: seeds 1..%llu\n", (unsigned long long)SEEDS);
    uint32_t stopped_by_symbols = 0, stopped_by_bytes = 0;
    for (uint64_t seed = 1; seed <= SEEDS; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        dova_test::Rng rng(seed);
        size_t len = 96 + rng.Below(seed % 5 == 0 ? 40000 : 3000);
        int32_t flush_limit = int32_t(len) * 15 / 16;
        uint32_t max_rans_syms = uint32_t(len - size_t(flush_limit)) / 2 + 8;
        uint32_t bits_percent = seed % 3 == 0 ? 0 : (seed % 3 == 1 ? 90 : 30);
        dova_test::ItemSource source(seed * 7919, bits_percent);

        std::vector<uint8_t> buf(len, CANARY);
        std::vector<uint32_t> syms(max_rans_syms);
        CodeFrame frame;
        frame.Init(buf.data(), buf.data() + len, syms.data(), max_rans_syms);
        CdfSet enc_set, dec_set;
        enc_set.Init();
        dec_set.Init();
        for (int k = 0; k < 3; k++) {
            std::vector<Item> items;
            while (!frame.NeedsFlush()) {
                items.push_back(source.Next());
                dova_test::write_items(frame, enc_set, {items.back()});
            }
            (frame.num_rans_syms + 8 >= max_rans_syms ? stopped_by_symbols : stopped_by_bytes)++;
            uint32_t size = frame.Flush();
            ASSERT_LT(size, len);
            ASSERT_EQ(buf[len - 1], CANARY);
            std::vector<uint8_t> bytes(buf.begin(), buf.begin() + size);
            expect_header(bytes, items);
            expect_decodes(bytes, items, dec_set, ALL_ORDERS[(seed + k) % 4], seed + k);
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(stopped_by_symbols, 0u);
    EXPECT_GT(stopped_by_bytes, 0u);
}

}  // namespace
}  // namespace dova
