#pragma once
// Reads the compressor's input and holds it to its promised length.
//
// The window is sized from the input's length, so the caller states it up
// front (size_hint), or says it is unknown (-1: pipes and the like; then
// the encoder holds what it reads until it can choose). A stated length is
// a promise: reading never goes past it, and an input that ends before it
// (it shrank while being read) or has a byte beyond it (it grew) is
// reported as such, so a stream is never finished over data other than
// what was measured.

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

    // size_hint: the promised length, or negative when unknown.
    void Open(StreamSource& src, int64_t size_hint);

    // Reads up to n bytes into dst; returns the count, less than n only at
    // the end of the input, after a failure, or where the promise broke.
    size_t Read(uint8_t* dst, size_t n);

    bool Failed() const { return source->failed || shrank || grew; }
};

}  // namespace dova
