#pragma once
// Walks a stream's frame heads without decoding them.
//
// Each head holds the frame's item count, the offset of its rANS area and
// that area's size, so the frame's length is offset + size and the next
// head follows it. The same bounds as the decoder's apply (a frame must fit
// the reader's buffer of 2^frame_bits bytes, its areas must have their
// least sizes), with the decoder's messages, so a stream this walk accepts
// is at least well framed. Nothing is allocated beyond one small buffer.

#include <cstdint>

#include "stream/stream_io.h"
#include "stream/trailer.h"

namespace dova {

struct InspectResult {
    uint32_t hist_bits = 0;
    uint32_t frame_bits = 0;
    uint64_t frames = 0;
    uint64_t stream_size = 0;  // header to the trailer's end, or to the input's end when plain
};

// Throws FatalStop (not_a_stream for the header, check otherwise) for a
// stream that is not well framed; returns false when the source failed.
// header: the 4 header bytes when already read (a joined stream), else
// null. The trailer rules are the decoder's, and nothing after a trailer
// is read; a sound trailer counts as verified.
bool inspect_stream(StreamSource& source, const uint8_t* header, InspectResult& result,
                    StreamEndInfo& end_info);

}  // namespace dova
