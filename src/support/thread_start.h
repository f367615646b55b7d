#pragma once
// Starting a stage thread, and the seam that lets tests refuse it.
//
// std::thread reports a refused start (no more threads or processes allowed,
// as under a pids limit) as std::system_error. The drivers then run with
// fewer threads, which gives the same bytes; thread_try_start turns the
// exception into a plain result so that no driver logic handles exceptions.

#include <cstdint>
#include <thread>

namespace dova {

// Starts fn(arg) on `t`; false when the system refused the thread.
bool thread_try_start(std::thread& t, void (*fn)(void*), void* arg);

// Test seam: the next n starts fail as a refused one does (the same
// exception, thrown where std::thread would throw it). Process-wide.
void thread_refuse_next_starts(uint32_t n);

}  // namespace dova
