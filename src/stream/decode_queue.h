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
// Raising costs an atomic add and a fence, plus a system call only when
// the other side is asleep.

#include <cstdint>

#include "support/wait_signal.h"

namespace dova {

// Rounds a waiter polls before it sleeps. The stages wait on each other
// about once per chunk, and a wait is either short (the partner is
// finishing a chunk) or long (a slow source or sink), so a short poll
// catches the first kind and the second costs no CPU.
constexpr uint32_t DECODE_SPIN_ROUNDS = WAIT_SPIN_ROUNDS;

struct DecodeSignal {
    WaitSignal signal;

    uint32_t Prepare() const { return signal.Prepare(); }
    // Returns once the count differs from `seen` (a value Prepare returned):
    // polls for a while, then sleeps.
    void Wait(uint32_t seen) { signal.WaitChange(seen, DECODE_SPIN_ROUNDS); }
    void Raise() { signal.Raise(); }
};

}  // namespace dova
