#include "stream/finder_thread.h"

#include <cstdio>
#include <cstring>

#include "support/bits.h"
#include "support/memory.h"
#include "support/thread_start.h"

namespace dova {

namespace {

// Words the producer and the consumer move per publication.
constexpr uint64_t QUEUE_BATCH_WORDS = 512;

// A parser call covers at most this many positions.
constexpr uint64_t CALL_CAP = 4096;

// Where parser calls may start (see the header): the candidates, and what
// the parser last said about the real ones. Absolute stream positions.
struct CallStarts {
    uint64_t block_start = 0;
    uint64_t newest = 0;  // newest candidate so far
    uint64_t reach = 0;   // farthest end of a table match since `newest`
    // Known from the parser: the call holding position known_pos starts
    // at known_start. Valid when `known`.
    bool known = false;
    uint64_t known_pos = 0;
    uint64_t known_start = 0;
    // Bit q % 4096: position q was a candidate (for the size cap).
    uint64_t was_candidate[CALL_CAP / 64] = {};

    bool CapCandidate(uint64_t q) const {
        if (q < block_start + CALL_CAP) return false;  // calls end at block ends
        const uint64_t h = q - CALL_CAP;
        // Of the positions the parser has passed, only the start of its
        // current call can still reach its cap here.
        if (known && h <= known_pos) return h == known_start;
        return (was_candidate[(h % CALL_CAP) >> 6] >> (h & 63)) & 1;
    }

    // Before position q's table: is q a candidate?
    DOVA_ALWAYS_INLINE void Before(uint64_t q) {
        const bool c = q == block_start || reach <= q || CapCandidate(q);
        uint64_t& word = was_candidate[(q % CALL_CAP) >> 6];
        const uint64_t bit = uint64_t(1) << (q & 63);
        if (c) {
            word |= bit;
            newest = q;
            reach = q;
        } else {
            word &= ~bit;
        }
    }

    // After it: the farthest position its table (or its literal) reaches.
    DOVA_ALWAYS_INLINE void After(uint64_t q, uint32_t max_len) {
        const uint64_t end = q + (max_len >= 2 ? max_len : 1);
        if (end > reach) reach = end;
    }
};

std::atomic<uint64_t> fail_at_block{~uint64_t(0)};

void finder_thread_main(void* arg) {
    FinderThread& ft = *static_cast<FinderThread*>(arg);
    try {
        ft.Run();
    } catch (const FatalStop& e) {
        ft.error = e;
        ft.failed.store(true, std::memory_order_release);
        ft.StopBoth();
    } catch (...) {
        // Nothing else is thrown by the stage; should it happen, it still
        // must not end the process from a thread.
        FatalStop e;
        std::snprintf(e.text, sizeof e.text, "%s", "finder thread: unexpected exception");
        ft.error = e;
        ft.failed.store(true, std::memory_order_release);
        ft.StopBoth();
    }
}

}  // namespace

bool FinderThread::Start(uint32_t hist_bits, uint32_t block_limit_in, uint32_t input_capacity,
                         const FinderStage& finders) {
    window = 1u << hist_bits;
    block_limit = block_limit_in;
    ring = alloc_array<uint8_t>(window);
    in_buf = alloc_array<uint8_t>(input_capacity);
    chunk = alloc_array<uint8_t>(input_capacity);
    queue_words = alloc_array<uint32_t>(FINDER_QUEUE_WORDS);
    stage = finders;
    stage.table = &table;
    table.max_len = 0;
    queue.Init(queue_words.get(), FINDER_QUEUE_WORDS, &stop, &stage_wake, &driver_wake);
    running = thread_try_start(thread, finder_thread_main, this);
    return running;
}

void FinderThread::WaitTaken(uint64_t n) {
    if (!driver_wake.WaitUntil(
            [&] { return chunks_taken.load(std::memory_order_acquire) >= n; },
            [&] { return stop.load(std::memory_order_acquire); }))
        Rethrow();
}

[[noreturn]] static void reader_stopped(void* ctx) { static_cast<FinderThread*>(ctx)->Rethrow(); }

void FinderThread::AttachReader(TableQueueReader& reader) {
    reader.in.Attach(queue, QUEUE_BATCH_WORDS);
    reader.frontier = &frontier;
    reader.frontier_wanted = &frontier_wanted;
    reader.stage_wake = &stage_wake;
    reader.on_stopped = reader_stopped;
    reader.stopped_ctx = this;
}

void FinderThread::Finish() {
    if (!running) return;
    StopBoth();
    thread.join();
    running = false;
}

void FinderThread::Rethrow() {
    if (failed.load(std::memory_order_acquire)) {
        FatalStop e = error;
        Finish();
        throw e;
    }
    check_failed("finder thread stopped");
}

void FinderThread::Run() {
    SpscProducer out;
    out.Attach(queue, QUEUE_BATCH_WORDS);
    CallStarts starts;
    const uint32_t hist_mask = window - 1;

    RingDictionary dict{};
    dict.hist_buf = ring.get();
    dict.hist_bits = 0;
    while ((1u << dict.hist_bits) < window) dict.hist_bits++;
    dict.hist_mask = hist_mask;
    dict.hist_pos = 0;

    // The chunk numbered `taken` is there, or false when stopped.
    uint64_t taken = 0;
    auto stopped = [&] { return stop.load(std::memory_order_acquire); };
    auto wait_chunk = [&] {
        out.Flush();
        return stage_wake.WaitUntil(
            [&] { return chunks_ready.load(std::memory_order_acquire) > taken; }, stopped);
    };
    auto take_chunk = [&] {
        chunks_taken.store(++taken, std::memory_order_release);
        driver_wake.Notify();
    };

    if (!wait_chunk()) return;
    uint32_t held = chunk_len;
    std::memcpy(in_buf.get(), chunk.get(), held);
    take_chunk();

    const uint64_t fail_block = fail_at_block.exchange(~uint64_t(0), std::memory_order_acq_rel);
    uint64_t block_abs = 0;
    for (uint64_t block = 0; held != 0; block++) {
        if (DOVA_UNLIKELY(block == fail_block)) check_failed("finder thread test failure");
        const uint32_t p_end = Min(block_limit, held);
        if (dict.hist_pos >= 2 * window) {
            dict.Shift(window);
            stage.ht2->Shift(window);
            stage.ht3->Shift(window);
            stage.bt->Shift(window);
            stage.rk->Shift(window);
        }
        dict.lookahead = in_buf.get();
        dict.lookahead_len = held;
        starts.block_start = block_abs;

        for (uint32_t p = 0; p < p_end; p++) {
            const uint64_t q = block_abs + p;
            starts.Before(q);
            uint32_t phase = 0;
            if (stage.Carry(dict, p)) {
                if (!starts.known || starts.newest > starts.known_pos) {
                    // The parser must reach the newest candidate first.
                    out.Flush();
                    uint64_t v = 0;
                    const uint64_t need = starts.newest;
                    frontier_wanted.store(need, std::memory_order_relaxed);
                    const bool reached = stage_wake.WaitUntil(
                        [&] {
                            v = frontier.load(std::memory_order_acquire);
                            return (v >> FRONTIER_OFFSET_BITS) >= need;
                        },
                        stopped);
                    frontier_wanted.store(~uint64_t(0), std::memory_order_relaxed);
                    if (!reached) return;
                    starts.known = true;
                    starts.known_pos = v >> FRONTIER_OFFSET_BITS;
                    starts.known_start =
                        starts.known_pos - (v & ((uint64_t(1) << FRONTIER_OFFSET_BITS) - 1));
                }
                phase = static_cast<uint32_t>(q - starts.known_start);
            }
            stage.Ask(dict, p, phase);
            starts.After(q, table.max_len);
            if (!table_queue_put(out, table)) return;
        }

        // The block joins the window (only its last window's worth matters
        // when a block is larger than the window).
        const uint32_t keep = Min(p_end, window);
        for (uint32_t i = p_end - keep; i < p_end;) {
            const uint32_t slot = (dict.hist_pos + i) & hist_mask;
            const uint32_t n = Min(p_end - i, window - slot);
            std::memcpy(ring.get() + slot, in_buf.get() + i, n);
            i += n;
        }
        dict.hist_pos += p_end;
        block_abs += p_end;

        if (!wait_chunk()) return;
        const uint32_t len = chunk_len;
        if (p_end < held) {
            std::memmove(in_buf.get(), in_buf.get() + p_end, held - p_end);
            held -= p_end;
        } else {
            held = 0;
        }
        std::memcpy(in_buf.get() + held, chunk.get(), len);
        held += len;
        take_chunk();
    }
    out.Flush();
}

void finder_thread_fail_at_block_for_test(uint64_t block) {
    fail_at_block.store(block, std::memory_order_release);
}

}  // namespace dova
