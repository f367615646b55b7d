#pragma once
// The compression driver: one input into one compressed stream.

#include <cstdint>

#include "stream/stream_io.h"

namespace dova {

struct EncodeParams {
    uint32_t window_bits = 22;  // the largest window, 15..28
    uint32_t threads = 1;       // every thread of the call, the calling one included
    bool write_trailer = true;  // the checksum trailer after the terminator
    int64_t size_hint = -1;     // the promised input length, or -1 when unknown
    // The whole input as one segment, through the two-stage pipeline: the
    // reference stream for any length. Otherwise segments of
    // segment_size(hist_bits) are parsed in parallel (stream/segment_engine.h),
    // which gives the same stream for inputs of at most one segment.
    bool exact = false;
    uint64_t segment_bytes = 0;  // tests: another segment size (whole blocks); 0 the default
    // The asked window whatever the input's length, for tests that pin
    // streams at large windows with small inputs.
    bool force_window = false;
    // The most the call may allocate; 0 for no limit. A default thread
    // count (threads_chosen false) is lowered to fit (segments: also to a
    // quarter of the memory there is); an explicit count that does not fit,
    // or one thread that does not, ends the call with
    // DriverError::memory_limit before allocating.
    uint64_t memory_limit = 0;
    bool threads_chosen = false;  // the caller asked for `threads` itself
};

// What compressing with a window of 2^hist_bits bytes allocates with that
// many threads through the two-stage pipeline (-exact, and inputs of at
// most one segment): the window, the buffers of one block and one frame,
// the parser's table and the four finders' tables, and with a second
// thread its own window, block buffers and queue. The segmented driver's
// is segment_memory() (stream/segment_engine.h).
uint64_t encoder_memory_bytes(uint32_t hist_bits, uint32_t threads);

// Compresses everything from `source` into `sink`. Reports the memory
// set-up and progress as events. A failed self-check throws FatalStop;
// failures of the callbacks and a broken length promise are returned, and
// then what was written is not a finished stream.
DriverResult encode_stream(const EncodeParams& params, StreamSource& source, StreamSink& sink,
                           const StreamEvents& events);

}  // namespace dova
