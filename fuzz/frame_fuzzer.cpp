// Fuzz target: the frame reader on its own.
//
// Input layout: byte 0 selects the mode and the length of a read pattern
// (bits 0..4: 1..32 pattern bytes; bit 7: mode); the pattern bytes follow;
// the rest is the payload.
//
// Read mode (bit 7 clear): the payload is an untrusted frame, copied into a
// heap block of exactly its size so that AddressSanitizer sees any read past
// its end. After Init, reads follow the pattern cyclically until the frame's
// item count is used up, a check stops the reader (FatalStop, caught here:
// the frame code has no public entry point), or MAX_READS reads were made. A pattern byte with bit 7 set is ReadBits of
// (byte & 31) bits, 0 to 31, so the widths the frame refuses (above 24 when
// the buffer holds less) are tried as well; otherwise it is ReadCDF on one
// of two tables of the kind (byte & 3) + 1, adapted after the read when bit
// 4 is set. Every value returned must be in range, the bit cursor must stay
// inside the raw-bit area and the rANS cursor inside the rANS area.
//
// Round-trip mode (bit 7 set): the pattern chooses the kind of each item
// (the same encoding, widths 1 to 24), the payload supplies the values. The
// items are written with CodeFrame (as many as surely fit), read back with DecodeFrame in the same
// order, and must come back unchanged with the lanes home at the last item;
// any check failing on this valid frame is a defect.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "entropy/cdf.h"
#include "entropy/code_frame.h"
#include "entropy/decode_frame.h"
#include "fuzz_util.h"
#include "support/check.h"

namespace {

using namespace dova_fuzz;

// Enough to wrap the lane index many times; more only slows the search.
constexpr uint32_t MAX_READS = 1u << 12;
// Round-trip mode: the frame buffer and its symbol array.
constexpr size_t RT_FRAME_BYTES = 1u << 16;
constexpr uint32_t RT_MAX_RANS_SYMS = 1u << 16;

struct Tables {
    dova::CDF1 c1[2];
    dova::CDF2 c2[2];
    dova::CDF3 c3[2];
    dova::CDF4 c4[2];
    Tables() {
        for (int i = 0; i < 2; i++) {
            dova::cdf_init(c1[i]);
            dova::cdf_init(c2[i]);
            dova::cdf_init(c3[i]);
            dova::cdf_init(c4[i]);
        }
    }
};

// Calls fn(cdf, symbol_count) with the table a pattern byte names.
template <class Fn>
void with_table(Tables& t, uint8_t op, Fn&& fn) {
    int table = (op >> 2) & 1;
    switch (op & 3) {
        case 0: fn(t.c1[table], 2); break;
        case 1: fn(t.c2[table], 4); break;
        case 2: fn(t.c3[table], 8); break;
        default: fn(t.c4[table], 16); break;
    }
}

bool is_bits(uint8_t op) { return (op & 0x80) != 0; }
bool adapts(uint8_t op) { return (op & 0x10) != 0; }

// After Init, `end` is the end of the raw-bit area, where the rANS area
// begins; buf_end is the end of the bytes held.
void check_cursors(const dova::DecodeFrame& f, const uint8_t* buf_end) {
    FUZZ_EXPECT(f.ptr_bits >= f.begin + 12 && f.ptr_bits <= f.end, "bit cursor left its area");
    FUZZ_EXPECT(f.RansPtr() >= f.end && f.RansPtr() <= f.rans_end && f.rans_end <= buf_end,
                "rANS cursor left its area");
}

void read_untrusted(const uint8_t* pattern, size_t pattern_len, const uint8_t* payload,
                    size_t payload_len) {
    // Exactly sized, so one byte too far is a heap overflow.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[payload_len == 0 ? 1 : payload_len]);
    if (payload_len != 0) std::memcpy(buf.get(), payload, payload_len);
    const uint8_t* begin = buf.get();
    const uint8_t* end = begin + payload_len;

    dova::DecodeFrame frame;
    Tables tables;
    try {
        int32_t size = frame.Init(begin, end);
        if (size == dova::FRAME_END_MARKER) {
            FUZZ_EXPECT(payload_len >= 4 && frame.num_syms == 0, "end marker");
            return;
        }
        FUZZ_EXPECT(size >= 28 && static_cast<size_t>(size) <= payload_len,
                    "frame size outside the bytes held");
        check_cursors(frame, end);
        for (uint32_t i = 0; i < MAX_READS && frame.num_syms != 0; i++) {
            uint8_t op = pattern[i % pattern_len];
            if (is_bits(op)) {
                uint32_t nb = op & 31;
                uint32_t v = frame.ReadBits(nb);
                FUZZ_EXPECT(nb == 32 || v >> nb == 0, "raw field wider than asked");
            } else {
                with_table(tables, op, [&](auto& cdf, int32_t n) {
                    int32_t s = frame.ReadCDF(cdf);
                    FUZZ_EXPECT(s >= 0 && s < n, "symbol out of range");
                    if (adapts(op)) dova::cdf_update(cdf, s);
                });
            }
            check_cursors(frame, end);
        }
    } catch (const dova::FatalStop&) {
        // A refused frame: the expected end for most inputs.
    }
}

struct ItemRecord {
    uint8_t op;
    uint32_t value;
    uint32_t nb;
};

void round_trip(const uint8_t* pattern, size_t pattern_len, const uint8_t* payload,
                size_t payload_len) {
    // Reused from input to input: the writer needs no cleared buffer.
    static std::vector<uint8_t> out(RT_FRAME_BYTES);
    static std::vector<uint32_t> syms(RT_MAX_RANS_SYMS);
    dova::CodeFrame writer;
    writer.Init(out.data(), out.data() + out.size(), syms.data(), RT_MAX_RANS_SYMS);
    Tables wt;
    std::vector<ItemRecord> items;
    size_t at = 0;
    uint32_t frame_size = 0;
    // Worst case of the frame's size so far: every symbol emits at most one
    // 16-bit word; raw bits, the head, the four flush bytes, the lane states
    // and the buffer's unused last byte besides. (CodeFrame::NeedsFlush is
    // tuned for the compressor's blocks, not for arbitrary item mixes.)
    uint64_t raw_bits = 0;
    uint64_t symbols = 0;
    auto may_add = [&]() {
        uint64_t worst = 12 + (raw_bits + 24 + 7) / 8 + 4 + 16 + 2 * (symbols + 1) + 1;
        return worst <= RT_FRAME_BYTES && symbols + 1 < RT_MAX_RANS_SYMS;
    };
    try {
        for (size_t i = 0; at < payload_len && may_add(); i++) {
            uint8_t op = pattern[i % pattern_len];
            if (is_bits(op)) {
                uint32_t nb = (op & 31) % 24 + 1;
                uint32_t v = 0;
                for (uint32_t k = 0; k < 3 && at < payload_len; k++) v = v << 8 | payload[at++];
                v &= (1u << nb) - 1;
                writer.WriteBits(v, nb);
                raw_bits += nb;
                items.push_back({op, v, nb});
            } else {
                with_table(wt, op, [&](auto& cdf, int32_t n) {
                    int32_t s = payload[at++] % n;
                    writer.WriteCDF(cdf, s);
                    symbols++;
                    if (adapts(op)) dova::cdf_update(cdf, s);
                    items.push_back({op, static_cast<uint32_t>(s), 0});
                });
            }
        }
        if (items.empty()) return;
        frame_size = writer.Flush();
    } catch (const dova::FatalStop&) {
        defect("the frame writer refused items that fit its buffer");
    }

    std::unique_ptr<uint8_t[]> buf(new uint8_t[frame_size]);
    std::memcpy(buf.get(), out.data(), frame_size);
    dova::DecodeFrame reader;
    Tables rt;
    try {
        int32_t size = reader.Init(buf.get(), buf.get() + frame_size);
        FUZZ_EXPECT(size == static_cast<int32_t>(frame_size), "Init size");
        FUZZ_EXPECT(reader.num_syms == items.size(), "item count");
        for (const ItemRecord& item : items) {
            if (is_bits(item.op)) {
                FUZZ_EXPECT(reader.ReadBits(item.nb) == item.value, "raw field changed");
            } else {
                with_table(rt, item.op, [&](auto& cdf, int32_t) {
                    int32_t s = reader.ReadCDF(cdf);
                    FUZZ_EXPECT(s == static_cast<int32_t>(item.value), "symbol changed");
                    if (adapts(item.op)) dova::cdf_update(cdf, s);
                });
            }
        }
        FUZZ_EXPECT(reader.num_syms == 0, "items left");
    } catch (const dova::FatalStop&) {
        defect("the frame reader refused a frame the writer made");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < 2) return 0;
    size_t pattern_len = (data[0] & 31) + 1;
    if (size < 1 + pattern_len) return 0;
    const uint8_t* pattern = data + 1;
    const uint8_t* payload = data + 1 + pattern_len;
    size_t payload_len = size - 1 - pattern_len;
    if (data[0] & 0x80)
        round_trip(pattern, pattern_len, payload, payload_len);
    else
        read_untrusted(pattern, pattern_len, payload, payload_len);
    expect_no_output();
    return 0;
}
