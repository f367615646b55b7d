#pragma once
// Shared pieces of the fuzz targets: in-memory C streams for the drivers,
// with injectable read and write failures; the console captured so that a
// target can compare what the program printed; and the checks a target
// uses to report a defect.
//
// The drivers take FILE*, so the targets hand them streams built with
// fopencookie(): a reader over a byte range that can fail with EIO after a
// chosen number of bytes, and a sink that checksums, counts, keeps or
// compares what it is given and can fail with EFBIG after a chosen number of
// bytes. Neither has a file descriptor, so the compressor cannot measure such
// an input; a measurable input is a memfd holding a copy of the bytes.
//
// Standard output (everything the program prints) goes to a memfd as well,
// read back after each run. Set DOVA_FUZZ_VERBOSE=1 to have each run's text
// copied to standard error.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "stream/driver_status.h"
#include "support/check.h"

namespace dova_fuzz {

constexpr size_t NO_FAILURE = ~size_t(0);

// Builds the program's process-wide tables and sends standard output to
// the capture; idempotent.
void fuzz_init();

// Reads data[0..size); a read that would pass byte fail_at returns what
// lies before it, and the next read fails.
struct MemoryReader {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    size_t fail_at = NO_FAILURE;
    bool failed = false;  // a read reported the failure
};

// Receives bytes. Always counts and checksums them; keeps them when `keep`
// is set; compares them with expect[0..expect_size) when `expect` is set.
// A write that would pass byte fail_at stores what lies before it and
// reports the failure.
struct MemorySink {
    std::vector<uint8_t>* keep = nullptr;
    const uint8_t* expect = nullptr;
    size_t expect_size = 0;
    size_t count = 0;
    uint32_t crc = 0;
    size_t fail_at = NO_FAILURE;
    bool failed = false;  // a write reported the injected failure
    bool mismatch = false;
    size_t mismatch_at = 0;
};

// Owns a FILE* and closes it.
struct StreamOwner {
    FILE* f = nullptr;
    StreamOwner() = default;
    explicit StreamOwner(FILE* file) : f(file) {}
    ~StreamOwner() { Close(); }
    StreamOwner(const StreamOwner&) = delete;
    StreamOwner& operator=(const StreamOwner&) = delete;
    // Returns fclose's result (0 when there is nothing to close).
    int Close();
};

// Buffering of the streams below: the default full buffer, or none, so
// that every fwrite reaches the sink at once.
enum class Buffering { full, none };

FILE* open_reader(MemoryReader& reader, Buffering buffering = Buffering::full);
FILE* open_sink(MemorySink& sink, Buffering buffering = Buffering::full);
// A regular file (a memfd) holding a copy of data, open for reading at its
// start, so that the compressor can measure it.
FILE* open_regular_input(const uint8_t* data, size_t size);

// Starts capturing standard output (drops anything captured before).
void capture_begin();
// Everything printed since capture_begin().
std::string capture_end();

// CRC-32 (reflected 0xEDB88320, as the program's) one bit at a time: a
// reference that shares nothing with the program's table and folding code.
uint32_t reference_crc32(const uint8_t* data, size_t size);

// What a driver's console text says.
struct Summary {
    bool done = false;        // the "Done" line was printed
    uint32_t crc = 0;         // its CRC
    uint64_t last_in = 0;     // the counts of the last progress line
    uint64_t last_out = 0;
    bool stopped = false;     // the last line is a failed check
    std::string last_line;
};
Summary parse_summary(const std::string& text);

// The text with the time of the "Done" line replaced by "T", so two runs'
// console output can be compared.
std::string mask_seconds(const std::string& text);

// One driver call: its console text, how it ended and what it returned.
struct DriverRun {
    std::string text;
    bool threw = false;  // a failed check stopped it (FatalStop)
    dova::DriverStatus status;
};

// Runs fn() (a driver call returning DriverStatus) with the console
// captured and a failed check caught.
template <class Fn>
DriverRun run_driver(Fn&& fn) {
    DriverRun run;
    capture_begin();
    try {
        run.status = fn();
    } catch (const dova::FatalStop&) {
        run.threw = true;
    }
    run.text = capture_end();
    return run;
}

// Reports a defect found by a target and aborts, which the fuzzing engine
// records as a crash with the input that caused it.
[[noreturn]] void defect(const char* what, const std::string& detail = "");

}  // namespace dova_fuzz

// A property every input must keep.
#define FUZZ_EXPECT(cond, detail)                                     \
    do {                                                              \
        if (!(cond)) ::dova_fuzz::defect(#cond, (detail));            \
    } while (0)
