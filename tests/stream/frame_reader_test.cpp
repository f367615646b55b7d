// The frame reader over streams of the smallest frames: the output, and
// the input counts reported, are those of a reader that refills a buffer
// of 2^frame_bits bytes after each frame, whatever the frame size the
// header allows and however the reader really reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dova.h"
#include "lib/lib_util.h"
#include "stream/stream_builder.h"
#include "stream/trailer.h"
#include "test_util.h"

namespace dova_test {
namespace {

struct Progress {
    std::vector<unsigned long long> bytes_in;
    // Static so that it fits the plain function pointer in the parameters; the Progress object
    // comes back through ctx.
    static void On(void* ctx, const dova_event* ev) {
        if (ev->kind == DOVA_EVENT_PROGRESS)
            static_cast<Progress*>(ctx)->bytes_in.push_back(ev->bytes_in);
    }
};

TEST(frame_reader, frames_of_one_literal_under_any_frame_size) {
    constexpr size_t FRAMES = 20000;
    for (uint32_t frame_bits : {12u, 16u, 20u}) {
        StreamBuilder b(12, frame_bits);
        std::vector<uint8_t> want;
        for (size_t i = 0; i < FRAMES; i++) {
            // Steps of 7 through 26 letters give a, h, o, v, c and so on, so neighbouring frames
            // differ and a lost, doubled or swapped neighbour changes the output.
            const uint8_t c = static_cast<uint8_t>('a' + (i * 7) % 26);
            b.Add(lit(c));
            b.EndFrame();
            want.push_back(c);
        }
        std::vector<uint8_t> plain = b.Finish();
        ASSERT_EQ(b.frame_offsets().size(), FRAMES);
        // At most 40 bytes a frame keeps the stream within 800000 bytes: many frames share one
        // 4096-byte buffer, and a 2^20 buffer holds the whole plain stream.
        ASSERT_LE(plain.size(), FRAMES * 40);
        std::vector<uint8_t> checked = plain;
        uint8_t trailer[dova::TRAILER_SIZE];
        dova::trailer_write(trailer, want.size(), crc_bitwise(want));
        checked.insert(checked.end(), trailer, trailer + dova::TRAILER_SIZE);

        const uint64_t capacity = uint64_t(1) << frame_bits;
        for (const std::vector<uint8_t>* stream : {&plain, &checked}) {
            // Bytes after the header; the last frame ends at the terminator.
            const uint64_t total = stream->size() - 4;
            // Counted from the end of the header, like total: 4 bytes off for the header and 4 for
            // the terminator itself.
            const uint64_t terminator = plain.size() - 8;
            // The last refill starts at the terminator and takes a full buffer or what is left. In
            // the plain stream only 4 bytes are left, so even the 4096-byte buffer reaches the end
            // and the result is total.
            const uint64_t want_in = terminator + capacity < total ? terminator + capacity : total;
            for (unsigned threads : {1u, 2u}) {
                // Reads of 7 bytes end in the middle of the 4-byte fields, yet the expected counts
                // stay the same for both chunk values and both thread counts.
                for (size_t chunk : {size_t(0), size_t(7)}) {
                    const std::string label = "frame_bits " + std::to_string(frame_bits) +
                                              (stream == &plain ? ", plain" : ", checked") +
                                              ", threads " + std::to_string(threads) +
                                              ", reads of " + std::to_string(chunk);
                    VecSource src(*stream);
                    src.chunk = chunk;
                    VecSink sink;
                    Progress progress;
                    dova_params p = fresh_params(0, threads, 0);
                    p.event = &Progress::On;
                    p.event_ctx = &progress;
                    dova_result r = fresh_result();
                    ASSERT_EQ(dova_decompress(&p, &VecSource::Read, &src, &VecSink::Write, &sink, &r),
                              DOVA_OK)
                        << label;
                    EXPECT_EQ(sink.bytes, want) << label;
                    EXPECT_EQ(r.frames, FRAMES) << label;
                    EXPECT_EQ(r.bytes_in, want_in) << label;
                    ASSERT_FALSE(progress.bytes_in.empty()) << label;
                    // The first report covers the first buffer fill: 4096 bytes at frame_bits 12,
                    // but the whole plain stream at 20.
                    EXPECT_EQ(progress.bytes_in.front(), capacity < total ? capacity : total)
                        << label;
                    // The source position includes the 4 header bytes that bytes_in leaves out,
                    // and it must reach the end of the trailer as well.
                    EXPECT_EQ(src.pos, stream->size()) << label;
                }
            }
        }
    }
}

}  // namespace
}  // namespace dova_test
