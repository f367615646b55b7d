#pragma once
// The encoder as a state machine that is fed: the caller hands in input as
// it comes and room for the output, and each step uses what it can. The
// stream it writes is the one-segment (exact) driver's for the same input
// and parameters, however the input and the room are cut: blocks are coded
// only once the driver's lookahead (a block and 265 bytes) is held or the
// input has ended. That is dova_compress's stream with DOVA_FLAG_EXACT and
// for every input of at most one segment; a longer input without the flag
// dova_compress parses in segments (stream/segment_engine.h), which this
// engine does not drive yet.
//
// Without a promised length, the window is chosen once 2^(window_bits-1)
// bytes are held or the input has ended, from the length then known, so
// the stream equals the one written for the same input with its length
// given. Work per step: the bytes taken and given, plus at most the coding
// of one block, whose frame is handed out before the next block is coded.
// Everything is allocated when the window is chosen. With two threads the
// finder stage runs on its own thread, fed the next block's bytes before a
// block is parsed, exactly as the pull driver feeds it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "stream/encoder.h"
#include "stream/stream_io.h"
#include "stream/window_choice.h"

namespace dova {

struct EncodeCore;
struct CStreamStage;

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
    bool Ready() const { return core != nullptr; }
    uint32_t HistBits() const;
    uint32_t FrameBits() const;

    CStreamStatus Run(const uint8_t* src, size_t* src_size, uint8_t* dst, size_t* dst_size,
                      bool finish);

  private:
    bool Setup(const WindowChoice& choice);
    // Copies up to `want` input bytes to `to`: first those held back while
    // the window was chosen, then the caller's from src[in..avail), never
    // past a promised length. Counts and checksums them.
    size_t Take(uint8_t* to, size_t want, const uint8_t* src, size_t avail, size_t& in);
};

}  // namespace dova
