#pragma once
// A bounded single-producer, single-consumer queue of 32-bit words, and the
// waiting both sides of a stage pipeline share.
//
// The words live in a power-of-two ring. The producer writes words ahead of
// what it has published and makes them visible in batches (one release
// store of its count); the consumer reads up to what it last saw and, only
// when that runs out, loads the producer's count again (acquire). The
// consumer hands space back the same way. Counts are 64-bit word totals
// since the start, so they never wrap. Batching keeps the two cache lines
// of the counts from bouncing between the cores at every record.
//
// Every wait also watches a stop flag, so that a side whose partner has
// gone (failed, or finished early) never waits forever; a wait returns
// false when it was stopped.

#include <atomic>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace dova {

// One step of a wait: a short spin first (the partner is usually a few
// hundred nanoseconds away), then yielding, then short sleeps so that a
// long wait (a full queue behind a slow writer) does not burn a core.
struct SpinWait {
    uint32_t rounds = 0;

    void Pause() {
        if (rounds < 256) {
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#endif
        } else if (rounds < 16384) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        rounds++;
    }
};

// Waits until pred() holds or *stop is set; returns pred()'s last value.
template <class Pred>
bool spin_wait_until(const std::atomic<bool>& stop, Pred pred) {
    SpinWait w;
    while (!pred()) {
        if (stop.load(std::memory_order_acquire)) return pred();
        w.Pause();
    }
    return true;
}

struct SpscWordQueue {
    uint32_t* words = nullptr;  // 2^k words, owned by the caller
    uint64_t mask = 0;          // word count - 1
    alignas(64) std::atomic<uint64_t> written{0};  // published by the producer
    alignas(64) std::atomic<uint64_t> read{0};     // handed back by the consumer
    alignas(64) std::atomic<bool>* stop = nullptr;

    void Init(uint32_t* storage, uint64_t count, std::atomic<bool>* stop_flag) {
        words = storage;
        mask = count - 1;
        written.store(0, std::memory_order_relaxed);
        read.store(0, std::memory_order_relaxed);
        stop = stop_flag;
    }
};

// The producer's side: Reserve, Put words, Commit; Publish makes the
// committed words visible (at the latest every `batch` words, and before
// the producer waits for anything).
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
        if (published != pos) {
            q->written.store(pos, std::memory_order_release);
            published = pos;
        }
    }

    // Room for n more words; false when stopped first.
    bool Reserve(uint64_t n) {
        if (pos + n <= room_end) return true;
        Publish();
        return spin_wait_until(*q->stop, [&] {
            room_end = q->read.load(std::memory_order_acquire) + q->mask + 1;
            return pos + n <= room_end;
        });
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
        if (returned != pos) {
            q->read.store(pos, std::memory_order_release);
            returned = pos;
        }
    }

    // n words are readable; false when stopped first.
    bool Need(uint64_t n) {
        if (pos + n <= avail_end) return true;
        avail_end = q->written.load(std::memory_order_acquire);
        if (pos + n <= avail_end) return true;
        Return();
        return spin_wait_until(*q->stop, [&] {
            avail_end = q->written.load(std::memory_order_acquire);
            return pos + n <= avail_end;
        });
    }

    uint32_t Get() { return q->words[pos++ & q->mask]; }

    void Release() {
        if (pos - returned >= batch) Return();
    }
};

}  // namespace dova
