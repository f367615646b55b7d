// Fuzz target: compress arbitrary bytes and decompress them again.
//
// Input layout: byte 0 picks the window limit, 15 + byte % 14 (15..28);
// the rest is the file. The window limit only changes the stream for files
// of 2^14 bytes or more; below that the window follows the file's length.
//
// The file is handed to the compressor as a regular (memory) file so that
// its length is measured, exactly as the program does for a file on disk.
// Every property below must hold for every input; a failed one aborts:
//   - the program's CRC-32 of the file (whole, chained, portable) equals a
//     bitwise reference;
//   - the compressor ends with "Done" and no failed check, and prints the
//     CRC-32 of the file;
//   - the stream's header holds the window and frame sizes the container
//     rules choose for this length and limit, and the stream ends with the
//     4-byte terminator;
//   - the decompressor, reading that stream, writes exactly the file (the
//     sink compares byte by byte) and prints the same CRC.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "stream/container.h"
#include "stream/decoder.h"
#include "stream/encoder.h"
#include "support/crc32.h"

namespace {

using namespace dova_fuzz;

constexpr uint32_t WINDOW_BITS_MIN = 15;
constexpr uint32_t WINDOW_BITS_CHOICES = 14;  // 15..28

std::string describe(uint32_t window_bits, size_t size, const std::string& text) {
    return "window_bits " + std::to_string(window_bits) + ", " + std::to_string(size) +
           " bytes\n" + text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < 1) return 0;
    const uint32_t window_bits = WINDOW_BITS_MIN + data[0] % WINDOW_BITS_CHOICES;
    const uint8_t* file = data + 1;
    const size_t file_len = size - 1;
    // The CRC every line must print: checked against a bitwise reference,
    // whole, chained over a split at a point the input chooses, and by the
    // portable tables.
    const uint32_t file_crc = reference_crc32(file, file_len);
    const size_t split = file_len == 0 ? 0 : data[size - 1] * 251u % (file_len + 1);
    const uint32_t head_crc = dova::crc32_calc(file, static_cast<long long>(split), 0);
    FUZZ_EXPECT(dova::crc32_calc(file, static_cast<long long>(file_len), 0) == file_crc,
                "crc32_calc over " + std::to_string(file_len) + " bytes");
    FUZZ_EXPECT(dova::crc32_calc(file + split, static_cast<long long>(file_len - split),
                                 head_crc) == file_crc,
                "crc32_calc chained at " + std::to_string(split));
    FUZZ_EXPECT(dova::crc32_calc_portable(file, static_cast<long long>(file_len), 0) == file_crc,
                "crc32_calc_portable over " + std::to_string(file_len) + " bytes");

    std::vector<uint8_t> stream;
    {
        StreamOwner fin(open_regular_input(file, file_len));
        MemorySink sink;
        sink.keep = &stream;
        StreamOwner fout(open_sink(sink));
        FUZZ_EXPECT(fin.f != nullptr && fout.f != nullptr, "streams");
        DriverRun run =
            run_driver([&] { return dova::encode_file(fin.f, fout.f, window_bits); });
        const std::string what = describe(window_bits, file_len, run.text);
        FUZZ_EXPECT(!run.threw, "compressor stopped: " + what);
        FUZZ_EXPECT(run.status.error == dova::DriverError::none, what);
        Summary s = parse_summary(run.text);
        FUZZ_EXPECT(s.done && s.crc == file_crc, what);
        FUZZ_EXPECT(s.last_out == sink.count, what);
        FUZZ_EXPECT(fout.Close() == 0, what);
    }

    const uint32_t hist_bits = dova::container_choose_hist_bits(window_bits, file_len);
    const uint32_t frame_bits = dova::container_choose_frame_bits(hist_bits);
    const std::string what = describe(window_bits, file_len, "");
    FUZZ_EXPECT(stream.size() >= 8, what);
    FUZZ_EXPECT(stream[0] == 0 && stream[1] == hist_bits && stream[2] == 0 &&
                    stream[3] == frame_bits,
                what);
    FUZZ_EXPECT(stream[stream.size() - 4] == 0 && stream[stream.size() - 3] == 0 &&
                    stream[stream.size() - 2] == 0 && stream[stream.size() - 1] == 0,
                what);

    MemoryReader reader;
    reader.data = stream.data();
    reader.size = stream.size();
    MemorySink check;
    check.expect = file;
    check.expect_size = file_len;
    StreamOwner fin(open_reader(reader));
    StreamOwner fout(open_sink(check));
    DriverRun run = run_driver([&] { return dova::decode_file(fin.f, fout.f); });
    const std::string dwhat = describe(window_bits, file_len, run.text);
    FUZZ_EXPECT(!run.threw, "decompressor stopped: " + dwhat);
    FUZZ_EXPECT(run.status.error == dova::DriverError::none, dwhat);
    FUZZ_EXPECT(!check.mismatch, "output differs at byte " + std::to_string(check.mismatch_at) +
                                     ": " + dwhat);
    FUZZ_EXPECT(check.count == file_len, "output length " + std::to_string(check.count) + ": " +
                                             dwhat);
    Summary s = parse_summary(run.text);
    FUZZ_EXPECT(s.done && s.crc == file_crc, dwhat);
    return 0;
}
