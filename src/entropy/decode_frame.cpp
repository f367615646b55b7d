#include "entropy/decode_frame.h"

namespace dova {

namespace {

uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Four little-endian 32-bit lane states open every rANS area.
constexpr uint32_t LANE_STATES_SIZE = 16;

}  // namespace

int32_t DecodeFrame::Init(const uint8_t* begin_, const uint8_t* end_) {
    begin = begin_;
    end = end_;
    // A head or size beyond the bytes held is reported like a frame longer
    // than the reader's buffer.
    const uint64_t held = static_cast<uint64_t>(end - begin);
    CHECK_MSG(held >= 4, "consumed_frame_size <= frame_read");
    num_syms = load_be32(begin);
    num_items = num_syms;
    bits_read = 0;
    if (num_syms == 0) return FRAME_END_MARKER;
    CHECK_MSG(held >= 12, "consumed_frame_size <= frame_read");
    uint32_t rans_offset = load_be32(begin + 4);
    uint32_t rans_size = load_be32(begin + 8);
    // The raw-bit area holds at least the 4 bytes of padding every writer
    // adds, so a frame head is followed by at least 16 bytes before its lanes.
    CHECK(rans_offset >= 16);
    CHECK_MSG(rans_size >= LANE_STATES_SIZE, "rans_size >= 16");
    const uint64_t frame_size = uint64_t(rans_offset) + rans_size;
    CHECK_MSG(frame_size <= held, "consumed_frame_size <= frame_read");

    ptr_bits = begin + 12;
    const uint8_t* ptr_rans = begin + rans_offset;
    rans_end = ptr_rans + rans_size;
    // From here on raw bits are read only inside the raw-bit area, which
    // ends where the rANS area begins.
    end = ptr_rans;
    word = 0;
    word_bits = 0;
    for (uint32_t lane = 0; lane < 4; lane++) rans_state[lane] = rans_dec_init(ptr_rans);
    const uint32_t words = (rans_size - LANE_STATES_SIZE) / 2;
    rans_words_end = ptr_rans + 2 * words;
    rans_word = -int64_t(words);
    // frame_size <= held, and the caller's buffer is far below 2^31 bytes.
    return static_cast<int32_t>(frame_size);
}

}  // namespace dova
