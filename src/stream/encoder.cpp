// The compression driver: the encoder's state machine (stream/cstream.h)
// run against a source and a sink. It reads and writes through them as it
// goes, so this is only the set-up and the result.

#include "stream/encoder.h"

#include "stream/container.h"
#include "stream/cstream.h"
#include "stream/encode_core.h"
#include "stream/finder_thread.h"
#include "stream/input_reader.h"
#include "support/clock.h"

namespace dova {

uint64_t encoder_memory_bytes(uint32_t hist_bits, uint32_t threads) {
    const uint32_t frame_bits = container_choose_frame_bits(hist_bits);
    const uint64_t window = uint64_t(1) << hist_bits;
    const uint64_t frame = uint64_t(1) << frame_bits;
    const uint64_t input_capacity = container_block_limit(frame_bits) + ENCODE_LOOKAHEAD_EXTRA;
    uint64_t bytes = 4 * frame * sizeof(uint32_t) + window + input_capacity + frame +
                     sizeof(ParseNodes) + Finders::Bytes(hist_bits);
    if (threads >= 2)
        bytes += window + 2 * input_capacity + uint64_t(FINDER_QUEUE_WORDS) * sizeof(uint32_t);
    return bytes;
}

DriverResult encode_stream(const EncodeParams& params, StreamSource& source, StreamSink& sink,
                           const StreamEvents& events) {
    InputReader input;
    input.Open(source, params.size_hint);
    CStream s;
    // The sink holds the output limit.
    s.Init(params, events, params.memory_limit, 0);
    const CStreamStatus status = s.Pull(input, sink);

    DriverResult result;
    result.threads = s.threads_used;
    if (s.seg != nullptr) {
        result.hist_bits = s.HistBits();
        result.frame_bits = s.FrameBits();
    } else {
        result.hist_bits = s.chosen.hist_bits;
        result.frame_bits = s.chosen.frame_bits;
    }
    switch (status) {
        case CStreamStatus::ended:
            result.bytes_in = s.bytes_in;
            result.bytes_out = s.bytes_out;
            result.crc = s.crc;
            result.frames = s.frames;
            result.elapsed_ms = clock_ms() - s.start_ms;
            return result;
        case CStreamStatus::size_shrank:
            result.error = DriverError::size_shrank;
            break;
        case CStreamStatus::size_grew:
            result.error = DriverError::size_grew;
            break;
        case CStreamStatus::memlimit:
            result.error = DriverError::memory_limit;
            result.memory_bytes = s.memory_bytes;
            break;
        case CStreamStatus::read_failed:
            result.error = DriverError::read_failed;
            result.sys_errno = source.err;
            break;
        case CStreamStatus::write_failed:
        case CStreamStatus::outlimit:
        case CStreamStatus::more:
            result.error = DriverError::write_failed;
            result.sys_errno = sink.err;
            break;
    }
    // What was written is not a stream; the counts of a finished one are
    // not given. The one-segment path counts the frames written.
    if (s.seg == nullptr) result.frames = s.frames;
    return result;
}

}  // namespace dova
