#pragma once
// Reads the compressor's input and finds out how long it is.
//
// The window is sized from the input's length, so the length must be known
// before anything is allocated. A regular file is measured by seeking to its
// end. Anything else (a pipe, a FIFO, a character device), and a regular
// file that reports length 0 yet yields data (files under /proc), is treated
// as unmeasurable: the full window is used. To tell an empty regular file
// from such a file, one byte is read ahead; it is kept and served first.
//
// After the first short read the input counts as ended and is never read
// again, so a source that comes up short and later returns more cannot put
// bytes behind the rolling-hash finder. A read error is remembered, never
// taken for the end of the input.
//
// Where the window chosen from the measured length is smaller than a block,
// positions would outgrow the finders' slot packing if the file grew, so
// reading stops at the measured length; a byte beyond it is noted as growth.

#include <cstdint>
#include <cstdio>

namespace dova {

constexpr uint64_t INPUT_SIZE_UNKNOWN = ~uint64_t(0);

struct InputReader {
    FILE* f = nullptr;
    uint64_t measured_size = INPUT_SIZE_UNKNOWN;
    bool measurable = false;
    bool ended = false;
    bool failed = false;
    bool grew = false;
    int err = 0;
    bool limited = false;
    uint64_t limit_left = 0;
    uint8_t probe = 0;
    bool probe_pending = false;

    // Measures the input; returns false on a read error during the probe.
    bool Open(FILE* file);

    // Stops reading at the measured length (see above).
    void LimitToMeasuredSize() {
        limited = true;
        limit_left = measured_size;
    }

    // Reads up to n bytes into dst; returns the count. 0 at the end.
    size_t Read(uint8_t* dst, size_t n);
};

}  // namespace dova
