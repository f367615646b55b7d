#pragma once
// The decompressor's two stages and what passes between them.
//
// Decoding a command never needs a decoded byte: the model has no byte
// contexts, and the repeat history holds distances. So decompression splits
// into a command stage, which runs the rANS lanes, the model and the repeat
// history and turns a frame into commands, and a copy stage, which owns the
// window ring and the output: it stores literals and copies matches into
// the ring, from which later matches read their sources, and checksums and
// writes each piece of output from there. Commands travel in chunks: runs of
// literal bytes and matches (distance, length), a few thousand commands
// each. On one thread the driver alternates the two stages over one chunk;
// on two, the command stage runs on its own thread a few chunks ahead.
//
// Every check on the stream is made by the command stage, before the
// command it guards enters a chunk: a distance of 0, beyond the window or
// beyond the bytes decoded so far, the never-written command 3, a match
// longer than 264, and a frame that decodes to more than one block. The
// command stage follows positions only (no bytes), rebases them at frame
// starts exactly as the copy stage rebases the ring, and keeps a count of
// the staged output bytes that mirrors the copy stage's, so a frame's
// output is checked at the same points, with the same text, as when the
// two stages ran as one loop. A chunk holds only commands that passed;
// when a check fails, the chunk ends there and carries the failure, the
// copy stage performs what precedes it (including the write of staged
// output due at the start of the failing command, when that command got
// past the output check) and the failure is raised on the driver's thread.
// So the output written before a failure is the same for any thread count.
//
// Neither stage allocates; the chunks are allocated by the driver.

#include <cstdint>

#include "entropy/decode_frame.h"
#include "model/model.h"
#include "stream/stream_io.h"
#include "support/check.h"

namespace dova {

// Staged output (decoded, not yet written) is written and checksummed as
// soon as it holds this many bytes at the start of a command; one command
// adds at most 264 bytes, and a run of literals is cut at the threshold.
// A reader of the writes keeps DECODE_STAGING_SIZE bytes of room for one.
constexpr uint32_t DECODE_STAGING_FLUSH = 4096;
constexpr uint32_t DECODE_STAGING_SIZE = 4608;
static_assert(DECODE_STAGING_FLUSH - 1 + 264 <= DECODE_STAGING_SIZE);

// The copy stage's ring (see CopyStage): a window of 2^hist_bits bytes
// plus DECODE_RING_MARGIN, up to the wrap index, then slack where the
// staged bytes run on contiguously until the next write point.
// DECODE_RING_MARGIN is the most bytes a match copy reaches (264 rounded up
// to whole 16-byte pieces).
constexpr uint32_t DECODE_RING_MARGIN = 272;
constexpr uint32_t DECODE_RING_SLACK = DECODE_STAGING_FLUSH + DECODE_RING_MARGIN;
// The wrap index for a window: at least window + DECODE_RING_MARGIN, so
// that what a copy writes past its command's end is older than the window,
// and above the most bytes staged (4095 + 264), so that a wrap (which moves
// the staged bytes past the wrap index to the front) leaves the ring index
// below it. Streams have windows of 4096 bytes or more, where this is
// window + DECODE_RING_MARGIN.
constexpr uint32_t decode_ring_wrap(uint32_t window) {
    return (window > DECODE_STAGING_FLUSH ? window : DECODE_STAGING_FLUSH) + DECODE_RING_MARGIN;
}
// The bytes the ring takes.
constexpr uint64_t decode_ring_size(uint32_t window) {
    return uint64_t(decode_ring_wrap(window)) + DECODE_RING_SLACK;
}
// The ring index of the byte `delta` back from ring index `idx`, for a ring
// whose wrap index is `wrap` (see CopyStage): idx - delta, plus the wrap
// index when that is negative.
DOVA_ALWAYS_INLINE uint32_t decode_ring_source(uint32_t idx, uint32_t delta, uint32_t wrap) {
    const uint32_t s = idx - delta;
    return int32_t(s) < 0 ? s + wrap : s;
}

// Chunk capacities. A chunk closes before a command when its ops or its
// literal bytes are full, so it holds at most 2048 commands of any kind
// (16 KB of ops) plus 8 KB of literals: together about L1-sized, so the
// one-thread path reads back what it just wrote from cache, and large
// enough that a hand-over between threads (a few atomic operations) is
// paid once per thousands of commands.
constexpr uint32_t DECODE_CHUNK_OPS = 2048;
constexpr uint32_t DECODE_CHUNK_LITERALS = 8192;
static_assert(DECODE_CHUNK_LITERALS <= 0xFFFF, "an op's literal count is 16 bits");
// Readable bytes past a chunk's literals, so short runs move as one word.
constexpr uint32_t DECODE_LITERALS_SLACK = 8;
static_assert(DECODE_STAGING_FLUSH - 1 + DECODE_LITERALS_SLACK <= DECODE_STAGING_SIZE);

// `lits` literal bytes (taken in order from the chunk's literal bytes),
// then a match of `len` bytes at distance `delta`; len 0 means no match
// (a literal run at the end of a chunk).
struct DecodeOp {
    uint32_t delta;
    uint16_t len;
    uint16_t lits;
};

struct DecodeChunk {
    DecodeOp* ops;  // DECODE_CHUNK_OPS entries
    uint8_t* lits;  // DECODE_CHUNK_LITERALS + DECODE_LITERALS_SLACK bytes
    uint32_t num_ops = 0;
    bool frame_first = false;  // rebase the window before the first op
    bool frame_last = false;   // the frame ended here and passed its end check
    // A check failed after the ops: `stop` is what it threw. `flush_due`
    // tells whether the failing command got past the output check at its
    // start, so that staged output due to be written then is written.
    bool failed = false;
    bool flush_due = false;
    uint64_t bytes_in_after = 0;  // frame_last: input bytes read once the frame was taken
    FatalStop stop;
};

// The forms of the command stage's loop, by the instructions they use
// beyond plain C++ (see CdfIsa* in entropy/cdf.h). Every form decodes the
// same commands and fails the same checks. The build's own form is the
// default; the portable one, which other processors build, stays reachable
// so that tests compare the two on every machine.
enum class DecodeIsa : uint8_t {
    portable,  // any machine
    sse2,      // the x86-64 baseline
    avx2,      // for processors with AVX2 and BMI2: 256-bit tables of 16
               // symbols (picked at run time where the processor has them)
};

// Whether this build can run `isa`.
bool decode_isa_available(DecodeIsa isa);
// The form CommandStage::Init picks: the build's own, unless one was forced.
DecodeIsa decode_isa_chosen();
// Forces the form every later CommandStage::Init picks (for tests);
// decode_isa_force_clear() returns to the build's own. Must be available.
void decode_isa_force(DecodeIsa isa);
void decode_isa_force_clear();

// Owner of the model, the repeat history and the positions.
struct CommandStage {
    Model model;
    uint32_t window = 0;
    uint32_t hist_mask = 0;
    uint32_t block_limit = 0;  // most output bytes one frame may decode to
    uint32_t hist_pos = 0;
    uint32_t frame_start_pos = 0;
    uint32_t staged = 0;  // mirrors CopyStage's staged byte count
    bool frame_first = false;
    DecodeIsa isa = DecodeIsa::portable;

    void Init(uint32_t hist_bits, uint32_t frame_bits);
    // Rebases the positions as the copy stage will, and starts a frame.
    void BeginFrame();
    // Decodes commands of `frame` (made current by DecodeFrame::Init) into
    // `chunk`, until the chunk is full, the frame ends (frame_last) or a
    // check fails (failed; this stage is then finished, and `frame` is
    // left as it was, since nothing reads it again). Never throws.
    void Fill(DecodeFrame& frame, DecodeChunk& chunk);
    // Fill in one form.
    template <class Isa>
    void FillWith(DecodeFrame& frame, DecodeChunk& chunk);
};

// Owner of the window ring and the output.
//
// Every command is written into the ring at `idx`, the ring index of
// position hist_pos, and the staged bytes are the `staged` bytes before it,
// in one piece. Index j holds position hist_pos - idx + j for j < idx, and
// below the wrap index R (`wrap`), for j >= idx, the position R bytes older;
// past R lies slack of DECODE_RING_SLACK bytes. So a match at distance d
// reads from idx - d, plus R when that is negative, with no test of where
// the source lies. Only a write point moves idx back: once the
// staged bytes are written, if idx >= R, the bytes [R, idx) move to the
// front and idx drops by R. Between two write points the staged bytes run
// on past R into the slack, so every write is one contiguous piece.
struct CopyStage {
    uint8_t* ring = nullptr;  // decode_ring_size(window) bytes
    uint32_t window = 0;
    uint32_t hist_mask = 0;
    uint32_t hist_pos = 0;
    uint32_t wrap = 0;  // decode_ring_wrap(window)
    uint32_t idx = 0;
    StreamSink* sink = nullptr;  // null: count and checksum only
    uint32_t staged = 0;
    uint64_t bytes_out = 0;
    uint32_t crc = 0;

    // The state the per-op body moves, kept in locals (and so in registers)
    // by the loop that calls it: a store of a decoded byte may alias any
    // field reached through `this`.
    struct Cursor {
        uint8_t* ring;
        uint32_t wrap;
        uint32_t idx;
        uint32_t staged;
        uint32_t pos;
        const uint8_t* lit;  // the op's first literal
    };

    // Starts a stream: an empty window over `ring_buf`.
    void Init(uint8_t* ring_buf, uint32_t window_size, StreamSink* out);
    // Writes and checksums the staged bytes, then wraps the ring if idx
    // passed the wrap index; false when the write failed.
    bool Flush();
    // Performs the chunk's ops, and for a failed chunk the write due before
    // the failing command. False when a write failed.
    bool Apply(const DecodeChunk& chunk);
    // The cursor at the stage's state, and the stage at the cursor's.
    Cursor Take() const { return Cursor{ring, wrap, idx, staged, hist_pos, nullptr}; }
    void Keep(const Cursor& at) {
        idx = at.idx;
        staged = at.staged;
        hist_pos = at.pos;
    }
    // One op: its literals (with the writes due before them), the write due
    // at the match's start, and the match. False when a write failed (the
    // stage then holds the state at the failure). A loop over ops takes a
    // cursor (Take), points its `lit` at the chunk's literals, performs the
    // ops in order and keeps the cursor (Keep), as Apply does.
    DOVA_ALWAYS_INLINE bool Perform(const DecodeOp op, Cursor& at);
    // Asks for the cache lines of the source of a match of len bytes at
    // distance delta, from ring index `at_idx` (below R).
    DOVA_ALWAYS_INLINE static void Prefetch(const Cursor& at, uint32_t at_idx, uint32_t delta,
                                            uint32_t len) {
        const uint32_t src = decode_ring_source(at_idx, delta, at.wrap);
        __builtin_prefetch(at.ring + src);
        __builtin_prefetch(at.ring + src + len - 1);
    }
};

}  // namespace dova
