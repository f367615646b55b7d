#pragma once
// The encoder as a state machine that is fed: the one implementation of
// compression, run two ways.
//
// Fed (dova_cstream_*): the caller hands in input as it comes and room for
// the output, and each Run uses what it can. Pulling (encode_stream): Pull
// attaches an input reader and a sink, and the same loop reads through the
// reader exactly what it would otherwise take from the caller, in the same
// amounts and order, and writes each frame to the sink as soon as it is
// coded; Run then returns only once the stream is written or has failed.
// The stream is the same either way, however the input and the room are
// cut.
//
// Paths: with `exact`, or for an input of at most one segment (promised,
// or ended before the window was chosen), the one-segment core's
// (stream/encode_core.h), whose blocks are coded only once a block and 265
// bytes of lookahead are held or the input has ended; for a longer input,
// the segment engine's (stream/segment_engine.h), fed as the bytes come
// and paused after every frame.
//
// Without a promised length, the window is chosen once 2^(window_bits-1)
// bytes are held or the input has ended, from the length then known, so
// the stream equals the one written for the same input with its length
// given. Work per step: the bytes taken and given, plus at most the coding
// of one block, whose frame is handed out before the next block is coded,
// or, on the segment engine, one segment's priming and parse (it may also
// wait for its worker threads). Everything is allocated when the window is
// chosen. With two threads on the one-segment path the finder stage runs
// on its own thread, handed the next block's bytes before a block is
// parsed.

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
struct InputReader;

enum class CStreamStatus : uint8_t {
    more,          // all of src used or dst full
    ended,         // the stream and its trailer are all handed out
    size_shrank,   // the input ended before its promised length
    size_grew,     // the input went on past its promised length
    memlimit,      // the buffers would pass memory_limit
    outlimit,      // the output would pass output_limit
    read_failed,   // pulling: the reader's source failed
    write_failed,  // pulling: the sink failed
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

    // Pulling: where the input comes from and the output goes.
    InputReader* reader = nullptr;
    StreamSink* sink = nullptr;
    bool source_ended = false;  // a read came back short
    // The sizes chosen for the one-segment path (set before the memory
    // check that may refuse them).
    WindowChoice chosen;
    // The length the progress reports estimate the time left from, or -1.
    int64_t known_size = -1;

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
    // Runs to the stream's end (or a failure) reading from `input` and
    // writing to `out`; the sink's own limit stands for output_limit.
    CStreamStatus Pull(InputReader& input, StreamSink& out);

  private:
    // One Run call's buffers (unused when pulling).
    struct Call {
        const uint8_t* src = nullptr;
        size_t avail = 0;
        size_t in = 0;
        size_t* src_size = nullptr;
        uint8_t* dst = nullptr;
        size_t room = 0;
        size_t out = 0;
        size_t* dst_size = nullptr;
        bool finish = false;
    } call;

    CStreamStatus Go();
    // Chooses the path and the window; false when the call ends here with
    // `status`.
    bool Begin(CStreamStatus& status);
    bool Setup(const WindowChoice& choice);
    bool SetupSegmented(uint32_t hist_bits);
    CStreamStatus RunCore();
    CStreamStatus RunSegmented();
    // Hands out what is pending; false when the caller's room, the output
    // limit or the sink stopped it (status says which).
    bool Flush(CStreamStatus& status);
    // Up to `want` bytes from the caller (src, or the reader), never past a
    // promised length.
    size_t Fetch(uint8_t* to, size_t want);
    // Copies up to `want` input bytes to `to`: first those held back while
    // the window was chosen, then the caller's. Counts and checksums them.
    size_t Take(uint8_t* to, size_t want);
    // Whether the caller's input has ended (finish and all of src used, or
    // a short read); InputEnded also needs the bytes held back served.
    bool CallerEnded() const;
    bool InputEnded() const { return CallerEnded() && ahead_len == 0; }
    // After a Take: whether the input broke its promise or failed.
    bool Broken(CStreamStatus& status) const;
    // A progress report once enough output is out; `done` is the input
    // the frames so far stand for.
    void Progress(uint64_t done);
};

}  // namespace dova
