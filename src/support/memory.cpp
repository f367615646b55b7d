#include "support/memory.h"

#include <sys/mman.h>


#include "support/check.h"

namespace dova {

void advise_huge_pages(void* p, size_t bytes) {
#if defined(MADV_HUGEPAGE)
    constexpr uintptr_t HUGE_PAGE = uintptr_t(1) << 21;
    uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(HUGE_PAGE - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

void out_of_memory(uint64_t bytes) {
    FatalStop stop;
    stop.kind = FatalKind::out_of_memory;
    stop.bytes = bytes;
    throw stop;
}

}  // namespace dova
