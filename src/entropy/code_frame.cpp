/*
 * Finishes a frame in the caller's buffer from symbols and raw bits gathered by the inline
 * writers. Init must run first, since it sets the pointers and limits those writers check. Flush
 * then codes the symbols, closes the gap between the two areas and fills in the header last.
 */
#include "entropy/code_frame.h"

#include <cstring>

#include "entropy/rans.h"
#include "support/bits.h"

namespace dova {

namespace {

void store_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void CodeFrame::Init(uint8_t* begin_, uint8_t* end_, uint32_t* rans_syms_,
                     uint32_t max_rans_syms_) {
    begin = begin_;
    end = end_;
    ptr_bits = begin + FRAME_HEADER_SIZE;
    word = 0;
    word_bits = 0;
    flush_limit = static_cast<int32_t>(end - begin) * 15 / 16;
    num_syms = 0;
    rans_syms = rans_syms_;
    num_rans_syms = 0;
    max_rans_syms = max_rans_syms_;
    rans_cost = 0;
}

uint32_t CodeFrame::Flush() {
    // Drain the bit buffer: always four bytes, the tail of the raw-bit area.
    // The decoder's read-ahead never goes past them.
    for (int i = 0; i < 4; i++) {
        CHECK(ptr_bits < end);
        *ptr_bits++ = static_cast<uint8_t>(word >> 24);
        word <<= 8;
        // At most 7 bits are pending, so Min stops the count wrapping below zero.
        word_bits -= Min<uint32_t>(word_bits, 8);
    }

    // The buffer's last byte is never written.
    uint8_t* wptr = end - 1;
    uint32_t s[4] = {RANS_MID, RANS_MID, RANS_MID, RANS_MID};
    // rANS decodes in the reverse of coding order, so the last symbol goes first.
    for (uint32_t i = num_rans_syms; i-- > 0;) {
        uint32_t entry = rans_syms[i];
        uint32_t start = entry & 0xFFFF;
        uint32_t freq = entry >> 16;
        uint32_t& x = s[i & 3];
        // A renormalisation word is written when x reaches freq << 18.
        if (x >= (freq << 18)) CHECK_MSG(wptr - ptr_bits >= 2, "wptr >= ptr_bits");
        x = rans_enc_put(x, wptr, start, freq);
    }
    // Output grows downwards, so lane 0 goes last to stand first in memory.
    for (int lane = 3; lane >= 0; lane--) {
        CHECK_MSG(wptr - ptr_bits >= 4, "wptr >= ptr_bits");
        rans_enc_flush(s[lane], wptr);
    }

    uint32_t rans_size = static_cast<uint32_t>((end - 1) - wptr);
    // The areas may overlap, which memcpy would not allow.
    std::memmove(ptr_bits, wptr, rans_size);
    // Without raw bits this is 12 + 4 = 16, the least DecodeFrame::Init accepts.
    uint32_t rans_offset = static_cast<uint32_t>(ptr_bits - begin);
    // A count of zero reads back as FRAME_END_MARKER.
    store_be32(begin, num_syms);
    store_be32(begin + 4, rans_offset);
    store_be32(begin + 8, rans_size);

    ptr_bits = begin + FRAME_HEADER_SIZE;
    word = 0;
    word_bits = 0;
    num_syms = 0;
    num_rans_syms = 0;
    rans_cost = 0;
    return rans_offset + rans_size;
}

}  // namespace dova
