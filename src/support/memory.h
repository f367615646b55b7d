#pragma once
// Owned buffers for the drivers and the finders.
//
// Every large buffer is allocated once at set-up through alloc_array(), which
// reports a failed allocation (a large window on a small machine) through
// the failure path as FatalStop{out_of_memory} with the size asked for. The
// owner frees the buffer on every path, including a failed check, which
// unwinds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace dova {

// Throws FatalStop{out_of_memory} for an allocation of `bytes`.
[[noreturn]] void out_of_memory(uint64_t bytes);

// Asks the kernel to back the whole 2 MB pages inside [p, p + bytes) with
// huge pages. The finders' tables are walked at random, and with small
// pages nearly every step would also miss the TLB. Only a hint: it changes
// no content and may be refused.
void advise_huge_pages(void* p, size_t bytes);

// The memory this process can have at most: the smaller of the physical
// memory and the cgroup's memory.max; 0 when neither is known.
uint64_t memory_available_total();

// count elements of T, contents undefined (no page is touched here).
template <class T>
std::unique_ptr<T[]> alloc_array(size_t count) {
    T* p = new (std::nothrow) T[count];
    if (p == nullptr) out_of_memory(uint64_t(count) * sizeof(T));
    return std::unique_ptr<T[]>(p);
}

// count elements of T, value-initialised (zero for plain structures).
template <class T>
std::unique_ptr<T[]> alloc_array_zeroed(size_t count) {
    T* p = new (std::nothrow) T[count]();
    if (p == nullptr) out_of_memory(uint64_t(count) * sizeof(T));
    return std::unique_ptr<T[]>(p);
}

}  // namespace dova
