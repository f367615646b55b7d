#pragma once
// The encoder as a state machine that is fed: the caller hands in input as
// it comes and room for the output, and each step uses what it can. The
// stream it writes is dova_compress's for the same input and parameters,
// however the input and the room are cut. It takes the pull driver's paths
// by the same rule: with DOVA_FLAG_EXACT, or for an input of at most one
// segment (promised, or ended before the window was chosen), the
// one-segment driver's, whose blocks are coded only once the driver's
// lookahead (a block and 265 bytes) is held or the input has ended; for a
// longer input, the segment engine's (stream/segment_engine.h), fed as the
// bytes come and paused after every frame, with the same thread count and
// memory rules as the pull driver.
//
// Without a promised length, the window is chosen once 2^(window_bits-1)
// bytes are held or the input has ended, from the length then known, so
// the stream equals the one written for the same input with its length
// given. Work per step: the bytes taken and given, plus at most the coding
// of one block, whose frame is handed out before the next block is coded,
// or, on the segment engine, one segment's priming and parse (it may also
// wait for its worker threads). Everything is allocated when the window is
// chosen. With two threads on the one-segment path the finder stage runs
// on its own thread, fed the next block's bytes before a block is parsed,
// exactly as the pull driver feeds it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "stream/encoder.h"
#include "stream/stream_io.h"
#include "stream/window_choice.h"

namespace dova {

struct EncodeCore;
struct CStreamStage;
struct SegmentEngine;

enum class CStreamStatus : uint8_t {
    more,        // all of src used or dst full
    ended,       // the stream and its trailer are all handed out
    size_shrank, // the input ended before its promised length
    size_grew,   // the input went on past its promised length
    memlimit,    // the buffers would pass memory_limit
    outlimit,    // the output would pass output_limit
};

struct CStream {
    EncodeParams params;
    StreamEvents events;
    uint64_t memory_limit = 0;
    uint64_t output_limit = 0;

    std::unique_ptr<EncodeCore> core;
    std::unique_ptr<CStreamStage> stage;  // with two threads: the finder stage thread
    std::unique_ptr<uint8_t[]> ahead;  // input held before the window is chosen
    const uint8_t* ahead_view = nullptr;  // where it is served from (then the core's ring)
    uint64_t ahead_capacity = 0;
    uint64_t ahead_len = 0;
    uint64_t ahead_pos = 0;
    std::unique_ptr<uint8_t[]> in_buf;
    // The segmented path: the engine, and the frame (or the stream's end)
    // it handed out last, until the caller has taken it.
    std::unique_ptr<SegmentEngine> seg;
    std::unique_ptr<uint8_t[]> seg_out;
    bool seg_input_ended = false;
    bool seg_coded = false;  // the engine's last frame is out
    const uint8_t* out_from = nullptr;  // out_begin..out_end are in here
    uint32_t held = 0;
    uint32_t out_begin = 0;  // core's out_buf[out_begin, out_end) not yet handed out
    uint32_t out_end = 0;
    bool wrote_end = false;
    bool done = false;

    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    uint64_t block_abs = 0;
    uint64_t frames = 0;
    uint64_t last_report = 0;
    uint64_t memory_bytes = 0;
    uint32_t crc = 0;
    uint32_t threads_used = 1;
    int64_t start_ms = 0;

    CStream();
    ~CStream();
    void Init(const EncodeParams& p, const StreamEvents& ev, uint64_t mem_limit,
              uint64_t out_limit);
    bool Ready() const { return core != nullptr || seg != nullptr; }
    uint32_t HistBits() const;
    uint32_t FrameBits() const;

    CStreamStatus Run(const uint8_t* src, size_t* src_size, uint8_t* dst, size_t* dst_size,
                      bool finish);

  private:
    bool Setup(const WindowChoice& choice);
    bool SetupSegmented(uint32_t hist_bits);
    // Hands out what is pending; false when the caller's room or the
    // output limit stopped it (status says which).
    bool Flush(uint8_t* dst, size_t room, size_t& out, size_t* dst_size, CStreamStatus& status);
    CStreamStatus RunSegmented(const uint8_t* src, size_t avail, size_t& in, size_t* src_size,
                               uint8_t* dst, size_t room, size_t& out, size_t* dst_size,
                               bool finish);
    // Copies up to `want` input bytes to `to`: first those held back while
    // the window was chosen, then the caller's from src[in..avail), never
    // past a promised length. Counts and checksums them.
    size_t Take(uint8_t* to, size_t want, const uint8_t* src, size_t avail, size_t& in);
};

}  // namespace dova
