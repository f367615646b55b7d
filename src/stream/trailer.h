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
// The 20 bytes after a terminator count as a trailer when at least three of
// their first four bytes match the magic, or when their own CRC holds, so
// that no single damaged byte can make a trailer look like foreign bytes
// and switch the check off. A trailer so recognised must be sound (the
// whole magic and its own CRC) and agree with the data; anything else is
// damage. Fewer than 20 bytes that end the input count as a cut trailer
// when they pass the magic test, or, for 1 to 3 bytes, when they equal the
// start of the magic. Random bytes pass the three-of-four test with a
// probability of about 2.4e-7, zero padding never.
//
// Bytes that are not a trailer follow a plain stream: they are read to the
// input's end (a pipe too), counted and never decoded. When their first 4
// bytes are not a valid stream header and the input's last 20 bytes are a
// sound trailer, the stream ended early (a frame count damaged into a
// terminator), which is damage as well.

#include <cstddef>
#include <cstdint>

#include "stream/stream_io.h"

namespace dova {

constexpr uint32_t TRAILER_SIZE = 20;
constexpr uint8_t TRAILER_MAGIC[4] = {'D', 'V', 'C', 'K'};

enum class StreamEnd : uint8_t {
    plain,            // no trailer: nothing to verify
    verified,         // a sound trailer that the decoded data agrees with
    mismatch,         // a sound trailer that the decoded data contradicts
    trailer_corrupt,  // a recognised trailer that is cut or fails its own checks
    ends_early,       // the input's last 20 bytes are a trailer the stream never reached
};

struct StreamEndInfo {
    StreamEnd end = StreamEnd::plain;
    uint64_t stored_size = 0;
    uint32_t stored_crc = 0;
    // Plain: the bytes after the terminator (all read, none decoded).
    uint64_t bytes_after = 0;
    // Plain: the 4 bytes after the terminator form a valid stream header.
    bool header_follows = false;
    // From the header to the trailer's end, or to the input's end after a
    // plain stream.
    uint64_t stream_size = 0;
};

void trailer_write(uint8_t (&out)[TRAILER_SIZE], uint64_t size, uint32_t crc);

// True when `in` is a sound trailer (the whole magic and its own CRC); sets
// size and crc.
bool trailer_parse(const uint8_t* in, uint64_t& size, uint32_t& crc);

// True when the 4 bytes are a header a reader accepts.
bool stream_header_valid(const uint8_t* header);

// Examines what follows a terminator. `after` holds the first `held`
// (at most 20) bytes after it, already read; this reads up to 20 in all
// and, when they are not a trailer, the rest of the input into `scratch`
// (at least 64 bytes). With a sound trailer info.end is `verified` (the
// caller compares the data), and nothing beyond the trailer is read.
// Returns the bytes after the terminator that belong to the stream (the
// trailer's, or all of them after a plain stream), or -1 when the source
// failed (see source.err).
int64_t stream_end_read(uint8_t (&after)[TRAILER_SIZE], size_t held, StreamSource& source,
                        uint8_t* scratch, size_t scratch_size, StreamEndInfo& info);

}  // namespace dova
