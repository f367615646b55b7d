#pragma once
// Waiting for another thread without burning a core.
//
// A WaitSignal belongs to one waiting thread. The waiter polls its
// condition for a short while (a partner that is about to hand something
// over is usually a few microseconds away), then sleeps in the kernel until
// a partner wakes it. The partners change the shared state first (a
// release store of a counter or a flag) and then call Notify, which costs
// a fence and a load while nobody sleeps, and one system call when the
// waiter does.
//
// No wake-up is lost: the waiter announces itself in `sleepers` and then
// tests its condition; the partner stores its change and then reads
// `sleepers`, each side with a full fence between its store and its load,
// so at least one of them sees the other. The futex sleeps only while
// `seq` still holds the value the waiter read before its last test, and
// every wake-up raises `seq` first.
//
// A partner may also look at Sleeping() without a fence, in a hot loop, to
// wake the waiter early; such a look can miss a waiter that has just gone
// to sleep, so the partner must call Notify (fenced) before it waits
// itself and at regular points, which bounds how late that waiter wakes.

#include <atomic>
#include <climits>
#include <cstdint>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace dova {

// Polls before a waiter sleeps. A pause takes 10 to 140 cycles depending
// on the core (34 ns on the machine this was tuned on), so this is about 1
// to 10 microseconds: near what a sleep and a wake-up cost, so a wait that
// ends within it costs no system call, and a longer one wastes at most
// about as much again. Longer polls made two threads cost far more CPU time
// than one where the stages meet often (long runs of equal bytes).
constexpr uint32_t WAIT_SPIN_ROUNDS = 256;

inline void wait_cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

struct WaitSignal {
    alignas(64) std::atomic<uint32_t> seq{0};  // raised by every wake-up
    std::atomic<uint32_t> sleepers{0};          // waiters past their poll

    // Partner: after storing a change the waiter may wait for.
    void Notify() {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sleepers.load(std::memory_order_relaxed) != 0) Wake();
    }

    // Partner: an unfenced look, for hot loops (see the header).
    bool Sleeping() const { return sleepers.load(std::memory_order_relaxed) != 0; }

    void Wake() {
        seq.fetch_add(1, std::memory_order_acq_rel);
        FutexWake();
    }

    void FutexWake() {
#if defined(__linux__)
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&seq), FUTEX_WAKE_PRIVATE, INT_MAX,
                nullptr, nullptr, 0);
#else
        seq.notify_all();
#endif
    }

    // Waiter: returns true once ready() holds, false once stopped() does
    // first (ready() is tested once more then). The partner that makes
    // either true calls Notify afterwards.
    template <class Ready, class Stopped>
    bool WaitUntil(Ready&& ready, Stopped&& stopped, uint32_t spin_rounds = WAIT_SPIN_ROUNDS) {
        for (uint32_t i = 0; i < spin_rounds; i++) {
            if (ready()) return true;
            if (stopped()) return ready();
            wait_cpu_relax();
        }
        for (;;) {
            sleepers.fetch_add(1, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            // Read before the tests: a wake-up after them changes it, and
            // the futex then does not sleep.
            const uint32_t s = seq.load(std::memory_order_acquire);
            const bool is_ready = ready();
            const bool is_stopped = !is_ready && stopped();
            if (!is_ready && !is_stopped) Sleep(s);
            sleepers.fetch_sub(1, std::memory_order_relaxed);
            if (is_ready) return true;
            if (is_stopped) return ready();
        }
    }

    // The same as an event count, for a waiter with several conditions:
    // it takes Prepare()'s value, tests its conditions, and calls
    // WaitChange with that value if none holds; its partners Raise after
    // every change it may wait for. WaitChange returns once a Raise came
    // after the Prepare (or at a signal: the waiter tests again anyway).
    uint32_t Prepare() const { return seq.load(std::memory_order_acquire); }

    void WaitChange(uint32_t seen, uint32_t spin_rounds = WAIT_SPIN_ROUNDS) {
        for (uint32_t i = 0; i < spin_rounds; i++) {
            if (seq.load(std::memory_order_acquire) != seen) return;
            wait_cpu_relax();
        }
        sleepers.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (seq.load(std::memory_order_acquire) == seen) Sleep(seen);
        sleepers.fetch_sub(1, std::memory_order_relaxed);
    }

    void Raise() {
        seq.fetch_add(1, std::memory_order_acq_rel);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sleepers.load(std::memory_order_relaxed) != 0) FutexWake();
    }

    void Sleep(uint32_t s) {
#if defined(__linux__)
        // Returns at a wake-up, at once when seq moved on, or at a signal;
        // the caller tests again in each case.
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&seq), FUTEX_WAIT_PRIVATE, s, nullptr,
                nullptr, 0);
#else
        seq.wait(s, std::memory_order_acquire);
#endif
    }
};

}  // namespace dova
