#pragma once
// The decompression driver: one compressed stream back into its bytes, read
// through a source and written to a sink, as a loop over the push engine
// (stream/dstream.h), which does the decoding.

#include <cstddef>
#include <cstdint>

#include "stream/container.h"
#include "stream/stream_io.h"
#include "stream/trailer.h"

namespace dova {

struct DecodeParams {
    uint32_t threads = 1;
    // The stream's 4 header bytes when the caller already read them (a
    // stream joined after another), else null.
    const uint8_t* header = nullptr;
    // The most the call may allocate; 0 for no limit. Two threads that do
    // not fit fall back to one; when one does not fit either, the call
    // ends with DriverError::memory_limit before allocating anything.
    uint64_t memory_limit = 0;
    // Called where the command thread is about to start; a std::system_error
    // it throws is taken as a failed start (tests reach the fallback so).
    void (*before_thread_start)() = nullptr;
};

// Checks the 4 header bytes (header_read of them were read): throws
// FatalStop{not_a_stream} naming the failed condition, else sets the sizes.
void decoder_read_header(const uint8_t (&header)[STREAM_HEADER_SIZE], size_t header_read,
                         uint32_t& hist_bits, uint32_t& frame_bits);

// What decoding a stream of these sizes allocates with that many threads.
uint64_t decoder_memory_bytes(uint32_t hist_bits, uint32_t frame_bits, uint32_t threads);

// Decodes the stream from `source` into `sink`, or only counts and
// checksums the bytes when sink is null. Reports the memory set-up and
// progress as events. A failed check on the stream throws FatalStop;
// failures of the callbacks are returned. end_info tells what followed the
// terminator, the trailer already compared with the data. Nothing after a
// trailer is read; after a plain stream the rest of the input is read to
// its end, counted and never decoded.
//
// With threads >= 2 the commands are decoded on a second thread (more bring
// nothing); if it cannot be started, the call runs on one. The callbacks
// run on the calling thread only, the output and every result and message
// are the same for any thread count, and the second thread has ended
// before the call returns or throws.
DriverResult decode_stream(const DecodeParams& params, StreamSource& source, StreamSink* sink,
                           const StreamEvents& events, StreamEndInfo& end_info);

}  // namespace dova
