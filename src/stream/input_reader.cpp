#include "stream/input_reader.h"

#include <cstring>

#include "support/check.h"

namespace dova {

void InputReader::Open(StreamSource& src, int64_t size_hint) {
    source = &src;
    measurable = size_hint >= 0;
    measured_size = measurable ? static_cast<uint64_t>(size_hint) : INPUT_SIZE_UNKNOWN;
    bytes_read = 0;
    shrank = false;
    grew = false;
    held = nullptr;
    held_len = 0;
}

size_t InputReader::ReadAhead(uint8_t* buf, size_t have, size_t upto) {
    CHECK(!measurable && bytes_read == 0 && held_len == have && have <= upto);
    held_len = have + source->Fill(buf + have, upto - have);
    held = buf;
    return held_len;
}

size_t InputReader::Read(uint8_t* dst, size_t n) {
    if (Failed()) return 0;
    if (!measurable) {
        size_t got = n < held_len ? n : held_len;
        if (got != 0) {
            std::memcpy(dst, held, got);
            held += got;
            held_len -= got;
        }
        if (got < n) got += source->Fill(dst + got, n - got);
        bytes_read += got;
        return got;
    }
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
