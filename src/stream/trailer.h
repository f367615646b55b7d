#pragma once
// The checksum trailer and what may follow a stream's terminator.
//
// A stream ends with a zero item count. Readers stop there and never look
// further, so 20 bytes placed right after it carry the data's length and
// CRC-32 without changing how any reader decodes the stream:
//
//   0  4 bytes  "DVCK"
//   4  8 bytes  length of the uncompressed data, big-endian
//  12  4 bytes  CRC-32 of the uncompressed data, big-endian
//  16  4 bytes  CRC-32 of bytes 0..15, big-endian
//
// The trailer's own CRC tells a real trailer from other bytes that happen to
// start with the magic. After the terminator there are then five cases:
//   - a valid trailer: the data is compared with it;
//   - the magic followed by fewer than 16 bytes, or by a failed own CRC: the
//     trailer itself is damaged;
//   - anything else, when the input's last 20 bytes form a valid trailer:
//     the stream ended early (a frame count damaged into a terminator);
//   - anything else: a stream written without a trailer, decoded as is.

#include <cstddef>
#include <cstdint>

#include "stream/stream_io.h"

namespace dova {

constexpr uint32_t TRAILER_SIZE = 20;
constexpr uint8_t TRAILER_MAGIC[4] = {'D', 'V', 'C', 'K'};

enum class StreamEnd : uint8_t {
    plain,            // no trailer: nothing to verify
    verified,         // a valid trailer that the decoded data agrees with
    mismatch,         // a valid trailer that the decoded data contradicts
    trailer_corrupt,  // the magic with too few bytes or a failed own CRC
    ends_early,       // the input's last 20 bytes are a trailer the stream never reached
};

struct StreamEndInfo {
    StreamEnd end = StreamEnd::plain;
    uint64_t stored_size = 0;
    uint32_t stored_crc = 0;
    uint64_t bytes_after = 0;   // after a valid trailer
    uint64_t bytes_past = 0;    // everything after the terminator
    uint64_t bytes_read = 0;    // of those, what was read from the source here
};

void trailer_write(uint8_t (&out)[TRAILER_SIZE], uint64_t size, uint32_t crc);

// True when `in` is a trailer (magic and own CRC); sets size and crc.
bool trailer_parse(const uint8_t* in, uint64_t& size, uint32_t& crc);

// Examines everything after the terminator: `tail` holds the tail_len bytes
// already read past it, the source the rest, which is read to its end.
// `scratch` (at least 4096 bytes) is used for that reading. With
// `compare`, a valid trailer is checked against decoded_size and
// decoded_crc (verified or mismatch); without, a valid trailer counts as
// verified. Returns false when the source failed (see source.err).
bool stream_end_examine(const uint8_t* tail, size_t tail_len, StreamSource& source,
                        uint8_t* scratch, size_t scratch_size, bool compare,
                        uint64_t decoded_size, uint32_t decoded_crc, StreamEndInfo& info);

}  // namespace dova
