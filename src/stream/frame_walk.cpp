/*
 * Measures a stream by hopping from frame to frame. The header gives the frame capacity, then each
 * head yields a length whose remaining bytes are read and thrown away, until a zero word ends the
 * frames and stream_end_read handles what follows. A failed source returns false, while a short
 * read or a bad size throws through the checks.
 */
#include "stream/frame_walk.h"

#include <cstring>

#include "stream/container.h"
#include "stream/decoder.h"
#include "support/check.h"
#include "support/memory.h"

namespace dova {

namespace {

constexpr uint32_t FRAME_HEAD_SIZE = 12;
constexpr uint32_t LANE_AREA_MIN = 16;
constexpr uint32_t RAW_AREA_OFFSET_MIN = 16;
constexpr uint32_t SKIP_BUFFER_SIZE = 1u << 16;

uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

bool inspect_stream(StreamSource& source, const uint8_t* header_in, InspectResult& result,
                    StreamEndInfo& end_info) {
    uint8_t header[STREAM_HEADER_SIZE];
    size_t header_read = STREAM_HEADER_SIZE;
    if (header_in != nullptr) {
        std::memcpy(header, header_in, STREAM_HEADER_SIZE);
    } else {
        header_read = source.Fill(header, STREAM_HEADER_SIZE);
        if (source.failed) return false;
    }
    decoder_read_header(header, header_read, result.hist_bits, result.frame_bits);
    const uint64_t frame_capacity = uint64_t(1) << result.frame_bits;

    std::unique_ptr<uint8_t[]> buffer = alloc_array<uint8_t>(SKIP_BUFFER_SIZE);
    uint64_t total = STREAM_HEADER_SIZE;
    for (;;) {
        uint8_t head[FRAME_HEAD_SIZE];
        // The first word is read alone because a zero there is the terminator, with no offset or
        // size behind it.
        size_t got = source.Fill(head, 4);
        if (source.failed) return false;
        total += got;
        CHECK_MSG(got == 4, "consumed_frame_size <= frame_read");
        if (load_be32(head) == 0) break;
        got = source.Fill(head + 4, FRAME_HEAD_SIZE - 4);
        if (source.failed) return false;
        total += got;
        CHECK_MSG(got == FRAME_HEAD_SIZE - 4, "consumed_frame_size <= frame_read");
        const uint32_t rans_offset = load_be32(head + 4);
        const uint32_t rans_size = load_be32(head + 8);
        CHECK(rans_offset >= RAW_AREA_OFFSET_MIN);
        CHECK_MSG(rans_size >= LANE_AREA_MIN, "rans_size >= 16");
        // Added in 64 bits, since two large 32-bit fields could wrap and slip under the capacity
        // check.
        const uint64_t frame_size = uint64_t(rans_offset) + rans_size;
        CHECK_MSG(frame_size <= frame_capacity, "consumed_frame_size <= frame_read");
        // The size includes the 12 head bytes already consumed. The two minimums above make
        // frame_size at least 32, so this cannot underflow. A frame of 100,000 bytes leaves
        // 99,988, read as 65,536 and then 34,452.
        uint64_t skip = frame_size - FRAME_HEAD_SIZE;
        while (skip != 0) {
            size_t want = skip < SKIP_BUFFER_SIZE ? static_cast<size_t>(skip) : SKIP_BUFFER_SIZE;
            got = source.Fill(buffer.get(), want);
            if (source.failed) return false;
            total += got;
            CHECK_MSG(got == want, "consumed_frame_size <= frame_read");
            skip -= got;
        }
        result.frames++;
    }
    uint8_t after[TRAILER_SIZE];
    const int64_t belong =
        stream_end_read(after, 0, source, buffer.get(), SKIP_BUFFER_SIZE, end_info);
    if (belong < 0) return false;
    result.stream_size = total + static_cast<uint64_t>(belong);
    end_info.stream_size = result.stream_size;
    return true;
}

}  // namespace dova
