/*
 * Backs large buffers: hints huge pages to the kernel, turns a failed allocation into a thrown
 * FatalStop, and derives a memory ceiling from sysconf and the cgroup limit.
 */
#include "support/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/check.h"

namespace dova {

void advise_huge_pages(void* p, size_t bytes) {
#if defined(MADV_HUGEPAGE)
    constexpr uintptr_t HUGE_PAGE = uintptr_t(1) << 21;
    // Start rounds up and end rounds down, so no page partly outside the buffer is advised: 4 MB
    // at 0x300000 gives 0x400000 to 0x600000.
    uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(HUGE_PAGE - 1);
    // A buffer holding no whole huge page can give end below begin, and the unsigned difference
    // would wrap.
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

namespace dova {

uint64_t memory_available_total() {
    uint64_t total = 0;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) total = uint64_t(pages) * uint64_t(page);
    // cgroup v2: a number, or "max" for none.
    if (FILE* f = std::fopen("/sys/fs/cgroup/memory.max", "r")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, f) != nullptr && buf[0] >= '0' && buf[0] <= '9') {
            const uint64_t limit = std::strtoull(buf, nullptr, 10);
            // With total still 0, sysconf gave nothing and the limit stands alone.
            if (limit != 0 && (total == 0 || limit < total)) total = limit;
        }
        std::fclose(f);
    }
    return total;
}

}  // namespace dova
