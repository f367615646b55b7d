#pragma once
// The compression driver: one input into one compressed stream.

#include <cstdint>

#include "stream/stream_io.h"

namespace dova {

struct EncodeParams {
    uint32_t window_bits = 22;  // the largest window, 15..28
    uint32_t threads = 1;       // 1 runs every stage on the calling thread
    bool write_trailer = true;  // the checksum trailer after the terminator
    int64_t size_hint = -1;     // the promised input length, or -1 when unknown
    // The asked window whatever the input's length, for tests that pin
    // streams at large windows with small inputs.
    bool force_window = false;
};

// Compresses everything from `source` into `sink`. Reports the memory
// set-up and progress as events. A failed self-check throws FatalStop;
// failures of the callbacks and a broken length promise are returned, and
// then what was written is not a finished stream.
DriverResult encode_stream(const EncodeParams& params, StreamSource& source, StreamSink& sink,
                           const StreamEvents& events);

}  // namespace dova
