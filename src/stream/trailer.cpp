/*
 * Builds and parses the 20-byte trailer and classifies what follows a stream's terminator.
 * stream_end_read tops the caller's bytes up to 20 and tests them for a trailer, whole or cut. If
 * they are none, it drains the source through a TailWindow, whose last 20 bytes then show whether
 * a trailer sits at the input's end.
 */
#include "stream/trailer.h"

#include <cstring>

#include "stream/container.h"
#include "support/check.h"
#include "support/crc32.h"

namespace dova {

namespace {

void store_be(uint8_t* out, uint64_t v, uint32_t bytes) {
    // The highest byte goes first: with bytes = 4 the shifts are 24, 16, 8 and 0.
    for (uint32_t i = 0; i < bytes; i++) out[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

uint64_t load_be(const uint8_t* in, uint32_t bytes) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < bytes; i++) v = v << 8 | in[i];
    return v;
}

bool own_crc_holds(const uint8_t* in) {
    return static_cast<uint32_t>(load_be(in + 16, 4)) == crc32_calc(in, 16, 0);
}

uint32_t magic_matches(const uint8_t* in, size_t len) {
    uint32_t n = 0;
    for (size_t i = 0; i < 4 && i < len; i++) n += in[i] == TRAILER_MAGIC[i];
    return n;
}

// Keeps the last TRAILER_SIZE bytes of everything appended.
struct TailWindow {
    uint8_t bytes[TRAILER_SIZE] = {};
    uint64_t total = 0;

    // A short piece slides the window left: 5 new bytes move the last 15 to the front, which
    // overlaps, hence memmove. Until total reaches 20 the front still holds filler zeros, so check
    // total before parsing.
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
    // Must come last, since it covers the 16 bytes stored above.
    store_be(out + 16, crc32_calc(out, 16, 0), 4);
}

// On false, size and crc are left untouched.
bool trailer_parse(const uint8_t* in, uint64_t& size, uint32_t& crc) {
    if (std::memcmp(in, TRAILER_MAGIC, 4) != 0 || !own_crc_holds(in)) return false;
    size = load_be(in + 4, 8);
    crc = static_cast<uint32_t>(load_be(in + 12, 4));
    return true;
}

bool stream_header_valid(const uint8_t* header) {
    const uint32_t hist_bits = uint32_t(header[0]) << 8 | header[1];
    const uint32_t frame_bits = uint32_t(header[2]) << 8 | header[3];
    return hist_bits >= HIST_BITS_MIN && hist_bits <= HIST_BITS_MAX &&
           frame_bits >= FRAME_BITS_READ_MIN && frame_bits <= FRAME_BITS_READ_MAX;
}

int64_t stream_end_read(uint8_t (&after)[TRAILER_SIZE], size_t held, StreamSource& source,
                        uint8_t* scratch, size_t scratch_size, StreamEndInfo& info) {
    CHECK(held <= TRAILER_SIZE && scratch_size >= 64);
    info = StreamEndInfo{};
    held += source.Fill(after + held, TRAILER_SIZE - held);
    if (source.failed) return -1;

    // A trailer, whole or cut.
    const bool whole = held == TRAILER_SIZE;
    const uint32_t matches = magic_matches(after, held);
    // Recognition is looser than trailer_parse on purpose of the result: 20 bytes starting "DVCX"
    // match in three places, so they are recognised, then fail the parse and become
    // trailer_corrupt. A lone "DV" ends the same way, while held = 0 is a plain end.
    const bool recognised = (held >= 4 && matches >= 3) || (whole && own_crc_holds(after)) ||
                            (held >= 1 && held < 4 && matches == held);
    if (recognised) {
        info.end = whole && trailer_parse(after, info.stored_size, info.stored_crc)
                       ? StreamEnd::verified
                       : StreamEnd::trailer_corrupt;
        return static_cast<int64_t>(held);
    }

    // A plain stream: the rest is read to its end.
    TailWindow last;
    // These bytes have already left the source, so they go in first to keep the count and the tail
    // right. If fewer than 20 are held, the source has ended and the loop reads nothing.
    last.Append(after, held);
    while (!source.ended && !source.failed) last.Append(scratch, source.Fill(scratch, scratch_size));
    if (source.failed) return -1;
    info.bytes_after = last.total;
    info.header_follows = held >= 4 && stream_header_valid(after);
    uint64_t size;
    uint32_t crc;
    // A valid header right after the terminator takes precedence, so a trailer at the end is then
    // not reported as ends_early.
    if (!info.header_follows && last.total >= TRAILER_SIZE && trailer_parse(last.bytes, size, crc)) {
        info.end = StreamEnd::ends_early;
        info.stored_size = size;
        info.stored_crc = crc;
    }
    return static_cast<int64_t>(last.total);
}

}  // namespace dova
