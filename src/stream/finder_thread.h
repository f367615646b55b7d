#pragma once
// The finder stage on its own thread, ahead of the parser.
//
// The calling thread keeps reading the input, parsing, coding and writing;
// the stage thread keeps its own copy of the window (ring and lookahead
// buffer, the same bytes at the same positions, block by block as the
// driver holds them), runs the finder stage over every position and sends
// each table through a bounded queue. The bytes travel the other way one
// chunk at a time: the driver reads the chunk the next block adds as soon
// as the stage thread has taken the previous one, so the stage can work
// into the next block while the parser finishes this one.
//
// The skip phase. The stage needs, at a position where the skip rule
// applies, the start of the parser call that holds it. Every call start is
// a position that no table match from an earlier position of the call
// crosses, a block start, or the position 4096 after a call start (the
// call's size cap); repeat matches can only cross more positions, so the
// real starts are among these candidates, which the stage computes from
// its own tables. At a skip decision the stage waits until the parser has
// reached the newest candidate so far; the parser publishes, for the
// position whose table it asks for next, where its call began, and with no
// candidate between that position and the decision this is the decision's
// call too. Waits happen once per long match that follows a new candidate,
// never inside one.
//
// Waiting. Each thread sleeps on its own WaitSignal after a short poll:
// the stage thread for room in the queue, for the next chunk or for the
// parser's position; the calling thread for tables or for the stage to
// take a chunk. Each change the other thread may wait for is followed by a
// notification, so a stalled input or a slow partner costs no CPU.
//
// Failures. A failed check on the stage thread is caught at its top,
// recorded, and the queue stopped; the driver rethrows it on the calling
// thread. The driver's FinderThread owns the thread and joins it on every
// way out, so no thread outlives the call.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "match/match_table.h"
#include "match/ring_dictionary.h"
#include "parse/finder_stage.h"
#include "support/check.h"
#include "support/spsc_queue.h"
#include "support/wait_signal.h"

namespace dova {

// Words in the table queue: 256 KB, a few thousand positions of lead.
constexpr uint32_t FINDER_QUEUE_WORDS = uint32_t(1) << 16;

struct FinderThread {
    // Fixed before the start.
    uint32_t window = 0;
    uint32_t block_limit = 0;
    FinderStage stage{};  // the driver's finders; the table is ours
    MatchTable table{};
    std::unique_ptr<uint8_t[]> ring;    // window bytes
    std::unique_ptr<uint8_t[]> in_buf;  // a block and its lookahead
    std::unique_ptr<uint8_t[]> chunk;   // the driver's read-ahead, shared
    std::unique_ptr<uint32_t[]> queue_words;

    // Shared between the two threads.
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    FatalStop error;                   // valid once `failed` is seen
    uint32_t chunk_len = 0;            // of chunk number chunks_ready - 1
    alignas(64) std::atomic<uint64_t> chunks_ready{0};
    alignas(64) std::atomic<uint64_t> chunks_taken{0};
    alignas(64) std::atomic<uint64_t> frontier{0};
    // The frontier position the stage thread sleeps for (~0: none).
    alignas(64) std::atomic<uint64_t> frontier_wanted{~uint64_t(0)};
    WaitSignal stage_wake;   // the stage thread sleeps on it
    WaitSignal driver_wake;  // the calling thread sleeps on it
    SpscWordQueue queue;

    std::thread thread;
    bool running = false;

    // The driver's side.

    // Allocates the buffers (a failure throws out_of_memory) and starts the
    // thread; false when no thread could be started (nothing is left
    // running then, and the driver runs the stage itself).
    bool Start(uint32_t hist_bits, uint32_t block_limit, uint32_t input_capacity,
               const FinderStage& finders);

    // Hands over `len` bytes written into `chunk` (the next chunk).
    void Publish(uint32_t len) {
        chunk_len = len;
        chunks_ready.fetch_add(1, std::memory_order_release);
        stage_wake.Notify();
    }

    // Waits until the stage thread has taken chunk n - 1, so `chunk` may be
    // overwritten. Rethrows the stage thread's failure.
    void WaitTaken(uint64_t n);

    // Sets up the parser's reader on the queue.
    void AttachReader(TableQueueReader& reader);

    // Stops the thread if it still runs and joins it. Idempotent.
    void Finish();

    // Sets `stop` and wakes both threads, so that neither sleeps on.
    void StopBoth() {
        stop.store(true, std::memory_order_release);
        stage_wake.Notify();
        driver_wake.Notify();
    }

    // Rethrows the stage thread's failure on the calling thread.
    [[noreturn]] void Rethrow();

    ~FinderThread() { Finish(); }

    // The stage thread's side.
    void Run();
};

// Test seam: the stage thread of the next threaded call fails its check at
// the start of block `block` (counted from 0), as a failed check there
// would. Process-wide; ~0 switches it off.
void finder_thread_fail_at_block_for_test(uint64_t block);

}  // namespace dova
