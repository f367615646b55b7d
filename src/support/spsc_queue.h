#pragma once
// A bounded single-producer, single-consumer queue of 32-bit words.
//
// The words live in a power-of-two ring. The producer writes words ahead of
// what it has published and makes them visible in batches (one release
// store of its count); the consumer reads up to what it last saw and, only
// when that runs out, loads the producer's count again (acquire). The
// consumer hands space back the same way. Counts are 64-bit word totals
// since the start, so they never wrap. Batching keeps the two cache lines
// of the counts from bouncing between the cores at every record.
//
// A side that finds the queue full (or empty) waits on its own WaitSignal:
// a short poll, then sleep. A sleeping side names the count it would like
// to see (a quarter of the ring past what it needs), and the partner's
// batch publications wake it only once that count is reached, so that a
// stage that is much faster than its partner wakes once per quarter ring,
// not once per batch. Before a side waits for anything itself it flushes:
// it publishes what it holds and wakes a sleeping partner whatever that
// partner asked for, so the two are never asleep at once.
//
// Every wait also watches a stop flag, so that a side whose partner has
// gone (failed, or finished early) never waits forever; a wait returns
// false when it was stopped. Whoever sets the flag notifies both signals.

#include <atomic>
#include <cstdint>

#include "support/wait_signal.h"

namespace dova {

struct SpscWordQueue {
    uint32_t* words = nullptr;  // 2^k words, owned by the caller
    uint64_t mask = 0;          // word count - 1
    alignas(64) std::atomic<uint64_t> written{0};  // published by the producer
    alignas(64) std::atomic<uint64_t> read{0};     // handed back by the consumer
    // What a side waiting on the queue would like to be woken for, else
    // NOT_WANTED: its signal may be sleeping for something else then.
    static constexpr uint64_t NOT_WANTED = ~uint64_t(0);
    alignas(64) std::atomic<uint64_t> written_wanted{NOT_WANTED};  // by the consumer
    alignas(64) std::atomic<uint64_t> read_wanted{NOT_WANTED};     // by the producer
    std::atomic<bool>* stop = nullptr;
    WaitSignal* producer_wake = nullptr;  // the producer sleeps on it
    WaitSignal* consumer_wake = nullptr;  // the consumer sleeps on it

    void Init(uint32_t* storage, uint64_t count, std::atomic<bool>* stop_flag,
              WaitSignal* producer_signal, WaitSignal* consumer_signal) {
        words = storage;
        mask = count - 1;
        written.store(0, std::memory_order_relaxed);
        read.store(0, std::memory_order_relaxed);
        written_wanted.store(NOT_WANTED, std::memory_order_relaxed);
        read_wanted.store(NOT_WANTED, std::memory_order_relaxed);
        stop = stop_flag;
        producer_wake = producer_signal;
        consumer_wake = consumer_signal;
    }

    bool Stopped() const { return stop->load(std::memory_order_acquire); }

    // How far past its need a sleeping side asks to wait.
    uint64_t Slack() const { return (mask + 1) / 4; }
};

// The producer's side: Reserve, Put words, Commit; Publish makes the
// committed words visible (at the latest every `batch` words), Flush
// before the producer waits for anything else.
struct SpscProducer {
    SpscWordQueue* q = nullptr;
    uint64_t pos = 0;        // next word to write
    uint64_t published = 0;  // what `written` holds
    uint64_t room_end = 0;   // pos may grow up to here without asking
    uint64_t batch = 256;

    void Attach(SpscWordQueue& queue, uint64_t batch_words) {
        q = &queue;
        pos = published = 0;
        room_end = q->mask + 1;
        batch = batch_words;
    }

    void Publish() {
        if (published == pos) return;
        q->written.store(pos, std::memory_order_release);
        published = pos;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (q->consumer_wake->Sleeping() &&
            pos >= q->written_wanted.load(std::memory_order_relaxed))
            q->consumer_wake->Wake();
    }

    void Flush() {
        Publish();
        q->consumer_wake->Notify();
    }

    // Room for n more words; false when stopped first.
    bool Reserve(uint64_t n) {
        if (pos + n <= room_end) return true;
        Flush();
        const uint64_t size = q->mask + 1;
        // The read count that gives room for n words and the slack, never
        // past what the consumer can reach.
        const uint64_t slack = n + q->Slack() <= size ? q->Slack() : 0;
        const uint64_t want = pos + n + slack;
        q->read_wanted.store(want > size ? want - size : 0, std::memory_order_relaxed);
        const bool ok = q->producer_wake->WaitUntil(
            [&] {
                room_end = q->read.load(std::memory_order_acquire) + size;
                return pos + n <= room_end;
            },
            [&] { return q->Stopped(); });
        q->read_wanted.store(SpscWordQueue::NOT_WANTED, std::memory_order_relaxed);
        return ok;
    }

    void Put(uint32_t w) { q->words[pos++ & q->mask] = w; }

    void Commit() {
        if (pos - published >= batch) Publish();
    }
};

// The consumer's side: Need n words, Get them, then Release.
struct SpscConsumer {
    SpscWordQueue* q = nullptr;
    uint64_t pos = 0;       // next word to read
    uint64_t returned = 0;  // what `read` holds
    uint64_t avail_end = 0; // last `written` seen
    uint64_t batch = 256;

    void Attach(SpscWordQueue& queue, uint64_t batch_words) {
        q = &queue;
        pos = returned = avail_end = 0;
        batch = batch_words;
    }

    void Return() {
        if (returned == pos) return;
        q->read.store(pos, std::memory_order_release);
        returned = pos;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (q->producer_wake->Sleeping() && pos >= q->read_wanted.load(std::memory_order_relaxed))
            q->producer_wake->Wake();
    }

    void Flush() {
        Return();
        q->producer_wake->Notify();
    }

    // n words are readable; false when stopped first.
    bool Need(uint64_t n) {
        if (pos + n <= avail_end) return true;
        avail_end = q->written.load(std::memory_order_acquire);
        if (pos + n <= avail_end) return true;
        Flush();
        // Never more than the ring holds: the producer could not reach it.
        const uint64_t slack = n + q->Slack() <= q->mask + 1 ? q->Slack() : 0;
        q->written_wanted.store(pos + n + slack, std::memory_order_relaxed);
        const bool ok = q->consumer_wake->WaitUntil(
            [&] {
                avail_end = q->written.load(std::memory_order_acquire);
                return pos + n <= avail_end;
            },
            [&] { return q->Stopped(); });
        q->written_wanted.store(SpscWordQueue::NOT_WANTED, std::memory_order_relaxed);
        return ok;
    }

    uint32_t Get() { return q->words[pos++ & q->mask]; }

    void Release() {
        if (pos - returned >= batch) Return();
    }
};

}  // namespace dova
