#include "support/wait_signal.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/spsc_queue.h"

namespace dova {
namespace {

// The suite's name holds "threads" so that the ThreadSanitizer run takes it.

// Two threads hand a token back and forth, each waiting on its own signal.
// A lost wake-up hangs the test; with no poll every wait goes through the
// announce-test-sleep path and races the partner's notification.
TEST(wait_signal_threads, hand_offs_are_never_lost) {
    for (uint32_t spin : {0u, 8u, WAIT_SPIN_ROUNDS}) {
        constexpr uint32_t ROUNDS = 20000;
        std::atomic<uint32_t> token{0};  // even: the first thread's turn
        std::atomic<bool> stop{false};
        WaitSignal wake[2];
        auto player = [&](uint32_t me) {
            for (uint32_t i = 0; i < ROUNDS; i++) {
                const uint32_t mine = 2 * i + me;
                const bool ok = wake[me].WaitUntil(
                    [&] { return token.load(std::memory_order_acquire) == mine; },
                    [&] { return stop.load(std::memory_order_acquire); }, spin);
                if (!ok) return;
                token.store(mine + 1, std::memory_order_release);
                wake[1 - me].Notify();
            }
        };
        std::thread other(player, 1u);
        player(0u);
        other.join();
        EXPECT_EQ(token.load(), 2 * ROUNDS) << "poll " << spin;
    }
}

// The event-count form: a waiter that takes the count before its test and
// sleeps on it misses no Raise between the two.
TEST(wait_signal_threads, event_count_waits_miss_no_raise) {
    for (uint32_t spin : {0u, WAIT_SPIN_ROUNDS}) {
        constexpr uint32_t ROUNDS = 20000;
        std::atomic<uint32_t> done{0};
        std::atomic<uint32_t> seen_by_waiter{0};
        WaitSignal to_waiter;
        WaitSignal to_raiser;
        std::thread waiter([&] {
            for (uint32_t i = 1; i <= ROUNDS; i++) {
                for (;;) {
                    const uint32_t s = to_waiter.Prepare();
                    if (done.load(std::memory_order_acquire) >= i) break;
                    to_waiter.WaitChange(s, spin);
                }
                seen_by_waiter.store(i, std::memory_order_release);
                to_raiser.Raise();
            }
        });
        for (uint32_t i = 1; i <= ROUNDS; i++) {
            done.store(i, std::memory_order_release);
            to_waiter.Raise();
            for (;;) {
                const uint32_t s = to_raiser.Prepare();
                if (seen_by_waiter.load(std::memory_order_acquire) >= i) break;
                to_raiser.WaitChange(s, spin);
            }
        }
        waiter.join();
        EXPECT_EQ(seen_by_waiter.load(), ROUNDS) << "poll " << spin;
    }
}

// A waiter kept waiting sleeps: its own CPU time stays far below the time
// it waited. And a stop wakes it with a false result.
TEST(wait_signal_threads, a_long_wait_costs_no_cpu_and_a_stop_ends_it) {
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    WaitSignal wake;
    struct Outcome {
        bool result = true;
        double cpu_ms = -1;
    };
    auto wait_once = [&](Outcome& o) {
        timespec t0{};
        timespec t1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        o.result = wake.WaitUntil([&] { return ready.load(std::memory_order_acquire); },
                                  [&] { return stop.load(std::memory_order_acquire); });
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        o.cpu_ms = double(t1.tv_sec - t0.tv_sec) * 1e3 + double(t1.tv_nsec - t0.tv_nsec) / 1e6;
    };

    Outcome woken;
    std::thread a([&] { wait_once(woken); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ready.store(true, std::memory_order_release);
    wake.Notify();
    a.join();
    EXPECT_TRUE(woken.result);
    // A spinning or yielding waiter would use most of the 300 ms.
    EXPECT_LT(woken.cpu_ms, 30.0);

    ready.store(false, std::memory_order_release);
    Outcome stopped;
    std::thread b([&] { wait_once(stopped); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.store(true, std::memory_order_release);
    wake.Notify();
    b.join();
    EXPECT_FALSE(stopped.result);
}

// The word queue through a small ring: records of changing sizes, so that
// both sides find it full and empty again and again, and the thresholds a
// sleeping side names are passed in every order. Every word arrives, in
// order; a lost wake-up hangs.
TEST(wait_signal_threads, a_small_queue_delivers_every_word_in_order) {
    constexpr uint64_t RING = 256;
    constexpr uint64_t TOTAL = 1u << 21;
    std::vector<uint32_t> storage(RING);
    std::atomic<bool> stop{false};
    WaitSignal producer_wake;
    WaitSignal consumer_wake;
    SpscWordQueue q;
    q.Init(storage.data(), RING, &stop, &producer_wake, &consumer_wake);

    std::thread producer([&] {
        SpscProducer out;
        out.Attach(q, 32);
        uint64_t next = 0;
        uint32_t size = 1;
        while (next < TOTAL) {
            size = (size * 37 + 11) % 97 + 1;  // 1..97 words
            const uint64_t n = size < TOTAL - next ? size : TOTAL - next;
            if (!out.Reserve(n)) return;
            for (uint64_t i = 0; i < n; i++) out.Put(static_cast<uint32_t>(next++ * 2654435761u));
            out.Commit();
            // Now and then the producer stalls, as the finder thread does
            // when it waits for the parser.
            if ((next & 0xFFFF) < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        out.Flush();
    });

    SpscConsumer in;
    in.Attach(q, 32);
    uint64_t got = 0;
    uint64_t wrong = 0;
    uint32_t size = 1;
    while (got < TOTAL) {
        size = (size * 29 + 5) % 61 + 1;  // 1..61 words
        const uint64_t n = size < TOTAL - got ? size : TOTAL - got;
        ASSERT_TRUE(in.Need(n));
        for (uint64_t i = 0; i < n; i++)
            if (in.Get() != static_cast<uint32_t>(got++ * 2654435761u)) wrong++;
        in.Release();
    }
    in.Flush();
    producer.join();
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace dova
