#pragma once
// The decompression driver: one compressed stream back into its bytes.

#include <cstddef>
#include <cstdint>

#include "stream/container.h"
#include "stream/stream_io.h"
#include "stream/trailer.h"

namespace dova {

struct DecodeParams {
    uint32_t threads = 1;
    // Examine what follows the terminator (the trailer rules); off only for
    // callers that must stop reading at the terminator.
    bool examine_end = true;
};

// Checks the 4 header bytes (header_read of them were read): throws
// FatalStop{not_a_stream} naming the failed condition, else sets the sizes.
void decoder_read_header(const uint8_t (&header)[STREAM_HEADER_SIZE], size_t header_read,
                         uint32_t& hist_bits, uint32_t& frame_bits);

// Decodes the stream from `source` into `sink`, or only counts and
// checksums the bytes when sink is null. Reports the memory set-up and
// progress as events. A failed check on the stream throws FatalStop;
// failures of the callbacks are returned. end_info tells what followed the
// terminator; the caller judges it against the result.
DriverResult decode_stream(const DecodeParams& params, StreamSource& source, StreamSink* sink,
                           const StreamEvents& events, StreamEndInfo& end_info);

}  // namespace dova
