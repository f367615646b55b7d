#include "entropy/code_frame.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "entropy/decode_frame.h"
#include "entropy/frame_test_util.h"
#include "test_util.h"

namespace dova {
namespace {

using dova_test::CdfSet;
using dova_test::Item;
using dova_test::ItemKind;

std::vector<uint8_t> bytes_of(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(static_cast<uint8_t>(b));
    return v;
}

uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

Item sym(ItemKind kind, uint32_t value) { return Item{kind, 0, value, 0}; }
Item bits(uint32_t value, uint32_t nb) { return Item{ItemKind::bits, 0, value, nb}; }

// A fresh-table CDF4 symbol, written through WriteCDF without adapting.
struct FreshCdf4Frame {
    std::vector<uint8_t> buf = std::vector<uint8_t>(256);
    uint32_t syms[16];
    CodeFrame frame;
    FreshCdf4Frame() { frame.Init(buf.data(), buf.data() + buf.size(), syms, 16); }
};

const std::vector<uint8_t> EXAMPLE_32 =
    bytes_of({0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10,
              0xA0, 0x00, 0x00, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00,
              0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00});

TEST(code_frame, one_cdf2_symbol_and_one_field_in_either_order) {
    EXPECT_EQ(dova_test::encode_frame({sym(ItemKind::cdf2, 1), bits(5, 3)}), EXAMPLE_32);
    EXPECT_EQ(dova_test::encode_frame({bits(5, 3), sym(ItemKind::cdf2, 1)}), EXAMPLE_32);
}

TEST(code_frame, fields_only) {
    const std::vector<uint8_t> want =
        bytes_of({0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00,
                  0x10, 0xEA, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                  0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00});
    EXPECT_EQ(dova_test::encode_frame({bits(3, 2), bits(0xABC, 12)}), want);
}

TEST(code_frame, five_fresh_cdf4_symbols_over_four_lanes) {
    FreshCdf4Frame f;
    CDF4 cdf;
    cdf_init(cdf);
    for (int32_t s : {3, 7, 0, 15, 9}) f.frame.WriteCDF(cdf, s);
    ASSERT_EQ(f.frame.Flush(), 32u);
    const std::vector<uint8_t> want =
        bytes_of({0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10,
                  0x00, 0x00, 0x00, 0x00,   // raw-bit area: the flush only
                  0x00, 0x4C, 0x02, 0x01,   // lane 0: symbols 3 and 9, 0x01024C00
                  0x00, 0x1C, 0x10, 0x00,   // lane 1: 0x101C00
                  0x00, 0x00, 0x10, 0x00,   // lane 2: 0x100000
                  0x00, 0x3C, 0x10, 0x00}); // lane 3: 0x103C00
    EXPECT_EQ(std::vector<uint8_t>(f.buf.begin(), f.buf.begin() + 32), want);
}

TEST(code_frame, empty_flush_reads_as_the_end_marker) {
    const std::vector<uint8_t> frame = dova_test::encode_frame({});
    const std::vector<uint8_t> want =
        bytes_of({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10,
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
                  0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00});
    EXPECT_EQ(frame, want);
    DecodeFrame d;
    EXPECT_EQ(d.Init(frame.data(), frame.data() + frame.size()), -1);
}

// Flush leaves the frame as Init did: the next frame at the same begin
// comes out as if written into a fresh frame, and the buffer's last byte
// is never written.
TEST(code_frame, flush_resets_for_the_next_frame_and_spares_the_last_byte) {
    dova_test::ItemSource source(11);
    std::vector<Item> first, second;
    for (int i = 0; i < 300; i++) first.push_back(source.Next());
    for (int i = 0; i < 200; i++) second.push_back(source.Next());

    CdfSet set;
    set.Init();
    std::vector<uint8_t> buf(4096, 0xA5);
    std::vector<uint32_t> syms(1000);
    CodeFrame frame;
    frame.Init(buf.data(), buf.data() + buf.size(), syms.data(), 1000);
    dova_test::write_items(frame, set, first);
    uint32_t size1 = frame.Flush();
    EXPECT_EQ(frame.ptr_bits, buf.data() + 12);
    EXPECT_EQ(frame.num_syms, 0u);
    EXPECT_EQ(frame.num_rans_syms, 0u);
    EXPECT_EQ(frame.rans_cost, 0u);
    EXPECT_EQ(frame.word_bits, 0u);
    EXPECT_FALSE(frame.NeedsFlush());

    // The second frame continues with the adapted tables, as a compressor
    // carries its model from block to block.
    CdfSet set_copy = set;
    dova_test::write_items(frame, set, second);
    uint32_t size2 = frame.Flush();
    EXPECT_EQ(buf.back(), 0xA5);

    std::vector<uint8_t> fresh(4096, 0xA5);
    CodeFrame other;
    other.Init(fresh.data(), fresh.data() + fresh.size(), syms.data(), 1000);
    dova_test::write_items(other, set_copy, second);
    ASSERT_EQ(other.Flush(), size2);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + size2),
              std::vector<uint8_t>(fresh.begin(), fresh.begin() + size2));
    EXPECT_GT(size1, 32u);
}

struct NeedsFlushCase {
    size_t buf_len;
    uint32_t max_rans_syms;
    uint32_t raw_bytes;   // raw-bit bytes written, each an 8-bit field
    uint32_t rare_syms;   // symbols of frequency 1, 255 cost units each
    bool want;
};

// Each pair sits on either side of one edge: the symbol-array term
// (count + 8 >= capacity) or the byte estimate
// (used + (rans_cost >> 13) + 64 >= (len * 15 / 16)).
constexpr NeedsFlushCase NEEDS_FLUSH_CASES[] = {
    // Empty frames: 12 + 64 against the limit, 8 against the capacity.
    {83, 9, 0, 0, false},  // limit 77
    {82, 9, 0, 0, true},   // limit 76
    {83, 8, 0, 0, true},
    // Symbol term with a roomy buffer.
    {1 << 16, 20, 0, 11, false},
    {1 << 16, 20, 0, 12, true},
    // Byte term: limit 960, then 959 (1023 * 15 / 16 truncates).
    {1024, 1 << 16, 883, 0, false},
    {1024, 1 << 16, 884, 0, true},
    {1023, 1 << 16, 882, 0, false},
    {1023, 1 << 16, 883, 0, true},
    // The estimate adds the cost shifted by 13: 33 * 255 >> 13 = 1, 32 * 255 >> 13 = 0.
    {1024, 1 << 16, 883, 32, false},
    {1024, 1 << 16, 883, 33, true},
};

TEST(code_frame, needs_flush_on_both_sides_of_each_term) {
    for (const NeedsFlushCase& c : NEEDS_FLUSH_CASES) {
        std::vector<uint8_t> buf(c.buf_len);
        std::vector<uint32_t> syms(c.max_rans_syms);
        CodeFrame frame;
        frame.Init(buf.data(), buf.data() + buf.size(), syms.data(), c.max_rans_syms);
        for (uint32_t i = 0; i < c.raw_bytes; i++) frame.WriteBits(0x5A, 8);
        for (uint32_t i = 0; i < c.rare_syms; i++) frame.WriteRange(16383, 1);
        EXPECT_EQ(frame.NeedsFlush(), c.want)
            << "len " << c.buf_len << " capacity " << c.max_rans_syms << " raw bytes " << c.raw_bytes
            << " rare symbols " << c.rare_syms;
    }
}

TEST(code_frame, write_bits_takes_every_value_below_two_to_the_width) {
    for (uint32_t nb : {1u, 7u, 8u, 9u, 16u, 23u, 24u}) {
        std::vector<uint8_t> frame = dova_test::encode_frame({bits((1u << nb) - 1, nb)});
        // All ones, most significant first, then zeros.
        uint32_t ones = 0;
        for (size_t i = 12; i < 12 + nb / 8 + 4; i++)
            for (int b = 7; b >= 0; b--) ones += (frame[i] >> b) & 1;
        EXPECT_EQ(ones, nb);
        EXPECT_EQ(frame[12] >> 7, 1) << "nb " << nb;
        EXPECT_EQ(load_be32(&frame[4]), 12 + nb / 8 + 4) << "nb " << nb;

        EXPECT_CHECK_FAIL(
            {
                std::vector<uint8_t> buf(64);
                uint32_t syms[1];
                CodeFrame f;
                f.Init(buf.data(), buf.data() + buf.size(), syms, 1);
                f.WriteBits(1u << nb, nb);
            },
            "Assert failed v < (1u << nb)\n");
    }
}

TEST(code_frame, write_range_failures_in_their_order) {
    // The array is checked before the frequency.
    struct Case {
        uint32_t capacity, written;
        uint16_t freq;
        const char* message;
    };
    constexpr Case CASES[] = {
        {0, 0, 100, "Assert failed num_rans_syms <= max_rans_syms\n"},
        {3, 3, 100, "Assert failed num_rans_syms <= max_rans_syms\n"},
        {3, 3, 0, "Assert failed num_rans_syms <= max_rans_syms\n"},
        {3, 2, 0, "Assert failed freq > 0\n"},
    };
    for (const Case& c : CASES) {
        EXPECT_CHECK_FAIL(
            {
                std::vector<uint8_t> buf(256);
                std::vector<uint32_t> syms(c.capacity);
                CodeFrame f;
                f.Init(buf.data(), buf.data() + buf.size(), syms.data(), c.capacity);
                for (uint32_t i = 0; i < c.written; i++) f.WriteRange(0, 100);
                f.WriteRange(100, c.freq);
            },
            c.message);
    }
    // The last free entry is still accepted.
    std::vector<uint8_t> buf(256);
    uint32_t syms[3];
    CodeFrame f;
    f.Init(buf.data(), buf.data() + buf.size(), syms, 3);
    for (int i = 0; i < 3; i++) f.WriteRange(0, 100);
    EXPECT_EQ(f.num_rans_syms, 3u);
}

// Writes `items` into a frame of `len` bytes placed in memory shared with a
// forked child, between guard bytes, and flushes it there. Returns how the
// child ended and the memory afterwards: GUARD bytes, the buffer, GUARD bytes.
constexpr size_t GUARD = 16;
constexpr uint8_t GUARD_BYTE = 0xC3;
constexpr uint8_t FILL_BYTE = 0xA5;

struct SharedFlush {
    dova_test::ChildOutcome outcome;
    std::vector<uint8_t> memory;
};

SharedFlush flush_in_child(const std::vector<Item>& items, size_t len) {
    size_t total = GUARD + len + GUARD;
    void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return {};
    uint8_t* mem = static_cast<uint8_t*>(map);
    std::memset(mem, GUARD_BYTE, total);
    std::memset(mem + GUARD, FILL_BYTE, len);
    SharedFlush result;
    result.outcome = dova_test::run_in_children(1, [&](size_t) {
        std::vector<uint32_t> syms(items.size() + 1);
        CodeFrame frame;
        frame.Init(mem + GUARD, mem + GUARD + len, syms.data(), uint32_t(syms.size()));
        CdfSet set;
        set.Init();
        dova_test::write_items(frame, set, items);
        frame.Flush();
    })[0];
    result.memory.assign(mem, mem + total);
    munmap(map, total);
    return result;
}

std::vector<Item> rare_symbol_items() {
    // Skew table 0 toward 7, then code its frequency-1 neighbours: nearly
    // every one of them renormalises.
    std::vector<Item> items(700, Item{ItemKind::cdf4, 0, 7, 0});
    for (uint32_t i = 0; i < 24; i++) items.push_back(Item{ItemKind::cdf4, 0, i % 2 ? 0u : 15u, 0});
    items.push_back(bits(0x2D, 6));
    return items;
}

// A frame of S bytes needs a buffer of S + 1 (the last byte is never
// written). Any smaller buffer fails with the message of the area that
// runs out, and nothing is written outside the buffer or below the raw
// bits already placed.
TEST(code_frame, flush_into_a_buffer_that_is_too_small_fails_cleanly) {
    dova_test::ItemSource source(5, 20);
    std::vector<Item> mixed;
    for (int i = 0; i < 90; i++) mixed.push_back(source.Next());
    const std::vector<std::vector<Item>> contents = {
        {},
        {sym(ItemKind::cdf2, 1), bits(5, 3)},
        {bits(0xFFFFFF, 24), bits(0x7F, 7), bits(1, 1), sym(ItemKind::cdf1, 1)},
        mixed,
        rare_symbol_items(),
    };
    for (size_t k = 0; k < contents.size(); k++) {
        const std::vector<Item>& items = contents[k];
        const std::vector<uint8_t> ref = dova_test::encode_frame(items);
        const size_t size = ref.size();
        const size_t raw_end = load_be32(&ref[4]);  // 12 + R

        for (size_t len = 12; len <= size + 1; len++) {
            SCOPED_TRACE("content " + std::to_string(k) + ", frame " + std::to_string(size) +
                         " bytes, buffer " + std::to_string(len));
            SharedFlush run = flush_in_child(items, len);
            ASSERT_EQ(run.outcome.signal, 0);
            const uint8_t* buf = run.memory.data() + GUARD;
            for (size_t i = 0; i < GUARD; i++) {
                ASSERT_EQ(run.memory[i], GUARD_BYTE) << "written before the buffer";
                ASSERT_EQ(buf[len + i], GUARD_BYTE) << "written past the buffer";
            }
            if (len == size + 1) {
                ASSERT_EQ(run.outcome.exit_status, 0) << run.outcome.out;
                EXPECT_EQ(std::vector<uint8_t>(buf, buf + size), ref);
                EXPECT_EQ(buf[size], FILL_BYTE);
                continue;
            }
            ASSERT_EQ(run.outcome.exit_status, 255);
            const char* want = len < raw_end ? "Assert failed ptr_bits < end\n"
                                             : "Assert failed wptr >= ptr_bits\n";
            ASSERT_EQ(run.outcome.out, want);
            // The header is written last, and only by a Flush that succeeds.
            for (size_t i = 0; i < 12; i++) ASSERT_EQ(buf[i], FILL_BYTE) << "header byte " << i;
            // Raw bytes stored before the failure are intact.
            for (size_t i = 12; i < std::min(len, raw_end); i++) ASSERT_EQ(buf[i], ref[i]) << "raw byte " << i;
        }
    }
}

}  // namespace
}  // namespace dova
