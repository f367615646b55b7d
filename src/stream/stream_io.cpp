/*
 * Adapts the caller's read and write callbacks: Fill repeats short reads until the buffer is full,
 * Write passes each block on whole, and both latch a failure so later calls do nothing.
 */
#include "stream/stream_io.h"

#include <cerrno>

namespace dova {

size_t StreamSource::Fill(uint8_t* dst, size_t n) {
    size_t total = 0;
    while (total < n && !ended && !failed) {
        errno = 0;
        long long got = fn(ctx, dst + total, n - total);
        if (got < 0 || static_cast<unsigned long long>(got) > n - total) {
            failed = true;
            // A count larger than requested is also a failure, but errno says nothing about it, so
            // err stays 0.
            err = got < 0 ? errno : 0;
        } else if (got == 0) {
            ended = true;
        } else {
            total += static_cast<size_t>(got);
        }
    }
    return total;
}

bool StreamSink::Write(const uint8_t* data, size_t n) {
    if (failed) return false;
    // Subtracting avoids the overflow that written + n could have: with limit 100 and written 90,
    // 11 bytes fail and 10 pass.
    if (limit != 0 && n > limit - written) {
        failed = true;
        limit_hit = true;
        return false;
    }
    written += n;
    if (fn == nullptr || n == 0) return true;
    errno = 0;
    if (fn(ctx, data, n) != 0) {
        failed = true;
        err = errno;
        return false;
    }
    return true;
}

}  // namespace dova
