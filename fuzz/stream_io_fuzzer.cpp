// Fuzz target: failing reads and writes around both drivers.
//
// Input layout:
//   byte 0     window limit: 15 + byte % 14, or 15 + byte % 4 when the
//              input is not a regular file (its length is then unknown and
//              the compressor uses the full limit, so it is kept small)
//   byte 1     bits 0..2 which fault: 0 none, 1 the compressor's input read,
//              2 the compressor's output write, 3 the decompressor's input
//              read, 4 the decompressor's output write (5..7: none);
//              bit 3 give the compressor a stream without a file behind it
//              (forced for fault 1); bit 4 unbuffered input stream; bit 5
//              unbuffered output stream
//   bytes 2..3 the fault's byte offset, big-endian
//   the rest   the file
//
// A fault makes the stream fail at that offset: a read returns the bytes
// before it and then fails with EIO, a write stores the bytes before it and
// fails with EFBIG. The driver that meets the failure must return that
// failure (read_failed or write_failed), print no "Done" line and never
// stop on a failed check; a fault beyond the data is never met and then
// everything must succeed, the decompressed bytes equal to the file.
// LeakSanitizer checks that every early return frees what was allocated.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "stream/decoder.h"
#include "stream/encoder.h"

namespace {

using namespace dova_fuzz;

enum Fault : uint8_t { NONE, COMPRESS_READ, COMPRESS_WRITE, DECOMPRESS_READ, DECOMPRESS_WRITE };

// What a driver must have done given whether its fault was met.
void expect_outcome(const DriverRun& run, bool fault_met, dova::DriverError want,
                    const std::string& what) {
    Summary s = parse_summary(run.text);
    FUZZ_EXPECT(!run.threw, "a failed check: " + what + run.text);
    if (fault_met) {
        FUZZ_EXPECT(run.status.error == want, "wrong status: " + what + run.text);
        FUZZ_EXPECT(run.status.sys_errno != 0, "no errno: " + what + run.text);
        FUZZ_EXPECT(!s.done, "Done after a failure: " + what + run.text);
    } else {
        FUZZ_EXPECT(run.status.error == dova::DriverError::none, "failed: " + what + run.text);
        FUZZ_EXPECT(s.done, "no Done: " + what + run.text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < 4) return 0;
    const uint8_t mode = data[1];
    const Fault fault = (mode & 7) <= DECOMPRESS_WRITE ? static_cast<Fault>(mode & 7) : NONE;
    const bool unmeasured = (mode & 8) != 0 || fault == COMPRESS_READ;
    const Buffering in_buffering = (mode & 16) ? Buffering::none : Buffering::full;
    const Buffering out_buffering = (mode & 32) ? Buffering::none : Buffering::full;
    const uint32_t window_bits = 15 + data[0] % (unmeasured ? 4 : 14);
    const size_t fault_at = size_t(data[2]) << 8 | data[3];
    const uint8_t* file = data + 4;
    const size_t file_len = size - 4;
    const std::string what = "fault " + std::to_string(fault) + " at " +
                             std::to_string(fault_at) + ", window_bits " +
                             std::to_string(window_bits) + ", " + std::to_string(file_len) +
                             " bytes\n";

    std::vector<uint8_t> stream;
    {
        MemoryReader reader;
        reader.data = file;
        reader.size = file_len;
        if (fault == COMPRESS_READ) reader.fail_at = fault_at;
        MemorySink sink;
        sink.keep = &stream;
        if (fault == COMPRESS_WRITE) sink.fail_at = fault_at;
        StreamOwner fin(unmeasured ? open_reader(reader, in_buffering)
                                   : open_regular_input(file, file_len));
        StreamOwner fout(open_sink(sink, out_buffering));
        FUZZ_EXPECT(fin.f != nullptr && fout.f != nullptr, "streams");
        DriverRun run =
            run_driver([&] { return dova::encode_file(fin.f, fout.f, window_bits); });
        bool met = reader.failed || sink.failed;
        expect_outcome(run, met,
                       fault == COMPRESS_READ ? dova::DriverError::read_failed
                                              : dova::DriverError::write_failed,
                       "compress, " + what);
        if (met) return 0;
    }

    MemoryReader reader;
    reader.data = stream.data();
    reader.size = stream.size();
    if (fault == DECOMPRESS_READ) reader.fail_at = fault_at;
    MemorySink check;
    check.expect = file;
    check.expect_size = file_len;
    if (fault == DECOMPRESS_WRITE) check.fail_at = fault_at;
    StreamOwner fin(open_reader(reader, in_buffering));
    StreamOwner fout(open_sink(check, out_buffering));
    FUZZ_EXPECT(fin.f != nullptr && fout.f != nullptr, "streams");
    DriverRun run = run_driver([&] { return dova::decode_file(fin.f, fout.f); });
    bool met = reader.failed || check.failed;
    expect_outcome(run, met,
                   fault == DECOMPRESS_READ ? dova::DriverError::read_failed
                                            : dova::DriverError::write_failed,
                   "decompress, " + what);
    FUZZ_EXPECT(!check.mismatch, "output differs at byte " + std::to_string(check.mismatch_at) +
                                     ": " + what);
    if (!met) FUZZ_EXPECT(check.count == file_len, "output length: " + what);
    return 0;
}
