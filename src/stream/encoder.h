#pragma once
// The compression driver: one input into one compressed stream.

#include <cstdint>

#include "stream/stream_io.h"

namespace dova {

struct EncodeParams {
    uint32_t window_bits = 22;  // the largest window, 15..28
    uint32_t threads = 1;       // every thread of the call, the calling one included
    bool threads_default = false;  // the count is the default: lowered to fit in memory
    uint64_t memory_limit = 0;     // bytes the call may take, 0 for no limit
    bool write_trailer = true;  // the checksum trailer after the terminator
    int64_t size_hint = -1;     // the promised input length, or -1 when unknown
    // The whole input as one segment, through the two-stage pipeline: the
    // reference stream for any length. Otherwise segments of
    // segment_size(hist_bits) are parsed in parallel (stream/segment_engine.h),
    // which gives the same stream for inputs of at most one segment.
    bool exact = false;
    uint64_t segment_bytes = 0;  // tests: another segment size (whole blocks); 0 the default
};

// Compresses everything from `source` into `sink`. Reports the memory
// set-up and progress as events. A failed self-check throws FatalStop;
// failures of the callbacks and a broken length promise are returned, and
// then what was written is not a finished stream.
DriverResult encode_stream(const EncodeParams& params, StreamSource& source, StreamSink& sink,
                           const StreamEvents& events);

}  // namespace dova
