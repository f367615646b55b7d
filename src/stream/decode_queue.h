#pragma once
// Waiting between the decompressor's two threads.
//
// The stages hand frames and chunks over through fixed rings whose fill
// levels are counters: each counter has one writer, which stores it with
// release after filling (or emptying) the entry it covers, and one reader,
// which loads it with acquire before touching that entry. No lock is taken.
//
// A thread that finds nothing to do sleeps on a DecodeSignal, an event
// count: it reads the count, re-tests its conditions, and sleeps only if
// the count is still the value it read. The other thread raises the count
// after every change the sleeper may wait for, so no wake-up is lost.
// Raising costs an atomic add, plus a system call only when the other side
// is asleep (std::atomic::wait keeps track of waiters).

#include <atomic>
#include <cstdint>

namespace dova {

struct DecodeSignal {
    std::atomic<uint32_t> count{0};

    uint32_t Prepare() const { return count.load(std::memory_order_acquire); }
    // Sleeps until the count differs from `seen` (a value Prepare returned).
    void Wait(uint32_t seen) const { count.wait(seen, std::memory_order_acquire); }
    void Raise() {
        count.fetch_add(1, std::memory_order_acq_rel);
        count.notify_one();
    }
};

}  // namespace dova
