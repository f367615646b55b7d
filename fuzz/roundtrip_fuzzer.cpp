// Fuzz target: compress arbitrary bytes and decompress them again, through
// the public API.
//
// Input layout: byte 0 picks the window limit, 15 + byte % 14 (15..28);
// the rest is the file. The window limit only changes the stream for files
// of 2^14 bytes or more; below that the window follows the file's length,
// which every compression here promises (as `c` does for a file on disk).
//
// Every property below must hold for every input; a failed one aborts:
//   - the library's CRC-32 of the file (whole, chained over a split the
//     input chooses, and the portable tables) equals a bitwise reference;
//   - dova_compress_buffer with one thread, into a destination of exactly
//     dova_compress_bound bytes, succeeds: the stream fits the bound, its
//     header holds the window and frame sizes the container rules choose
//     for this length and limit, and it ends with the 4-byte terminator and
//     a trailer (checked with the reference CRC) that stores the file's
//     length and CRC;
//   - dova_compress with two threads and DOVA_FLAG_NOCHECK, reading
//     through short reads, writes the same bytes minus the 20-byte trailer,
//     and its result reports the file's length and CRC and the plain
//     stream's length. One call checks both the thread count's and the
//     flag's effect (the trailer's bytes are checked above), which keeps
//     the search at two compressions per input: they take most of its time;
//   - dova_decompress of the stream writes exactly the file (the sink
//     compares byte by byte) and reports a verified trailer;
//     dova_decompress_buffer of the plain stream, into a destination of
//     exactly the file's size, gives the file back;
//   - the push-style cstream, without a size hint (the read-ahead chooses
//     the window) and fed and drained in pieces the input chooses, writes
//     exactly the stream of dova_compress_buffer;
//   - dova_compress_buffer into a destination one byte short of the stream
//     gives DOVA_E_DST_TOO_SMALL, and dova_compress with an output limit one
//     byte short, or a memory limit too small, DOVA_E_MEMLIMIT within it
//     (for files below 16 KB, where more compressions cost little);
//   - the library writes nothing to standard output.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dova.h"
#include "fuzz_util.h"
#include "stream/container.h"
#include "support/crc32.h"

namespace {

using namespace dova_fuzz;

constexpr uint32_t WINDOW_BITS_MIN = 15;
constexpr uint32_t WINDOW_BITS_CHOICES = 14;  // 15..28
constexpr size_t HEADER_SIZE = 4;
constexpr size_t TERMINATOR_SIZE = 4;
constexpr size_t SHORT_DST_MAX_FILE = size_t(1) << 14;

std::string describe_file(uint32_t window_bits, size_t size) {
    return "window_bits " + std::to_string(window_bits) + ", " + std::to_string(size) +
           " bytes\n";
}

void expect_crc32(const uint8_t* file, size_t file_len, uint32_t file_crc, uint8_t split_seed) {
    const size_t split = file_len == 0 ? 0 : split_seed * 251u % (file_len + 1);
    FUZZ_EXPECT(dova_crc32(0, file, file_len) == file_crc,
                "dova_crc32 over " + std::to_string(file_len) + " bytes");
    FUZZ_EXPECT(dova_crc32(dova_crc32(0, file, split), file + split, file_len - split) == file_crc,
                "dova_crc32 chained at " + std::to_string(split));
    FUZZ_EXPECT(dova::crc32_calc_portable(file, static_cast<long long>(file_len), 0) == file_crc,
                "crc32_calc_portable over " + std::to_string(file_len) + " bytes");
}

// The stream's frame: header, terminator and trailer.
void expect_stream_frame(const std::vector<uint8_t>& stream, uint32_t window_bits,
                         size_t file_len, uint32_t file_crc, const std::string& what) {
    const uint32_t hist_bits = dova::container_choose_hist_bits(window_bits, file_len);
    const uint32_t frame_bits = dova::container_choose_frame_bits(hist_bits);
    FUZZ_EXPECT(stream.size() >= HEADER_SIZE + TERMINATOR_SIZE + TRAILER_LEN, what);
    FUZZ_EXPECT(stream[0] == 0 && stream[1] == hist_bits && stream[2] == 0 &&
                    stream[3] == frame_bits,
                what);
    const uint8_t* trailer = stream.data() + stream.size() - TRAILER_LEN;
    FUZZ_EXPECT(load_be32(trailer - TERMINATOR_SIZE) == 0, what);
    uint64_t stored_size = 0;
    uint32_t stored_crc = 0;
    FUZZ_EXPECT(reference_trailer(trailer, stored_size, stored_crc), what);
    FUZZ_EXPECT(stored_size == file_len && stored_crc == file_crc, what);
}

// The cstream's bytes, fed in_cut bytes and drained out_cut bytes per call.
std::vector<uint8_t> push_compress(const uint8_t* file, size_t file_len, uint32_t window_bits,
                                   size_t in_cut, size_t out_cut, const std::string& what) {
    dova_params params = make_params(1);
    params.window_bits = window_bits;
    dova_cstream* s = dova_cstream_new(&params);
    FUZZ_EXPECT(s != nullptr, what + "dova_cstream_new");
    std::vector<uint8_t> out;
    std::vector<uint8_t> room(out_cut);
    size_t pos = 0;
    int code = DOVA_OK;
    while (code == DOVA_OK) {
        const size_t given = file_len - pos < in_cut ? file_len - pos : in_cut;
        size_t src_size = given;
        size_t dst_size = room.size();
        code = dova_cstream_run(s, file + pos, &src_size, room.data(), &dst_size,
                                pos + given == file_len ? 1 : 0);
        FUZZ_EXPECT(code != DOVA_OK || src_size == given || dst_size == room.size(),
                    what + "cstream: OK with input and room left");
        pos += src_size;
        out.insert(out.end(), room.begin(), room.begin() + dst_size);
    }
    dova_cstream_free(s);
    FUZZ_EXPECT(code == DOVA_STREAM_END && pos == file_len,
                what + "cstream: " + dova_error_string(code));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < 1) return 0;
    const uint32_t window_bits = WINDOW_BITS_MIN + data[0] % WINDOW_BITS_CHOICES;
    const uint8_t* file = data + 1;
    const size_t file_len = size - 1;
    const std::string what = describe_file(window_bits, file_len);
    const uint32_t file_crc = reference_crc32(file, file_len);
    expect_crc32(file, file_len, file_crc, data[size - 1]);

    // One thread, into a buffer of exactly the bound.
    const size_t bound = dova_compress_bound(file_len);
    FUZZ_EXPECT(bound != 0, what);
    std::vector<uint8_t> stream(bound);
    size_t stream_len = 0;
    int code = dova_compress_buffer(file, file_len, stream.data(), bound, &stream_len,
                                    window_bits, 1, 0);
    FUZZ_EXPECT(code == DOVA_OK, what + "compress_buffer: " + dova_error_string(code));
    FUZZ_EXPECT(stream_len <= bound, what);
    stream.resize(stream_len);
    expect_stream_frame(stream, window_bits, file_len, file_crc, what);

    FUZZ_EXPECT(push_compress(file, file_len, window_bits, 1 + data[size - 1] * 13u,
                              1 + data[0] * 29u, what) == stream,
                "the cstream's bytes are not the buffer call's: " + what);

    // Two threads and no trailer, through callbacks with short reads: the
    // same bytes up to the trailer.
    std::vector<uint8_t> plain;
    {
        MemoryReader reader;
        reader.data = file;
        reader.size = file_len;
        reader.max_chunk = 1 + data[0] * 37u;
        MemorySink sink;
        sink.keep = &plain;
        dova_params params = make_params(2);
        params.window_bits = window_bits;
        params.flags = DOVA_FLAG_NOCHECK;
        params.size_hint = static_cast<long long>(file_len);
        dova_result r = make_result();
        code = dova_compress(&params, &MemoryReader::Read, &reader, &MemorySink::Write, &sink, &r);
        note("compress, 2 threads, no trailer", code, r);
        const std::string rwhat = what + describe(code, r);
        FUZZ_EXPECT(code == DOVA_OK, rwhat);
        // A small input may not use every thread asked for.
        FUZZ_EXPECT(r.threads >= 1 && r.threads <= 2, rwhat);
        FUZZ_EXPECT(r.bytes_in == file_len && r.crc32 == file_crc, rwhat);
        FUZZ_EXPECT(r.bytes_out == plain.size() && sink.count == plain.size(), rwhat);
        FUZZ_EXPECT(plain.size() == stream_len - TRAILER_LEN &&
                        std::memcmp(plain.data(), stream.data(), plain.size()) == 0,
                    "the 2-thread plain stream is not the 1-thread stream without its "
                    "trailer: " + rwhat);
    }

    std::vector<uint8_t> back(file_len);
    size_t back_len = ~size_t(0);
    code = dova_decompress_buffer(plain.data(), plain.size(), file_len == 0 ? nullptr : back.data(),
                                  file_len, &back_len, 1);
    FUZZ_EXPECT(code == DOVA_OK && back_len == file_len,
                what + "decompress_buffer: " + dova_error_string(code));
    FUZZ_EXPECT(file_len == 0 || std::memcmp(back.data(), file, file_len) == 0,
                what + "decompress_buffer gave other bytes");

    if (file_len < SHORT_DST_MAX_FILE) {
        std::vector<uint8_t> short_dst(stream_len - 1);
        size_t written = 0;
        code = dova_compress_buffer(file, file_len, short_dst.data(), short_dst.size(), &written,
                                    window_bits, 1, 0);
        FUZZ_EXPECT(code == DOVA_E_DST_TOO_SMALL,
                    what + "compress_buffer one byte short: " + dova_error_string(code));

        // The limits as parameters: an output limit one byte short of the
        // stream, and, chosen by the last byte, a memory limit below any
        // window's need; either stops the call within it.
        MemoryReader reader;
        reader.data = file;
        reader.size = file_len;
        MemorySink sink;
        dova_params params = make_params(1);
        params.window_bits = window_bits;
        params.size_hint = static_cast<long long>(file_len);
        params.output_limit = stream_len - 1;
        params.memory_limit = (data[size - 1] & 1) != 0 ? 4096 : 0;
        dova_result r = make_result();
        code = dova_compress(&params, &MemoryReader::Read, &reader, &MemorySink::Write, &sink, &r);
        note("compress with limits", code, r);
        const std::string lwhat = what + describe(code, r);
        FUZZ_EXPECT(code == DOVA_E_MEMLIMIT, lwhat);
        if (params.memory_limit != 0) {
            FUZZ_EXPECT(r.limit_hit == 1 && r.memory_bytes > params.memory_limit &&
                            sink.count == 0,
                        lwhat);
        } else {
            FUZZ_EXPECT(r.limit_hit == 2 && sink.count <= params.output_limit, lwhat);
        }
    }

    MemoryReader reader;
    reader.data = stream.data();
    reader.size = stream.size();
    MemorySink check;
    check.expect = file;
    check.expect_size = file_len;
    dova_params params = make_params(1);
    // Joined: the 4 bytes after the trailer are asked for, and the input's
    // end found there makes the count after it exact.
    params.flags = DOVA_FLAG_JOINED;
    dova_result r = make_result();
    code = dova_decompress(&params, &MemoryReader::Read, &reader, &MemorySink::Write, &check, &r);
    note("decompress", code, r);
    const std::string dwhat = what + describe(code, r);
    FUZZ_EXPECT(code == DOVA_OK, dwhat);
    FUZZ_EXPECT(!check.mismatch, "output differs at byte " + std::to_string(check.mismatch_at) +
                                     ": " + dwhat);
    FUZZ_EXPECT(check.count == file_len && r.bytes_out == file_len, dwhat);
    FUZZ_EXPECT(r.crc32 == file_crc, dwhat);
    FUZZ_EXPECT(r.trailer == DOVA_TRAILER_VERIFIED && r.stored_size == file_len &&
                    r.stored_crc32 == file_crc && r.bytes_after == 0 &&
                    r.stream_size == stream_len,
                dwhat);
    expect_no_output();
    return 0;
}
