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

// Rounds a waiter polls before it sleeps: a pause is some 10..140 cycles,
// so this is tens to hundreds of microseconds, the time the command stage
// takes for a few thousand commands. The stages wait on each other about
// once per chunk; with a short poll nearly every wait ended in a sleep and
// each hand-over in a system call on both sides. Longer polls only burn a
// core that the caller gave to this call anyway.
constexpr uint32_t DECODE_SPIN_ROUNDS = 1u << 14;

inline void decode_cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

struct DecodeSignal {
    std::atomic<uint32_t> count{0};

    uint32_t Prepare() const { return count.load(std::memory_order_acquire); }
    // Returns once the count differs from `seen` (a value Prepare returned):
    // polls for a while, then sleeps.
    void Wait(uint32_t seen) const {
        for (uint32_t i = 0; i < DECODE_SPIN_ROUNDS; i++) {
            if (count.load(std::memory_order_acquire) != seen) return;
            decode_cpu_relax();
        }
        count.wait(seen, std::memory_order_acquire);
    }
    void Raise() {
        count.fetch_add(1, std::memory_order_acq_rel);
        count.notify_one();
    }
};

}  // namespace dova
