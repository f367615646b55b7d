// The buffer calls of the public API: round trips over the sizes where
// frames and blocks change, the bound against what is really written,
// destinations one byte short, and the trailer against the plain stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dova.h"
#include "lib/lib_util.h"
#include "stream/compressor_util.h"
#include "stream/stream_builder.h"
#include "stream/trailer.h"
#include "test_util.h"

namespace dova_test {
namespace {

constexpr size_t HEADER_TERMINATOR_TRAILER = 4 + 4 + 20;

// Sizes where something changes: empty, one byte, either side of 4096 and
// of the smallest block (14848), and inputs of several frames at every
// frame size the two windows give.
const size_t ROUND_TRIP_SIZES[] = {0, 1, 4095, 4096, 14848, 14849, 3 * 14848 + 7, 300000};

TEST(library_buffer, round_trips_at_windows_15_and_22_and_threads_1_and_4) {
    for (size_t n : ROUND_TRIP_SIZES) {
        for (int kind = 0; kind < 2; kind++) {
            const std::vector<uint8_t> input =
                kind == 0 ? text_like(n, 1000 + n) : random_bytes(n, 2000 + n);
            for (unsigned window : {15u, 22u}) {
                std::vector<uint8_t> first;
                for (unsigned threads : {1u, 4u}) {
                    const std::string label = "size " + std::to_string(n) +
                                              (kind == 0 ? " text" : " random") + ", window " +
                                              std::to_string(window) + ", threads " +
                                              std::to_string(threads);
                    int code = 0;
                    std::vector<uint8_t> packed = compress_buf(input, window, threads, 0, code);
                    ASSERT_EQ(code, DOVA_OK) << label;
                    StreamLayout layout = read_layout(packed);
                    EXPECT_EQ(layout.error, "") << label;
                    EXPECT_TRUE(layout.has_trailer) << label;
                    EXPECT_LE(layout.hist_bits, window) << label;
                    if (n > 14848) {
                        EXPECT_GE(layout.frame_sizes.size(), 2u) << label;
                    }
                    // The same bytes for every thread count.
                    if (threads == 1)
                        first = packed;
                    else
                        EXPECT_EQ(first_difference(packed, first), "") << label;
                    std::vector<uint8_t> back = decompress_buf(packed, n, threads, code);
                    EXPECT_EQ(code, DOVA_OK) << label;
                    EXPECT_EQ(first_difference(back, input), "") << label;
                }
            }
        }
    }
}

// The bound as the header derives it, computed here from the container's
// published rules: the window actually used is the smallest power of two
// above the input within 2^12..2^window_bits, frames are 2^(hist_bits - 2)
// bytes within 2^14..2^17, and each block of B bytes becomes one frame of
// at most 2^frame_bits - 1 bytes.
uint64_t bound_by_rules(uint64_t n) {
    uint64_t most = 0;
    for (unsigned w = 15; w <= 28; w++) {
        unsigned hist = w;
        while (hist > 12 && n < (uint64_t(1) << (hist - 1))) hist--;
        unsigned frame_bits = hist < 16 ? 14 : (hist > 19 ? 17 : hist - 2);
        uint64_t b = block_bytes(frame_bits);
        uint64_t frames = (n + b - 1) / b;
        uint64_t bytes = frames * ((uint64_t(1) << frame_bits) - 1);
        if (bytes > most) most = bytes;
    }
    return most + HEADER_TERMINATOR_TRAILER;
}

TEST(library_buffer, bound_follows_its_derivation_and_reports_overflow) {
    struct BoundCase {
        size_t n;
        size_t want;
    };
    // Worked out by hand: one frame of 2^14 - 1 bytes up to the first block
    // limit, two just after it; at 100000 bytes window 17 (frames of 2^15,
    // four blocks of 30208) beats window 15 (seven frames of 2^14).
    const BoundCase cases[] = {
        {0, 28},
        {1, 16383 + 28},
        {14848, 16383 + 28},
        {14849, 2 * 16383 + 28},
        {100000, 4 * 32767 + 28},
    };
    for (const BoundCase& c : cases) EXPECT_EQ(dova_compress_bound(c.n), c.want) << "n " << c.n;

    uint64_t previous = 0;
    for (uint64_t n : {uint64_t(2), uint64_t(4095), uint64_t(4096), uint64_t(30208),
                       uint64_t(30209), uint64_t(65537), uint64_t(122368), uint64_t(122369),
                       uint64_t(1) << 20, (uint64_t(1) << 27) + 1, uint64_t(1) << 31,
                       uint64_t(123456789012)}) {
        const size_t bound = dova_compress_bound(static_cast<size_t>(n));
        EXPECT_EQ(bound, bound_by_rules(n)) << "n " << n;
        EXPECT_GT(bound, n + HEADER_TERMINATOR_TRAILER) << "n " << n;
        EXPECT_GE(bound, previous) << "n " << n;
        previous = bound;
    }

    // Near SIZE_MAX the frame total no longer fits a size_t.
    for (size_t n : {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX / 16 * 15, SIZE_MAX - 28})
        EXPECT_EQ(dova_compress_bound(n), 0u) << "n " << n;
    // The largest sizes that still fit get a bound above themselves.
    const size_t large = SIZE_MAX / 2;
    EXPECT_GT(dova_compress_bound(large), large);
}

// The derivation's premises, measured: incompressible input takes exactly
// ceil(n / B) frames, no frame is longer than 2^frame_bits - 1 bytes, and a
// destination of exactly the bound is always enough. Random bytes and the
// least likely literals are the worst cases the compressor meets.
TEST(library_buffer, incompressible_data_fits_a_destination_of_exactly_the_bound) {
    const size_t sizes[] = {1, 4096, 14848, 14849, 65536 + 3, 2 * 122368 + 1};
    for (unsigned window : {15u, 22u}) {
        for (size_t n : sizes) {
            for (int kind = 0; kind < 2; kind++) {
                const std::vector<uint8_t> input =
                    kind == 0 ? random_bytes(n, 77 + n) : least_likely_literals(n, 88 + n);
                const std::string label = std::string(kind == 0 ? "random" : "least likely") +
                                          ", size " + std::to_string(n) + ", window " +
                                          std::to_string(window);
                const size_t bound = dova_compress_bound(n);
                std::vector<uint8_t> dst(bound);
                size_t written = 0;
                ASSERT_EQ(dova_compress_buffer(input.data(), n, dst.data(), bound, &written,
                                               window, 1, 0),
                          DOVA_OK)
                    << label;
                ASSERT_LE(written, bound) << label;
                dst.resize(written);
                StreamLayout layout = read_layout(dst);
                ASSERT_EQ(layout.error, "") << label;
                const size_t b = block_bytes(layout.frame_bits);
                EXPECT_EQ(layout.frame_sizes.size(), (n + b - 1) / b) << label;
                for (size_t size : layout.frame_sizes)
                    EXPECT_LE(size, (size_t(1) << layout.frame_bits) - 1) << label;
            }
        }
    }
}

TEST(library_buffer, destination_one_byte_short) {
    for (size_t n : {size_t(0), size_t(1), size_t(5000), size_t(40000)}) {
        const std::vector<uint8_t> input = text_like(n, 31 + n);
        const std::string label = "size " + std::to_string(n);
        int code = 0;
        const std::vector<uint8_t> packed = compress_buf(input, 0, 1, 0, code);
        ASSERT_EQ(code, DOVA_OK) << label;

        // Compression: exactly the stream's size works, one byte less is
        // too small (and nothing usable is reported written).
        std::vector<uint8_t> dst(packed.size());
        size_t written = 12345;
        EXPECT_EQ(dova_compress_buffer(input.data(), n, dst.data(), packed.size() - 1, &written,
                                       0, 1, 0),
                  DOVA_E_DST_TOO_SMALL)
            << label;
        EXPECT_EQ(written, 0u) << label;
        EXPECT_EQ(dova_compress_buffer(input.data(), n, dst.data(), packed.size(), &written, 0, 1,
                                       0),
                  DOVA_OK)
            << label;
        EXPECT_EQ(written, packed.size()) << label;
        EXPECT_EQ(dst, packed) << label;

        // Decompression: one byte short says how much is needed; the
        // exact size decodes.
        if (n > 0) {
            std::vector<uint8_t> out(n - 1);
            written = 0;
            EXPECT_EQ(dova_decompress_buffer(packed.data(), packed.size(), out.data(), n - 1,
                                             &written, 1),
                      DOVA_E_DST_TOO_SMALL)
                << label;
            EXPECT_EQ(written, n) << label;
        }
        // A NULL destination of capacity 0 asks for the size.
        written = 0;
        EXPECT_EQ(dova_decompress_buffer(packed.data(), packed.size(), nullptr, 0, &written, 1),
                  n == 0 ? DOVA_OK : DOVA_E_DST_TOO_SMALL)
            << label;
        EXPECT_EQ(written, n) << label;
        std::vector<uint8_t> back = decompress_buf(packed, n, 1, code);
        EXPECT_EQ(code, DOVA_OK) << label;
        EXPECT_EQ(back, input) << label;
    }
    // A NULL destination of capacity 0 is no argument error for
    // compression either: the stream simply does not fit.
    size_t written = 0;
    const uint8_t one = 'x';
    EXPECT_EQ(dova_compress_buffer(&one, 1, nullptr, 0, &written, 0, 1, 0), DOVA_E_DST_TOO_SMALL);
}

// A destination too small stops the call: at once, with the stored size,
// when the stream ends with a trailer sound in itself, else at the first
// byte that does not fit, with the size unknown. Damage met before the
// destination is full is still damage.
TEST(library_buffer, a_short_destination_stops_the_work) {
    const std::vector<uint8_t> input = text_like(60000, 5);
    int code = 0;
    const std::vector<uint8_t> packed = compress_buf(input, 15, 1, 0, code);
    ASSERT_EQ(code, DOVA_OK);
    StreamLayout layout = read_layout(packed);
    ASSERT_GE(layout.frame_offsets.size(), 3u);
    const size_t t = packed.size() - 20;
    const std::vector<uint8_t> plain(packed.begin(), packed.begin() + long(t));
    // The stored length one more (its own CRC made right, so it is sound).
    std::vector<uint8_t> wrong_size = packed;
    wrong_size[t + 11] ^= 1;
    std::vector<uint8_t> head(wrong_size.begin() + long(t), wrong_size.begin() + long(t) + 16);
    store_be32(&wrong_size[t + 16], crc_bitwise(head));
    // The last frame's item count zeroed into an early end.
    std::vector<uint8_t> early = packed;
    std::memset(&early[layout.frame_offsets.back()], 0, 4);

    struct Case {
        const char* name;
        const std::vector<uint8_t>* stream;
        size_t capacity;
        int code;
        size_t dst_size;
    };
    const size_t n = input.size();
    const Case cases[] = {
        {"intact, short", &packed, 100, DOVA_E_DST_TOO_SMALL, n},
        {"intact, empty", &packed, 0, DOVA_E_DST_TOO_SMALL, n},
        {"intact, exact", &packed, n, DOVA_OK, n},
        {"plain, short", &plain, 100, DOVA_E_DST_TOO_SMALL, DOVA_SIZE_UNKNOWN},
        {"plain, one short", &plain, n - 1, DOVA_E_DST_TOO_SMALL, DOVA_SIZE_UNKNOWN},
        {"plain, exact", &plain, n, DOVA_OK, n},
        {"stored size, short", &wrong_size, n, DOVA_E_DST_TOO_SMALL, n + 1},
        {"stored size, room", &wrong_size, n + 1, DOVA_E_DAMAGED, n},
        {"early end, empty", &early, 0, DOVA_E_DST_TOO_SMALL, DOVA_SIZE_UNKNOWN},
        {"early end, room", &early, n, DOVA_E_DAMAGED, SIZE_MAX},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.capacity);
        size_t written = 7;
        EXPECT_EQ(dova_decompress_buffer(c.stream->data(), c.stream->size(),
                                         c.capacity ? out.data() : nullptr, c.capacity, &written, 1),
                  c.code)
            << c.name;
        if (c.dst_size != SIZE_MAX) {
            EXPECT_EQ(written, c.dst_size) << c.name;
        }
        if (c.code != DOVA_E_DST_TOO_SMALL) {
            ASSERT_LE(written, c.capacity) << c.name;
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + long(written), input.begin()))
                << c.name;
        }
    }
}

// A small stream of huge output: a short destination costs no decoding.
TEST(library_buffer, a_bomb_into_a_short_buffer_returns_without_decoding) {
    StreamBuilder b(20, 17);
    b.Add(lit('x'));
    std::vector<Command> cmds(40000, match(1, 258));
    b.Add(cmds);
    std::vector<uint8_t> plain = b.Finish();
    const uint64_t size = 1 + uint64_t(40000) * 258;
    std::vector<uint8_t> checked = plain;
    uint8_t trailer[20];
    dova::trailer_write(trailer, size, 0);
    // The CRC of the output, from the library's own counting run.
    dova_result r = fresh_result();
    VecSource src(plain);
    ASSERT_EQ(dova_decompress(nullptr, &VecSource::Read, &src, nullptr, nullptr, &r), DOVA_OK);
    ASSERT_EQ(r.bytes_out, size);
    dova::trailer_write(trailer, size, r.crc32);
    checked.insert(checked.end(), trailer, trailer + 20);
    EXPECT_LT(plain.size() * 500, size) << plain.size();

    uint8_t dst[16];
    for (bool with_trailer : {true, false}) {
        const std::vector<uint8_t>& s = with_trailer ? checked : plain;
        size_t written = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(dova_decompress_buffer(s.data(), s.size(), dst, sizeof dst, &written, 2),
                  DOVA_E_DST_TOO_SMALL);
        const double ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(written, with_trailer ? size_t(size) : DOVA_SIZE_UNKNOWN);
        // Decoding it all takes far longer; a frame or two is a millisecond.
        EXPECT_LT(ms, 200.0);
    }
}

TEST(library_buffer, plain_stream_is_the_checked_one_without_its_trailer) {
    for (size_t n : {size_t(0), size_t(1), size_t(20000)}) {
        const std::vector<uint8_t> input = text_like(n, 600 + n);
        const std::string label = "size " + std::to_string(n);
        int code = 0;
        const std::vector<uint8_t> checked = compress_buf(input, 0, 1, 0, code);
        ASSERT_EQ(code, DOVA_OK) << label;
        const std::vector<uint8_t> plain = compress_buf(input, 0, 1, DOVA_FLAG_NOCHECK, code);
        ASSERT_EQ(code, DOVA_OK) << label;
        ASSERT_EQ(plain.size() + 20, checked.size()) << label;
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), checked.begin())) << label;
        StreamLayout layout = read_layout(checked);
        EXPECT_TRUE(layout.has_trailer) << label;
        EXPECT_EQ(layout.stored_size, n) << label;
        EXPECT_EQ(layout.stored_crc, crc_bitwise(input)) << label;
        if (n == 0) {
            EXPECT_EQ(checked.size(), 28u);
        }

        std::vector<uint8_t> out;
        dova_result r;
        EXPECT_EQ(decompress_vec(plain, out, r), DOVA_OK) << label;
        EXPECT_EQ(out, input) << label;
        EXPECT_EQ(r.trailer, DOVA_TRAILER_NONE) << label;
        EXPECT_EQ(r.crc32, crc_bitwise(input)) << label;
        EXPECT_EQ(r.stream_size, plain.size()) << label;

        EXPECT_EQ(decompress_vec(checked, out, r), DOVA_OK) << label;
        EXPECT_EQ(out, input) << label;
        EXPECT_EQ(r.trailer, DOVA_TRAILER_VERIFIED) << label;
        EXPECT_EQ(r.stored_size, n) << label;
        EXPECT_EQ(r.stored_crc32, crc_bitwise(input)) << label;
        EXPECT_EQ(r.bytes_out, n) << label;
        // Nothing was asked for after the trailer, so nothing is known.
        EXPECT_EQ(r.bytes_after, ULLONG_MAX) << label;
        EXPECT_EQ(r.damage, DOVA_DAMAGE_NONE) << label;
        EXPECT_EQ(r.stream_size, checked.size()) << label;
    }
}

TEST(library_buffer, a_stream_call_reads_nothing_after_a_verified_trailer) {
    const std::vector<uint8_t> a = text_like(3000, 1), b = text_like(2000, 2);
    int code = 0;
    std::vector<uint8_t> joined = compress_buf(a, 0, 1, 0, code);
    const size_t first = joined.size();
    std::vector<uint8_t> second = compress_buf(b, 0, 1, 0, code);
    joined.insert(joined.end(), second.begin(), second.end());
    std::vector<uint8_t> out;
    dova_result r;
    EXPECT_EQ(decompress_vec(joined, out, r), DOVA_OK);
    EXPECT_EQ(out, a);
    EXPECT_EQ(r.trailer, DOVA_TRAILER_VERIFIED);
    EXPECT_EQ(r.bytes_after, ULLONG_MAX);
    EXPECT_EQ(r.stream_size, first);
    std::vector<uint8_t> back = decompress_buf(joined, a.size(), 1, code);
    EXPECT_EQ(code, DOVA_OK);
    EXPECT_EQ(back, a);
}

TEST(library_buffer, argument_errors) {
    const uint8_t src[4] = {1, 2, 3, 4};
    uint8_t dst[64];
    size_t written = 0;
    struct ArgCase {
        const char* name;
        const void* src;
        size_t src_size;
        void* dst;
        size_t cap;
        size_t* written;
        unsigned window;
        unsigned threads;
        unsigned flags;
    };
    const ArgCase compress_cases[] = {
        {"NULL src with a size", nullptr, 4, dst, 64, &written, 0, 1, 0},
        {"NULL dst with a capacity", src, 4, nullptr, 64, &written, 0, 1, 0},
        {"NULL dst_size", src, 4, dst, 64, nullptr, 0, 1, 0},
        {"window 14", src, 4, dst, 64, &written, 14, 1, 0},
        {"window 29", src, 4, dst, 64, &written, 29, 1, 0},
        {"window 1", src, 4, dst, 64, &written, 1, 1, 0},
        {"threads 65", src, 4, dst, 64, &written, 0, 65, 0},
        {"flag 8", src, 4, dst, 64, &written, 0, 1, 8},
        {"flag bit 31", src, 4, dst, 64, &written, 0, 1, 0x80000000u},
    };
    for (const ArgCase& c : compress_cases)
        EXPECT_EQ(dova_compress_buffer(c.src, c.src_size, c.dst, c.cap, c.written, c.window,
                                       c.threads, c.flags),
                  DOVA_E_ARGUMENT)
            << c.name;
    // The edges that are allowed: windows 15 and 28, 0 and 64 threads, an
    // empty input without a buffer.
    for (unsigned window : {0u, 15u, 28u})
        EXPECT_EQ(dova_compress_buffer(src, 4, dst, 64, &written, window, 1, 0), DOVA_OK) << window;
    for (unsigned threads : {0u, 64u})
        EXPECT_EQ(dova_compress_buffer(src, 4, dst, 64, &written, 0, threads, 0), DOVA_OK)
            << threads;
    EXPECT_EQ(dova_compress_buffer(nullptr, 0, dst, 64, &written, 0, 1, 0), DOVA_OK);
    EXPECT_EQ(written, 28u);

    int code = 0;
    const std::vector<uint8_t> packed = compress_buf({1, 2, 3, 4}, 0, 1, 0, code);
    EXPECT_EQ(dova_decompress_buffer(nullptr, 4, dst, 64, &written, 1), DOVA_E_ARGUMENT);
    EXPECT_EQ(dova_decompress_buffer(packed.data(), packed.size(), nullptr, 64, &written, 1),
              DOVA_E_ARGUMENT);
    EXPECT_EQ(dova_decompress_buffer(packed.data(), packed.size(), dst, 64, nullptr, 1),
              DOVA_E_ARGUMENT);
    EXPECT_EQ(dova_decompress_buffer(packed.data(), packed.size(), dst, 64, &written, 65),
              DOVA_E_ARGUMENT);
    EXPECT_EQ(dova_decompress_buffer(packed.data(), packed.size(), dst, 64, &written, 64), DOVA_OK);
    EXPECT_EQ(written, 4u);
    // An empty source is no stream, but no argument error either.
    EXPECT_EQ(dova_decompress_buffer(nullptr, 0, dst, 64, &written, 1), DOVA_E_NOT_DOVA);
}

TEST(library_buffer, version_error_strings_and_crc) {
    EXPECT_EQ(std::strncmp(dova_version(), "1.03", 4), 0) << dova_version();
    std::vector<std::string> seen;
    for (int code = 1; code >= -12; code--) {
        const char* text = dova_error_string(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_NE(text[0], '\0') << code;
        seen.push_back(text);
    }
    for (int code : {INT_MIN, INT_MAX}) EXPECT_NE(dova_error_string(code), nullptr);
    // Each known code (DOVA_STREAM_END, 0 to -10) has its own text; unknown
    // codes share one.
    for (size_t i = 0; i <= 11; i++)
        for (size_t j = i + 1; j <= 11; j++) EXPECT_NE(seen[i], seen[j]) << i << " " << j;
    EXPECT_EQ(seen[12], seen[13]);
    EXPECT_EQ(seen[12], dova_error_string(INT_MAX));

    const char* check = "123456789";
    EXPECT_EQ(dova_crc32(0, check, 9), 0xCBF43926u);
    // Continued in pieces, it is the same CRC.
    unsigned crc = dova_crc32(0, check, 4);
    EXPECT_EQ(dova_crc32(crc, check + 4, 5), 0xCBF43926u);
    EXPECT_EQ(dova_crc32(0, nullptr, 0), 0u);
    EXPECT_EQ(dova_threads_resolve(1), 1u);
    EXPECT_EQ(dova_threads_resolve(3), 3u);  // the compressor's count: segments use them all
    EXPECT_GE(dova_threads_resolve(0), 1u);
}

}  // namespace
}  // namespace dova_test
