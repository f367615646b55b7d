// Fuzz target: arbitrary bytes as a compressed stream.
//
// Each input is decoded twice in-process, as `t` does (no output stream)
// and as `d` does (into a sink that checksums and counts what it receives).
// Every input must end either with the "Done" line or with a failed check
// (FatalStop), never with a sanitizer report, and the two runs must agree:
// the same console text (elapsed time masked), the same end, and for a
// finished run the printed CRC and final count must be those of the bytes the
// sink actually received.
//
// Bounding the work: a frame's item count bounds the commands decoded from
// it, and a command produces at most 267 bytes, but highly skewed
// distributions let a few bytes carry millions of items. Inputs whose frames
// (walked here as the driver walks them) declare more than MAX_ITEMS items
// in total are rejected before decoding, which keeps every input well under
// a second of decoding. The ring is allocated from the header but only
// touched where bytes are decoded, so memory stays at the decoded size.
//
// Headers claiming more than a 16 MB window are rejected too: under
// AddressSanitizer allocating and freeing a 256 MB block costs about 50 ms
// (its shadow is poisoned and unpoisoned), which would take most of the
// search, while for a stream of at most MAX_ITEMS items a larger window
// changes only the mask and the distance limit (rebasing is reached with
// the smaller windows). The largest windows are covered by the program's
// own tests (memory bound, damaged headers).

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_util.h"
#include "stream/decoder.h"

namespace {

using namespace dova_fuzz;

// About 140 MB of output at most; a valid stream of a 64 KB input has fewer
// than 2^17 items.
constexpr uint64_t MAX_ITEMS = uint64_t(1) << 19;
constexpr uint32_t MAX_HIST_BITS = 24;
// The first frame starts after the 4-byte header; a frame head is 12 bytes.
constexpr size_t HEADER_SIZE = 4;
constexpr size_t FRAME_HEAD_SIZE = 12;

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The sum of the item counts of the frames the driver could reach.
uint64_t declared_items(const uint8_t* data, size_t size) {
    uint64_t items = 0;
    size_t pos = HEADER_SIZE;
    while (size >= pos && size - pos >= 4) {
        uint32_t n = be32(data + pos);
        if (n == 0) break;
        items += n;
        if (size - pos < FRAME_HEAD_SIZE) break;
        uint64_t frame_size = uint64_t(be32(data + pos + 4)) + be32(data + pos + 8);
        if (frame_size < FRAME_HEAD_SIZE || frame_size > size - pos) break;
        pos += static_cast<size_t>(frame_size);
    }
    return items;
}

DriverRun decode(const uint8_t* data, size_t size, MemorySink* sink) {
    MemoryReader reader;
    reader.data = data;
    reader.size = size;
    StreamOwner fin(open_reader(reader));
    StreamOwner fout(sink != nullptr ? open_sink(*sink) : nullptr);
    FUZZ_EXPECT(fin.f != nullptr && (sink == nullptr || fout.f != nullptr), "fopencookie");
    return run_driver([&] { return dova::decode_file(fin.f, fout.f); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size >= 2 && (uint32_t(data[0]) << 8 | data[1]) > MAX_HIST_BITS &&
        (uint32_t(data[0]) << 8 | data[1]) <= 28)
        return -1;
    if (declared_items(data, size) > MAX_ITEMS) return -1;

    DriverRun test_run = decode(data, size, nullptr);
    MemorySink sink;
    DriverRun write_run = decode(data, size, &sink);

    // Neither the reader nor the sink ever fails here.
    FUZZ_EXPECT(test_run.status.error == dova::DriverError::none, test_run.text);
    FUZZ_EXPECT(write_run.status.error == dova::DriverError::none, write_run.text);
    FUZZ_EXPECT(test_run.threw == write_run.threw, test_run.text + "\n---\n" + write_run.text);
    FUZZ_EXPECT(mask_seconds(test_run.text) == mask_seconds(write_run.text),
                test_run.text + "\n---\n" + write_run.text);

    Summary s = parse_summary(write_run.text);
    if (write_run.threw) {
        FUZZ_EXPECT(s.stopped && !s.done, write_run.text);
    } else {
        FUZZ_EXPECT(s.done && !s.stopped, write_run.text);
        FUZZ_EXPECT(s.crc == sink.crc, write_run.text);
        FUZZ_EXPECT(s.last_out == sink.count, write_run.text);
    }
    return 0;
}
