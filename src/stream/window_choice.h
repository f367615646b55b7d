#pragma once
// The window and frame sizes a stream is written with, for an input of a
// known length and for one still being read.
//
// Every input of 2^(window_bits-1) bytes or more gets the asked window, so
// an input of unknown length needs to be read ahead only that far: if it
// ends sooner its length is known, and it gets exactly the sizes a file of
// that length gets (the same stream, and memory sized to it); if it does
// not, it gets the asked window whatever follows.

#include <cstdint>

#include "stream/container.h"

namespace dova {

struct WindowChoice {
    bool decided = false;  // false: read on, the sizes below are not set
    uint32_t hist_bits = 0;
    uint32_t frame_bits = 0;
};

// The most bytes of an input of unknown length to hold before choosing.
inline uint64_t window_read_ahead(uint32_t window_bits) {
    return uint64_t(1) << (window_bits - 1);
}

// buffered: the input's bytes seen so far; ended: whether the input ended
// right after them (always true for a measured input, buffered being its
// length).
inline WindowChoice window_choose(uint32_t window_bits, uint64_t buffered, bool ended) {
    WindowChoice c;
    if (!ended && buffered < window_read_ahead(window_bits)) return c;
    c.decided = true;
    c.hist_bits = container_choose_hist_bits(window_bits, buffered);
    c.frame_bits = container_choose_frame_bits(c.hist_bits);
    return c;
}

}  // namespace dova
