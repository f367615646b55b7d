/*
 * Passes source bytes on while holding them to the promised length, if there is one, and records a
 * shorter or longer input in flags instead of throwing.
 */
#include "stream/input_reader.h"

namespace dova {

void InputReader::Open(StreamSource& src, int64_t size_hint) {
    source = &src;
    measurable = size_hint >= 0;
    measured_size = measurable ? static_cast<uint64_t>(size_hint) : INPUT_SIZE_UNKNOWN;
    bytes_read = 0;
    shrank = false;
    grew = false;
}

size_t InputReader::Read(uint8_t* dst, size_t n) {
    if (Failed()) return 0;
    if (!measurable) {
        const size_t got = source->Fill(dst, n);
        bytes_read += got;
        return got;
    }
    // Cannot underflow, as each read is capped at what is left. With 10 bytes promised and 8 read,
    // a request for 4 becomes 2.
    const uint64_t left = measured_size - bytes_read;
    const size_t want = n < left ? n : static_cast<size_t>(left);
    size_t got = want == 0 ? 0 : source->Fill(dst, want);
    bytes_read += got;
    if (source->failed) return got;
    if (got < want) {
        shrank = true;
    } else if (bytes_read == measured_size && !source->ended) {
        // The promised length is reached: one byte more means growth.
        uint8_t extra;
        if (source->Fill(&extra, 1) == 1) grew = true;
    }
    return got;
}

}  // namespace dova
