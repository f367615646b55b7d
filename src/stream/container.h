#pragma once
// The compressed stream's outer layout:
//   0  2 bytes  hist_bits, big-endian (the window holds 2^hist_bits bytes)
//   2  2 bytes  frame_bits, big-endian (a frame is at most 2^frame_bits bytes)
//   4  frames back to back; each starts with its non-zero item count
//   .. 4 zero bytes: the terminator, where the next frame's count would be
// No signature, length or checksum. The model, the repeat history and the
// window carry over from frame to frame.

#include <cstdint>

namespace dova {

// What the writer produces and what the reader accepts.
constexpr uint32_t HIST_BITS_MIN = 12;
constexpr uint32_t HIST_BITS_MAX = 28;
constexpr uint32_t FRAME_BITS_WRITE_MIN = 14;
constexpr uint32_t FRAME_BITS_WRITE_MAX = 17;
constexpr uint32_t FRAME_BITS_READ_MIN = 12;
constexpr uint32_t FRAME_BITS_READ_MAX = 20;
constexpr uint32_t STREAM_HEADER_SIZE = 4;
constexpr uint32_t STREAM_TERMINATOR_SIZE = 4;

// The smallest window larger than the whole input, within
// 2^12..2^window_bits: the bit length of the size, clamped.
inline uint32_t container_choose_hist_bits(uint32_t window_bits, uint64_t input_size) {
    uint32_t hist_bits = window_bits;
    while (hist_bits > HIST_BITS_MIN && input_size < (uint64_t(1) << (hist_bits - 1))) hist_bits--;
    return hist_bits;
}

inline uint32_t container_choose_frame_bits(uint32_t hist_bits) {
    uint32_t f = hist_bits - 2;
    return f < FRAME_BITS_WRITE_MIN ? FRAME_BITS_WRITE_MIN
                                    : (f > FRAME_BITS_WRITE_MAX ? FRAME_BITS_WRITE_MAX : f);
}

// The most input bytes one frame of 2^frame_bits bytes carries: the block
// size, chosen so that a block's commands always fit in its frame.
inline uint32_t container_block_limit(uint32_t frame_bits) {
    return (1u << frame_bits) * 15 / 16 - 512;
}

inline void container_write_header(uint8_t* out, uint32_t hist_bits, uint32_t frame_bits) {
    out[0] = static_cast<uint8_t>(hist_bits >> 8);
    out[1] = static_cast<uint8_t>(hist_bits);
    out[2] = static_cast<uint8_t>(frame_bits >> 8);
    out[3] = static_cast<uint8_t>(frame_bits);
}

}  // namespace dova
