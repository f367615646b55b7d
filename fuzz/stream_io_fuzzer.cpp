// Fuzz target: failing and misbehaving callbacks around compression and
// decompression, through the public API.
//
// Input layout:
//   byte 0     bits 0..6 window limit: 15 + value % 14, or 15 + value % 4
//              when the compressor is given no size hint (it then uses the
//              full limit, so it is kept small); bit 7 three threads for
//              both calls instead of one
//   byte 1     bits 0..2 which fault: 0 none, 1 the compressor's read
//              fails, 2 the compressor's write fails, 3 the decompressor's
//              read fails, 4 the decompressor's write fails, 5 the
//              compressor's read claims more bytes than asked, 6 the
//              decompressor's read does, 7 a wrong size hint;
//              bit 3 compress without a size hint (-1; not with fault 7);
//              bit 4 short reads, of at most 1, 3, 61 or 1021 bytes (bits
//              5..6); bit 7 for fault 7, a hint below the length (the input
//              grows) instead of above it (it shrinks)
//   bytes 2..3 the fault's byte offset, big-endian (fault 7: the hint is
//              off by 1 + offset % 16)
//   the rest   the file
//
// A read fault makes reading fail (errno EIO) at that offset, or the read
// that reaches it claim one byte more than asked; a write fault fails the
// write (errno EFBIG) that would pass it. The call that meets its fault
// must return DOVA_E_READ or DOVA_E_WRITE with the callback's errno (0 for
// a count above the request), and must not call that callback again
// (fuzz_util checks). A wrong hint gives DOVA_E_SIZE, the right direction,
// and bytes that do not decode as a stream. A fault beyond the data is
// never met, and then both calls succeed, the decompressed bytes equal to
// the file. LeakSanitizer checks that every early return frees what was
// allocated, stage threads included.

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "dova.h"
#include "fuzz_util.h"

namespace {

using namespace dova_fuzz;

enum Fault : uint8_t {
    NONE,
    COMPRESS_READ,
    COMPRESS_WRITE,
    DECOMPRESS_READ,
    DECOMPRESS_WRITE,
    COMPRESS_OVERRUN,
    DECOMPRESS_OVERRUN,
    WRONG_HINT,
};

constexpr size_t SHORT_READS[4] = {1, 3, 61, 1021};

// What a call must have returned given whether its fault was met.
void expect_outcome(int code, const dova_result& r, bool met, int want, int want_errno,
                    const std::string& what) {
    const std::string detail = what + describe(code, r) + ", errno " + std::to_string(r.sys_errno);
    if (met) {
        FUZZ_EXPECT(code == want, "wrong code: " + detail);
        FUZZ_EXPECT(r.sys_errno == want_errno, "wrong errno: " + detail);
    } else {
        FUZZ_EXPECT(code == DOVA_OK, "failed: " + detail);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < 4) return 0;
    const uint8_t mode = data[1];
    const Fault fault = static_cast<Fault>(mode & 7);
    const bool unmeasured = (mode & 8) != 0 && fault != WRONG_HINT;
    const size_t max_chunk = (mode & 16) ? SHORT_READS[(mode >> 5) & 3] : 0;
    const unsigned threads = (data[0] & 0x80) ? 3 : 1;
    const uint32_t window_bits = 15 + (data[0] & 0x7F) % (unmeasured ? 4 : 14);
    const size_t fault_at = size_t(data[2]) << 8 | data[3];
    const uint8_t* file = data + 4;
    const size_t file_len = size - 4;
    long long size_hint = unmeasured ? -1 : static_cast<long long>(file_len);
    int want_size_error = 0;
    if (fault == WRONG_HINT) {
        const long long off = 1 + static_cast<long long>(fault_at % 16);
        if ((mode & 0x80) == 0) {
            size_hint += off;
            want_size_error = DOVA_SIZE_SHRANK;
        } else if (size_hint >= off) {
            size_hint -= off;
            want_size_error = DOVA_SIZE_GREW;
        }
    }
    const std::string what = "fault " + std::to_string(fault) + " at " +
                             std::to_string(fault_at) + ", hint " + std::to_string(size_hint) +
                             ", window_bits " + std::to_string(window_bits) + ", " +
                             std::to_string(threads) + " threads, reads of " +
                             std::to_string(max_chunk) + ", " + std::to_string(file_len) +
                             " bytes\n";

    std::vector<uint8_t> stream;
    {
        MemoryReader reader;
        reader.data = file;
        reader.size = file_len;
        reader.max_chunk = max_chunk;
        if (fault == COMPRESS_READ) reader.fail_at = fault_at;
        if (fault == COMPRESS_OVERRUN) reader.overrun_at = fault_at;
        MemorySink sink;
        sink.keep = &stream;
        if (fault == COMPRESS_WRITE) sink.fail_at = fault_at;
        dova_params params = make_params(threads);
        params.window_bits = window_bits;
        params.size_hint = size_hint;
        dova_result r = make_result();
        int code =
            dova_compress(&params, &MemoryReader::Read, &reader, &MemorySink::Write, &sink, &r);
        note("compress", code, r);
        if (want_size_error != 0) {
            const std::string detail = what + describe(code, r);
            FUZZ_EXPECT(code == DOVA_E_SIZE && r.size_error == want_size_error, detail);
            // What was written must not pass for a finished stream.
            MemoryReader written;
            written.data = stream.data();
            written.size = stream.size();
            dova_params tparams = make_params(1);
            int dcode = dova_decompress(&tparams, &MemoryReader::Read, &written, nullptr, nullptr,
                                        nullptr);
            FUZZ_EXPECT(dcode == DOVA_E_DAMAGED || dcode == DOVA_E_NOT_DOVA,
                        "a broken promise left a stream that decodes (" +
                            std::string(dova_error_string(dcode)) + "): " + detail);
            expect_no_output();
            return 0;
        }
        const bool met = reader.failed || reader.overran || sink.failed;
        const bool write_fault = fault == COMPRESS_WRITE;
        expect_outcome(code, r, met, write_fault ? DOVA_E_WRITE : DOVA_E_READ,
                       write_fault ? EFBIG : fault == COMPRESS_READ ? EIO : 0,
                       "compress, " + what);
        if (met) {
            expect_no_output();
            return 0;
        }
        FUZZ_EXPECT(r.bytes_in == file_len && r.bytes_out == stream.size(), what);
    }

    MemoryReader reader;
    reader.data = stream.data();
    reader.size = stream.size();
    reader.max_chunk = max_chunk;
    if (fault == DECOMPRESS_READ) reader.fail_at = fault_at;
    if (fault == DECOMPRESS_OVERRUN) reader.overrun_at = fault_at;
    MemorySink check;
    check.expect = file;
    check.expect_size = file_len;
    if (fault == DECOMPRESS_WRITE) check.fail_at = fault_at;
    dova_params params = make_params(threads);
    dova_result r = make_result();
    int code = dova_decompress(&params, &MemoryReader::Read, &reader, &MemorySink::Write, &check, &r);
    note("decompress", code, r);
    const bool met = reader.failed || reader.overran || check.failed;
    const bool write_fault = fault == DECOMPRESS_WRITE;
    expect_outcome(code, r, met, write_fault ? DOVA_E_WRITE : DOVA_E_READ,
                   write_fault ? EFBIG : fault == DECOMPRESS_READ ? EIO : 0,
                   "decompress, " + what);
    // Whatever was written before a failure is still the file's start.
    FUZZ_EXPECT(!check.mismatch, "output differs at byte " + std::to_string(check.mismatch_at) +
                                     ": " + what);
    if (!met) {
        FUZZ_EXPECT(check.count == file_len && r.bytes_out == file_len, "output length: " + what);
        FUZZ_EXPECT(r.trailer == DOVA_TRAILER_VERIFIED, what + describe(code, r));
    }
    expect_no_output();
    return 0;
}
