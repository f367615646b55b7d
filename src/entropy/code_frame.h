#pragma once
// One frame being written: coded symbols through four interleaved rANS
// lanes, raw bit fields stored verbatim, and a 12-byte header.
//
// Layout (header fields big-endian 32-bit):
//   0   num_syms     items in the frame: rANS symbols plus raw bit fields
//   4   rans_offset  12 + R, where the rANS area starts
//   8   rans_size    L, bytes of the rANS area
//   12  raw bits     every field in order, MSB first, then 4 flush bytes
//                    holding the 0..7 leftover bits at the top (R bytes)
//   12+R lane states lanes 0..3, each 32-bit little-endian (16 bytes)
//   ...  words       16-bit big-endian renormalisation words, in the order
//                    the decoder consumes them (L - 16 bytes)
//
// The k-th symbol of the frame belongs to lane k mod 4. While a block is
// coded a symbol costs one store of (freq << 16 | start) into the caller's
// array; all rANS arithmetic happens in one backward pass at Flush(), which
// writes the lanes' bytes down from the buffer's end and then moves them
// next to the raw bits, so the frame is built in place without a second
// buffer. The frame owns no memory.

#include <cstdint>

#include "entropy/cdf.h"
#include "support/check.h"
#include "support/log2_table.h"

namespace dova {

constexpr uint32_t FRAME_HEADER_SIZE = 12;

struct CodeFrame {
    uint8_t* begin;
    uint8_t* end;
    uint8_t* ptr_bits;
    uint32_t word;       // pending raw bits, oldest at bit 31
    uint32_t word_bits;  // 0..7 between calls
    int32_t flush_limit;
    uint32_t num_syms;
    uint32_t* rans_syms;
    uint32_t num_rans_syms;
    uint32_t max_rans_syms;
    uint32_t rans_cost;  // 1/32 bits, the estimate NeedsFlush() uses

    void Init(uint8_t* begin_, uint8_t* end_, uint32_t* rans_syms_, uint32_t max_rans_syms_);

    // True when the frame is close to the capacity of its symbol array or
    // its buffer. The rANS share of the estimate is the cost in bits / 256.
    bool NeedsFlush() const {
        if (num_rans_syms + 8 >= max_rans_syms) return true;
        uint32_t used = static_cast<uint32_t>(ptr_bits - begin);
        return used + (rans_cost >> 13) + 64 >= static_cast<uint32_t>(flush_limit);
    }

    void WriteRange(uint16_t start, uint16_t freq) {
        CHECK_MSG(num_rans_syms != max_rans_syms, "num_rans_syms <= max_rans_syms");
        CHECK(freq > 0);
        num_syms++;
        rans_syms[num_rans_syms++] = uint32_t(freq) << 16 | start;
        rans_cost += log2_lut[freq >> 6];
    }

    template <class Cdf>
    void WriteCDF(const Cdf& cdf, int32_t sym) {
        WriteRange(cdf.c[sym], static_cast<uint16_t>(cdf.c[sym + 1] - cdf.c[sym]));
    }

    // Appends the nb low bits of v (nb 1..24).
    void WriteBits(uint32_t v, uint32_t nb) {
        DCHECK(nb >= 1 && nb <= 24);
        CHECK(v < (1u << nb));
        num_syms++;
        word |= v << (32 - word_bits - nb);
        word_bits += nb;
        while (word_bits > 7) {
            CHECK(ptr_bits < end);
            *ptr_bits++ = static_cast<uint8_t>(word >> 24);
            word <<= 8;
            word_bits -= 8;
        }
    }

    // Lays out the frame at begin and returns its size in bytes; leaves the
    // frame empty for another frame at the same begin.
    uint32_t Flush();
};

}  // namespace dova
