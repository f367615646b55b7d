#pragma once
// Owned buffers for the drivers and the finders.
//
// Every large buffer is allocated once at set-up through alloc_array(), which
// never throws: a failed allocation (a large window on a small machine) ends
// the process through the program's failure path with a clear message. The
// owner frees the buffer on every path, including a failed check in builds
// where that failure unwinds instead of exiting.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace dova {

// Prints "Error: out of memory (N bytes)" and ends the process (status -1).
[[noreturn]] void out_of_memory(uint64_t bytes);

// Asks the kernel to back the whole 2 MB pages inside [p, p + bytes) with
// huge pages. The finders' tables are walked at random, and with small
// pages nearly every step would also miss the TLB. Only a hint: it changes
// no content and may be refused.
void advise_huge_pages(void* p, size_t bytes);

// count elements of T, contents undefined (no page is touched here).
template <class T>
std::unique_ptr<T[]> alloc_array(size_t count) {
    T* p = new (std::nothrow) T[count];
    if (p == nullptr) out_of_memory(uint64_t(count) * sizeof(T));
    return std::unique_ptr<T[]>(p);
}

}  // namespace dova
