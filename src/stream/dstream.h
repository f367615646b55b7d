#pragma once
// The decoder as a state machine that is fed: the caller hands in whatever
// compressed bytes it has and whatever room it has for the output, and each
// step uses what it can. Nothing is read ahead of need: the header, each
// frame (its length is in its 12-byte head) and the bytes after the
// terminator are taken exactly, so the bytes after a stream's end stay with
// the caller.
// A whole frame within src is decoded (or handed to the command thread)
// where it lies, without a copy into the engine's own frame buffer.
//
// Work per step: the bytes taken and given, plus at most one frame decoded
// into the pending buffer (a frame decodes to at most one block), which is
// handed out before the next frame is started. Everything is allocated when
// a stream's header is read; a joined stream with the same sizes reuses it.
//
// Failed checks throw FatalStop (caught by the library's entry point, which
// keeps the error); the step's counts are updated before anything throws.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "stream/container.h"
#include "stream/decode_stage.h"
#include "stream/stream_io.h"
#include "stream/trailer.h"
#include "support/check.h"

namespace dova {

struct DStreamPipe;

// With two threads: frames held for the command thread (one it decodes, one
// handed ahead; the caller copies a frame in a small fraction of the time it
// takes to decode, so a second slot already keeps the thread fed), and
// chunks in flight back from it, enough to absorb the unevenness of either
// stage over a few thousand commands (eight measured no faster).
constexpr uint32_t DSTREAM_PIPE_FRAMES = 2;
constexpr uint32_t DSTREAM_PIPE_CHUNKS = 4;

enum class DStreamStatus : uint8_t {
    more,      // all of src used or dst full
    ended,     // the last stream has ended (see last_end)
    damaged,   // the end disagrees with the trailer (see last_end)
    memlimit,  // the stream's buffers would pass memory_limit
    outlimit,  // the output would pass output_limit
    write_failed,  // with an output sink: its write failed (see the sink)
};

struct DStreamParams {
    bool joined = false;          // go on through streams joined after a verified one
    uint32_t threads = 1;         // 2 or more: the command stage on a thread of its own
    uint64_t memory_limit = 0;    // 0: none
    uint64_t output_limit = 0;    // 0: none
    // The pull driver's way to run the engine. Output goes straight to
    // `sink` (null: counted and checksummed only), never to dst; the driver
    // reports progress (see frame_done_fn) and judges what follows a plain
    // stream; and frames handed to the command thread stay in flight when a
    // call runs out of input, until the next call, the end, a failure or
    // Drain performs them, so that the thread keeps working between calls.
    bool pull = false;
    StreamSink* sink = nullptr;
    // Called where the command thread is about to start; a std::system_error
    // it throws is taken as a failed start.
    void (*before_thread_start)() = nullptr;
};

// One stream's end, as the library reports it.
struct DStreamEnd {
    StreamEnd end = StreamEnd::plain;
    uint64_t stored_size = 0;
    uint32_t stored_crc = 0;
};

struct DStream {
    enum class Phase : uint8_t { header, frame, tail, next_header, done };

    DStreamParams params;
    StreamEvents events;
    Phase phase = Phase::header;

    // The stream being decoded.
    uint8_t head[STREAM_HEADER_SIZE] = {};
    uint32_t head_held = 0;
    uint32_t hist_bits = 0;
    uint32_t frame_bits = 0;
    uint32_t alloc_hist_bits = 0;   // sizes of the buffers held
    uint32_t alloc_frame_bits = 0;
    std::unique_ptr<uint8_t[]> ring;
    std::unique_ptr<uint8_t[]> frame_buf;
    std::unique_ptr<uint8_t[]> pending;  // decoded, not yet handed out
    std::unique_ptr<DecodeOp[]> ops;
    std::unique_ptr<uint8_t[]> lits;
    uint32_t pending_capacity = 0;
    uint8_t* out_to = nullptr;  // set: decoded bytes go here (the caller's dst) instead
    uint32_t pending_begin = 0;
    uint32_t pending_end = 0;
    uint32_t frame_held = 0;
    uint32_t frame_need = 4;  // bytes of the current frame known to be needed
    CommandStage commands;
    CopyStage copy;
    StreamSink sink;
    DecodeChunk chunk;

    // What follows the terminator (or a verified trailer).
    uint8_t tail[TRAILER_SIZE + STREAM_HEADER_SIZE] = {};
    uint32_t tail_held = 0;

    // Counts: the current stream's, and all streams'.
    uint64_t stream_in = 0;     // bytes of the current stream used, header included
    uint64_t stream_out = 0;
    uint64_t stream_frames = 0;
    uint32_t stream_index = 0;
    uint64_t total_in = 0;      // every byte used
    uint64_t total_out = 0;     // every byte handed out
    uint64_t total_frames = 0;
    uint32_t done_crc = 0;      // CRC-32 of the data of the streams before this one
    int64_t start_ms = 0;
    bool started = false;
    uint64_t last_report = 0;
    DStreamEnd last_end;
    // Once ended: the bytes after the last stream, as the pull call counts
    // them; UINT64_MAX when the input's end was not shown (no finish after a
    // plain stream; after a verified trailer, unless 1 to 3 bytes ended the
    // input where a joined stream's header could be).
    uint64_t bytes_after = 0;
    uint64_t memory_bytes = 0;  // what the buffers held take

    // The per-stream end report, when one has been made (see ended_stream).
    void (*stream_end_fn)(void* ctx, const DStream& s, const DStreamEnd& end) = nullptr;
    void* stream_end_ctx = nullptr;

    // Pull mode: called once each frame's output is performed, in frame
    // order, with the bytes written so far.
    void (*frame_done_fn)(void* ctx, uint64_t bytes_out) = nullptr;
    void* frame_done_ctx = nullptr;

    // With threads >= 2: the command stage's thread, frames handed to it
    // through two slots and chunks of commands back through four, as the
    // pull driver runs it. Declared last, so that it is joined first.
    std::unique_ptr<DStreamPipe> pipe;
    uint32_t frames_done = 0;  // frames handed to the pipe whose output is out

    DStream();
    ~DStream();
    void Init(const DStreamParams& p, const StreamEvents& ev);
    uint32_t ThreadsUsed() const { return pipe != nullptr ? 2 : 1; }
    // CRC-32 of all the data decoded (and flushed) so far, every stream's.
    uint32_t DataCrc() const;

    // Uses bytes of [src, src + *src_size) and writes to [dst, dst +
    // *dst_size); both sizes come back as what was used and written. With
    // finish, src holds the rest of the input. A failed check is thrown
    // only once everything decoded before it is out: while that does not
    // fit the room, the call returns `more` and later calls hand out the
    // rest, so the caller gets exactly the bytes the pull call writes.
    DStreamStatus Run(const uint8_t* src, size_t* src_size, uint8_t* dst, size_t* dst_size,
                      bool finish);
    // Pull mode: performs every frame still on the command thread; false
    // when a write failed. A failure a frame carries is thrown.
    bool Drain();

  private:
    // A failed check held back until the bytes decoded before it are out.
    FatalStop deferred_stop;
    bool deferring = false;

    DStreamStatus RunSteps(const uint8_t* src, size_t* src_size, uint8_t* dst, size_t* dst_size,
                           bool finish);
    // Moves pending output to dst + out as far as the room and the output
    // limit take it.
    void HandOutPending(uint8_t* dst, size_t room, size_t& out);
    bool StartStream();
    // Decodes the whole frame at `bytes` into the output; false when a
    // write failed.
    bool DecodeFrame(const uint8_t* bytes, uint32_t size);
    // After a frame's output is out: the progress report or the hook.
    void FrameDone();
    // Counts the bytes decoded straight into the caller's dst.
    void TakeDirect(size_t& out);
    // Hands the whole frame at `bytes` to the pipe; false when both slots
    // are taken.
    bool PushFrame(const uint8_t* bytes, uint32_t size);
    uint32_t InFlight() const;
    // Whether the 12-byte head at `head` passes the frame reader's checks.
    bool HeadSound(const uint8_t* head) const;
    // Performs the next chunk from the pipe, waiting for it; a failure it
    // carries is thrown once what preceded it is out. False when a write to
    // the pull driver's sink failed.
    bool ApplyChunk(uint8_t* dst, size_t room, size_t& out, size_t* dst_size);
    // What a failed frame decoded before the failure, out as far as the room
    // takes it.
    void DeliverBeforeFailure(uint8_t* dst, size_t room, size_t& out);
    // Decides the end of a stream from the tail bytes and the caller's
    // bytes; returns false when more input is needed.
    bool JudgeTail(const uint8_t* src, size_t avail, bool finish, size_t& used,
                   DStreamStatus& status);
    bool JudgeNext(const uint8_t* src, size_t avail, bool finish, size_t& used,
                   DStreamStatus& status);
    void ReportProgress(bool first);
};

}  // namespace dova
