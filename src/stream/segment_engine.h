#pragma once
// The segmented compressor: every core for one standard stream.
//
// The input is cut into segments of S(h) bytes, a whole number of blocks
// (segment_size()). Each segment is parsed on its own by one of the
// parsers (the calling thread's and the worker threads'): with a fresh
// model and repeat history, and with finders that hold the window of data
// before the segment, so that matches reach back across its start. A
// parser records the commands it chose: literal runs and matches with their
// absolute distances. One serial coding pass on the calling thread then
// codes every command in order with the one true model and repeat history
// into one stream, a new frame at every block boundary as the one-segment
// encoder makes them. A match whose distance is in the true history is
// coded as a repeat match when that is not dearer; in this format a repeat
// match's minimum length depends only on its distance, so every match a
// parser chose can be coded either way.
//
// What the bytes depend on. From the second segment on, the finders run in
// their every-position form (parse/finder_stage.h): no skip rule, every
// position registered with all four. Their state at a segment start s is
// then a function of the bytes in the window before s alone, whatever they
// saw earlier, so a parser that parsed the segment before s goes on as it
// is, and a parser that starts cold registers the window before s (the
// priming) and reaches the same state:
//   - a hash table's bucket holds its newest insertions; those inside the
//     window are the same either way, and an entry outside it is never
//     reported and leaves the bucket as an empty slot would;
//   - the rolling hash's stored blocks are the newest per slot, its hash a
//     function of the 256 bytes before hash_pos; its carried match, like
//     the parser's carried match table, is ended at every segment start;
//   - the binary tree: every node is newer than the nodes below it, so a
//     walk meets the nodes of the window before s (the new ones) before any
//     older one. Inserting position q of that window, the old and the cold
//     tree agree on the new nodes, their links among themselves and the
//     walk over them, node for node and so in the walk's bound too; where
//     the old tree goes on into older nodes the cold one meets an empty
//     link, and what the old walk does there changes only older nodes and
//     links from new nodes to older ones, which from s on lie outside the
//     window and end every walk as an empty link does. (With the skip rule
//     this would fail: whether q is inserted depends on the matches found
//     at q, and those include the older nodes.)
//   - the lookahead every position sees (the block and the bytes that
//     measure its last match, or the input's end) and the rebasing of
//     positions depend on the absolute position only.
// With a fresh model per segment, a segment's commands are then a function
// of the input, the window and S; the coding pass is serial. So the bytes
// never depend on the thread count, on which parser takes which segment,
// or on a dropped worker.
//
// Scheduling. Parsers take runs of consecutive segments, so that priming
// costs one window per run rather than per segment: a run's length is the
// segments left split evenly over the parsers where the input's length is
// known, within segment_cold_min() and segment_run_cap(), and a parser
// does not start a short run cold where another parser's run will reach
// it warm. One thread takes every segment in order and primes only at the
// second segment's start.
//
// The first segment is parsed with the true model from the stream's start:
// its commands and kinds are coded verbatim, and an input no longer than
// one segment gives exactly the one-segment stream.
//
// Frames fit. A block's symbols always fit its frame (at most three per
// input byte against room for four), but its bytes need not: commands
// chosen under a parser's own model can cost more under the true model,
// and nothing bounds the difference. So after coding a block the pass
// tests the frame as the one-segment encoder does; a block that would not
// fit is coded again from the model it started with, re-parsed on the
// calling thread with the true model and history (finders started fresh
// one window before the block), which is what the one-segment encoder
// would do with those finders. That is deterministic too.
//
// Interface. The engine is fed input bytes as they come and hands out
// frames as they are coded; it never reads on its own, so the encoder's
// state machine (stream/cstream.h) runs it for pulling and fed calls alike:
//   Start()          allocates and starts the workers;
//   InputSpace(n)    where the next input bytes go (n 0: run Step first);
//   InputCommit(n)   that many bytes were written there;
//   InputEnd()       no more input;
//   Step(wait, out)  codes every segment that is ready, in order, handing
//                    each frame to `out` on the calling thread; when nothing
//                    is ready it parses a segment itself, and with `wait` it
//                    blocks until a segment is ready or input is needed.
//                    Returns true once the last frame is out.
// Step's work per call is bounded by the input held: it parses and codes at
// most the segments whose bytes are in. All callbacks run on the calling
// thread. With yield_frames set (the state machine sets it: a fed caller's
// room may be small), Step returns after each frame it hands out, so that
// one call hands out at most one frame and parses at most one segment; the
// pass goes on where it stopped at the next call, and the bytes are the
// same.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "entropy/code_frame.h"
#include "match/match_table.h"
#include "match/ring_dictionary.h"
#include "model/model.h"
#include "parse/parser.h"
#include "stream/finders.h"
#include "support/check.h"

namespace dova {

// Blocks per segment by window exponent (hist_bits 12..28); the segment is
// k(h) * B(h) bytes and at least 2^20. See the README's Threads section.
uint32_t segment_blocks(uint32_t hist_bits);
uint64_t segment_size(uint32_t hist_bits);

// The memory a segmented call with this many threads takes (all of it:
// parsers, command slots, shared input, coding pass).
uint64_t segment_memory(uint32_t hist_bits, uint64_t segment_bytes, uint32_t threads);
// `threads` lowered until segment_memory() fits in budget (0: no budget);
// at least 1.
uint32_t segment_threads_within(uint32_t hist_bits, uint64_t segment_bytes, uint32_t threads,
                                uint64_t budget);

// One command a parser chose: `lits` literals, then (len != 0) a match of
// len bytes at distance dist. kind 1 is a new-distance match, 2 a repeat
// match from history slot `slot` (only the first segment's kinds are kept).
struct SegmentCmd {
    uint32_t lits;
    uint32_t dist;
    uint16_t len;
    uint8_t kind;
    uint8_t slot;
};

// A segment's commands; allocated once and reused, grown (rarely) by doubling.
struct SegmentCmds {
    std::unique_ptr<SegmentCmd[]> buf;
    uint64_t size = 0;
    uint64_t capacity = 0;

    void Reserve(uint64_t n);
    void Push(const SegmentCmd& c) {
        if (DOVA_UNLIKELY(size == capacity)) Reserve(capacity * 2 + 1024);
        buf[size++] = c;
    }
};

// The input, read once, shared by the parsers and the coding pass: a ring
// over absolute positions. Only bytes that no parser or the pass still
// needs are overwritten.
struct SharedInput {
    std::unique_ptr<uint8_t[]> buf;
    uint64_t capacity = 0;

    void Copy(uint8_t* dst, uint64_t at, uint64_t n) const;
    // Whether the n bytes at a equal those at b.
    bool Equal(uint64_t a, uint64_t b, uint64_t n) const;
};

// The sizes one stream works with.
struct SegmentGeometry {
    uint32_t hist_bits = 22;
    uint32_t frame_bits = 17;
    uint32_t window = 0;
    uint32_t frame_size = 0;
    uint32_t block_limit = 0;
    uint32_t input_capacity = 0;  // a block and the bytes that measure its last match
    uint64_t segment = 0;         // S

    void Set(uint32_t hist_bits, uint64_t segment_bytes);
};

// Scheduling (it never changes a byte, see the header comment). The most
// segments one run takes with this many parsers: with few parsers a run
// is long, so that each cold start's priming is a small share of its
// parse; with many, two segments. The fewest segments a parser starts a
// cold run with while another parser's run will reach them warm. The
// segments held at most: every parser's run and one more.
uint32_t segment_run_cap(const SegmentGeometry& g, uint32_t parsers);
uint32_t segment_cold_min(const SegmentGeometry& g, uint32_t parsers);
uint64_t segment_slots(const SegmentGeometry& g, uint32_t parsers);

// No parser's finders are ready for a next segment.
constexpr uint64_t SEGMENT_NOT_WARM = ~uint64_t(0);

// One parser's state, allocated once and reused for every segment.
struct SegmentParser {
    SegmentGeometry g;
    Finders finders;
    MatchTable table{};
    RingDictionary dict{};
    Model model;
    std::unique_ptr<uint8_t[]> ring;
    std::unique_ptr<uint8_t[]> in_buf;
    std::unique_ptr<uint8_t[]> scratch_out;
    std::unique_ptr<uint32_t[]> scratch_syms;
    std::unique_ptr<ParseNode[]> nodes;
    uint64_t begin_abs = 0;  // where the state was started
    // Where the every-position finders stand after this parser's last
    // segment (the next segment's start), or SEGMENT_NOT_WARM.
    uint64_t warm_at = SEGMENT_NOT_WARM;
    // The run of segments this parser holds: the next one to parse and the
    // end (engine lock).
    uint64_t run_next = 0;
    uint64_t run_end = 0;
    bool parsing = false;  // parsing one of the run's segments (engine lock)

    // Throws FatalStop{out_of_memory} when it cannot get its memory.
    void Init(const SegmentGeometry& geometry);
    // The bytes Init takes.
    static uint64_t Bytes(const SegmentGeometry& geometry);

    // Fresh finders, table and model at absolute position x.
    void Begin(const SharedInput& in, uint64_t x);
    // Registers every position from the start position up to s with the
    // finders as the every-position parse does, without asking them.
    void Prime(const SharedInput& in, uint64_t s, uint64_t data_end);
    // Parses [s, e) block by block with `m` (the parser's own model, or the
    // true one), coding into `frame` when given, else into a scratch frame,
    // and recording the commands into `cmds` when given; the finders in the
    // every-position form when every_position is set, else with the skip
    // rule. data_end: how far the input is known to reach (at least a
    // block's measuring bytes past e, or the input's end).
    void Parse(const SharedInput& in, uint64_t s, uint64_t e, uint64_t data_end, Model& m,
               CodeFrame* frame, SegmentCmds* cmds, bool every_position);

private:
    void RebaseAt(uint64_t block_abs);
};

// Receives each coded piece of the stream in order; false stops the call.
using SegmentOutFn = bool (*)(void* ctx, const uint8_t* data, size_t n);

struct SegmentSetup {
    uint32_t hist_bits = 22;
    uint32_t threads = 1;         // parsers, the calling thread's included
    uint64_t segment_bytes = 0;   // 0: segment_size(hist_bits)
    uint64_t input_size = ~uint64_t(0);  // the input's length when known
};

struct SegmentEngine {
    SegmentGeometry g;
    SharedInput in;
    uint32_t parsers = 1;  // after dropping those that could not start

    // Set-up. The calling thread's parser is allocated first: its failure
    // is the call's (FatalStop{out_of_memory}); a worker that cannot get its
    // memory or its thread is dropped and the others go on.
    void Start(const SegmentSetup& setup);
    // Bytes one worker adds (its parser, its command slot, its share of the
    // shared input).
    uint64_t WorkerBytes() const;

    uint8_t* InputSpace(size_t& n);
    void InputCommit(size_t n);
    void InputEnd();
    // See the header comment. A failed check in any parser is rethrown here.
    bool Step(bool wait, SegmentOutFn out, void* out_ctx, bool& out_failed);

    // Joins the workers (also on every failure path).
    void Stop();
    ~SegmentEngine() { Stop(); }

    // Test seam: every n-th block coded (index % n == n - 1) is re-parsed
    // as if it had not fitted; 0 for none.
    static void ForceReparseEveryForTest(uint32_t n);
    // Test seam: the parser of segment k fails a check (~0 for none).
    static void FailAtSegmentForTest(uint64_t k);
    // Test seams for the scheduling: every run n segments long (0: the
    // usual choice); every segment but the first primed from cold.
    static void RunLengthForTest(uint32_t n);
    static void ColdForTest(bool on);

    // Internal state; public for the worker threads' entry.
    struct Slot {
        SegmentCmds cmds;
        bool done = false;
        uint64_t seg = 0;
    };
    struct Worker {
        SegmentEngine* engine = nullptr;
        SegmentParser parser;
        std::thread thread;
        bool running = false;
    };
    std::unique_ptr<Slot[]> slots;
    uint32_t slot_count = 0;
    std::unique_ptr<Worker[]> workers;
    uint32_t worker_count = 0;
    SegmentParser own;  // the calling thread's parser, also for re-parsed blocks

    std::mutex mu;
    std::condition_variable work_cv;
    std::condition_variable done_cv;
    uint64_t avail = 0;       // input bytes held (absolute end)
    bool ended = false;
    uint64_t next_take = 0;   // the next segment to hand out
    uint64_t input_size = ~uint64_t(0);
    uint32_t run_cap = 1;
    uint32_t cold_min = 1;
    uint64_t coded = 0;       // segments coded
    bool stopping = false;
    bool failed = false;
    FatalStop failure;

    // The coding pass (calling thread only).
    Model model;
    CodeFrame frame;
    Model saved;
    std::unique_ptr<uint8_t[]> out_buf;
    std::unique_ptr<uint32_t[]> rans_syms;
    std::unique_ptr<uint8_t[]> block_buf;
    uint32_t out_pending = 0;
    uint64_t blocks_coded = 0;
    uint64_t frames = 0;
    uint64_t coded_bytes = 0;  // input bytes whose frames are out (for progress)
    bool yield_frames = false;  // Step returns after each frame (see above)
    // Where a paused coding pass goes on: the segment coded is `coded`.
    struct Resume {
        bool open = false;
        uint64_t a = 0;         // the next block's start
        uint64_t pos = 0;       // the next command's position
        uint64_t idx = 0;       // the next command
        uint64_t data_end = 0;  // the segment's reach
    } resume;

    void WorkerLoop(SegmentParser& p);

private:
    bool TakeableLocked(uint64_t k) const;
    bool NextLocked(SegmentParser& p, uint64_t& k);
    bool StartRunLocked(SegmentParser& p);
    void FinishLocked(SegmentParser& p, uint64_t k);
    uint64_t DataEndLocked(uint64_t k) const;
    void ParseSegment(SegmentParser& p, uint64_t k, uint64_t data_end);
    bool CodeSegment(uint64_t k, SegmentOutFn out, void* out_ctx, bool& out_failed,
                     bool& complete);
    void ReparseBlock(uint64_t a, uint32_t len, uint64_t data_end);
};

}  // namespace dova
