#include "stream/trailer.h"

#include <cstring>

#include "support/check.h"
#include "support/crc32.h"

namespace dova {

namespace {

void store_be(uint8_t* out, uint64_t v, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; i++) out[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

uint64_t load_be(const uint8_t* in, uint32_t bytes) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < bytes; i++) v = v << 8 | in[i];
    return v;
}

// Keeps the last TRAILER_SIZE bytes of everything appended.
struct TailWindow {
    uint8_t bytes[TRAILER_SIZE] = {};
    uint64_t total = 0;

    void Append(const uint8_t* data, size_t n) {
        if (n == 0) return;
        if (n >= TRAILER_SIZE) {
            std::memcpy(bytes, data + n - TRAILER_SIZE, TRAILER_SIZE);
        } else {
            std::memmove(bytes, bytes + n, TRAILER_SIZE - n);
            std::memcpy(bytes + TRAILER_SIZE - n, data, n);
        }
        total += n;
    }
};

}  // namespace

void trailer_write(uint8_t (&out)[TRAILER_SIZE], uint64_t size, uint32_t crc) {
    std::memcpy(out, TRAILER_MAGIC, 4);
    store_be(out + 4, size, 8);
    store_be(out + 12, crc, 4);
    store_be(out + 16, crc32_calc(out, 16, 0), 4);
}

bool trailer_parse(const uint8_t* in, uint64_t& size, uint32_t& crc) {
    if (std::memcmp(in, TRAILER_MAGIC, 4) != 0) return false;
    if (static_cast<uint32_t>(load_be(in + 16, 4)) != crc32_calc(in, 16, 0)) return false;
    size = load_be(in + 4, 8);
    crc = static_cast<uint32_t>(load_be(in + 12, 4));
    return true;
}

bool stream_end_examine(const uint8_t* tail, size_t tail_len, StreamSource& source,
                        uint8_t* scratch, size_t scratch_size, bool compare,
                        uint64_t decoded_size, uint32_t decoded_crc, StreamEndInfo& info) {
    CHECK(scratch_size >= 2 * TRAILER_SIZE);
    info = StreamEndInfo{};
    // The first 20 bytes after the terminator decide whether a trailer is
    // there; they may lie partly in `tail` and partly still in the source.
    uint8_t head[TRAILER_SIZE];
    size_t head_len = tail_len < TRAILER_SIZE ? tail_len : TRAILER_SIZE;
    if (head_len != 0) std::memcpy(head, tail, head_len);
    if (head_len < TRAILER_SIZE) {
        size_t got = source.Fill(head + head_len, TRAILER_SIZE - head_len);
        head_len += got;
        info.bytes_read += got;
    }
    if (source.failed) return false;

    TailWindow last;
    last.Append(head, head_len);
    if (tail_len > TRAILER_SIZE) last.Append(tail + TRAILER_SIZE, tail_len - TRAILER_SIZE);
    while (!source.ended && !source.failed) {
        size_t got = source.Fill(scratch, scratch_size);
        last.Append(scratch, got);
        info.bytes_read += got;
    }
    if (source.failed) return false;
    info.bytes_past = last.total;

    if (head_len >= 4 && std::memcmp(head, TRAILER_MAGIC, 4) == 0) {
        if (head_len < TRAILER_SIZE || !trailer_parse(head, info.stored_size, info.stored_crc)) {
            info.end = StreamEnd::trailer_corrupt;
            return true;
        }
        info.bytes_after = last.total - TRAILER_SIZE;
        info.end = !compare || (info.stored_size == decoded_size && info.stored_crc == decoded_crc)
                       ? StreamEnd::verified
                       : StreamEnd::mismatch;
        return true;
    }
    uint64_t size;
    uint32_t crc;
    if (last.total >= TRAILER_SIZE && trailer_parse(last.bytes, size, crc)) {
        info.end = StreamEnd::ends_early;
        info.stored_size = size;
        info.stored_crc = crc;
    }
    return true;
}

}  // namespace dova
