#pragma once
// Reads the compressor's input and holds it to its promised length.
//
// The window is sized from the input's length, so the caller states it up
// front (size_hint), or says it is unknown (-1: pipes and the like); then
// the driver reads ahead far enough to choose (ReadAhead), and Read serves
// the bytes held so before reading on. A stated length is a promise: reading
// never goes past it, and an input that ends before it (it shrank while being
// read) or has a byte beyond it (it grew) is reported as such, so a stream
// is never finished over data other than what was measured.

#include <cstddef>
#include <cstdint>

#include "stream/stream_io.h"

namespace dova {

constexpr uint64_t INPUT_SIZE_UNKNOWN = ~uint64_t(0);

struct InputReader {
    StreamSource* source = nullptr;
    uint64_t measured_size = INPUT_SIZE_UNKNOWN;
    bool measurable = false;
    uint64_t bytes_read = 0;
    bool shrank = false;
    bool grew = false;
    // Read ahead and not yet served by Read; owned by the caller, who may
    // move them (Hold) but keeps them until they are served.
    const uint8_t* held = nullptr;
    size_t held_len = 0;

    // size_hint: the promised length, or negative when unknown.
    void Open(StreamSource& src, int64_t size_hint);

    // Reads up to n bytes into dst; returns the count, less than n only at
    // the end of the input, after a failure, or where the promise broke.
    size_t Read(uint8_t* dst, size_t n);

    // Reads an unmeasured input on into buf[have, upto), before anything
    // is served; buf[0, have) holds what earlier calls read (into a buffer
    // since moved). Then buf holds all of it for Read; returns that count,
    // less than upto only at the end of the input or after a failure.
    size_t ReadAhead(uint8_t* buf, size_t have, size_t upto);
    // The held bytes now live at buf.
    void Hold(const uint8_t* buf) { held = buf; }

    bool Failed() const { return source->failed || shrank || grew; }
};

}  // namespace dova
