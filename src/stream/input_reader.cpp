#include "stream/input_reader.h"

#include <sys/stat.h>

#include <cerrno>

namespace dova {

bool InputReader::Open(FILE* file) {
    f = file;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && fseeko(f, 0, SEEK_END) == 0) {
        off_t end = ftello(f);
        if (end >= 0 && fseeko(f, 0, SEEK_SET) == 0) {
            measured_size = static_cast<uint64_t>(end);
            measurable = true;
        }
    }
    if (measurable && measured_size == 0) {
        // A regular file of length 0 may still yield data.
        size_t got = std::fread(&probe, 1, 1, f);
        if (std::ferror(f)) {
            failed = true;
            err = errno;
            return false;
        }
        if (got == 1) {
            probe_pending = true;
            measurable = false;
            measured_size = INPUT_SIZE_UNKNOWN;
        } else {
            ended = true;
        }
    }
    return true;
}

size_t InputReader::Read(uint8_t* dst, size_t n) {
    size_t total = 0;
    if (n != 0 && probe_pending) {
        dst[total++] = probe;
        probe_pending = false;
    }
    if (ended || failed || total == n) return total;
    size_t want = n - total;
    if (limited && want > limit_left) want = static_cast<size_t>(limit_left);
    if (want != 0) {
        size_t got = std::fread(dst + total, 1, want, f);
        if (std::ferror(f)) {
            failed = true;
            err = errno;
            ended = true;
            return total + got;
        }
        if (got < want) ended = true;
        total += got;
        if (limited) limit_left -= got;
    }
    if (limited && limit_left == 0 && !ended) {
        // The measured length is reached: anything more is growth.
        uint8_t extra;
        if (std::fread(&extra, 1, 1, f) == 1) grew = true;
        if (std::ferror(f)) {
            failed = true;
            err = errno;
        }
        ended = true;
    }
    return total;
}

}  // namespace dova
