/*
 * Starts threads with a bool result; an atomic count shared by the whole process makes chosen
 * starts fail first.
 */
#include "support/thread_start.h"

#include <atomic>
#include <cerrno>
#include <system_error>

namespace dova {

namespace {

std::atomic<uint32_t> refused_starts{0};

// Takes one refusal off the seam's count, if any is left.
bool take_refusal() {
    uint32_t n = refused_starts.load(std::memory_order_acquire);
    while (n != 0) {
        // A failed exchange reloads n, so the loop retries with the current count, and concurrent
        // starts cannot take the same refusal.
        if (refused_starts.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

}  // namespace

bool thread_try_start(std::thread& t, void (*fn)(void*), void* arg) {
    try {
        // Thrown before the assignment, so t is left unchanged.
        if (take_refusal()) throw std::system_error(EAGAIN, std::generic_category(), "thread refused");
        t = std::thread(fn, arg);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void thread_refuse_next_starts(uint32_t n) { refused_starts.store(n, std::memory_order_release); }

}  // namespace dova
