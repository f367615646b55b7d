#pragma once
// How the drivers meet the world: bytes come in through a read callback,
// go out through a write callback, and what the console would show
// (memory report, progress) leaves as events. The drivers print nothing.
//
// The callbacks are the library's public ones (same signatures); they are
// called only from the thread that runs the driver's entry function, one at
// a time, whatever stage threads the driver uses inside.

#include <cstddef>
#include <cstdint>

namespace dova {

using StreamReadFn = long long (*)(void* ctx, void* buf, size_t n);
using StreamWriteFn = int (*)(void* ctx, const void* buf, size_t n);

// The input. Fill() calls the callback until the buffer is full or the
// input ends, so the byte counts reported never depend on how the callback
// splits its reads. After the callback returned 0 (the end) or failed, it
// is never called again.
struct StreamSource {
    StreamReadFn fn = nullptr;
    void* ctx = nullptr;
    bool ended = false;
    bool failed = false;
    int err = 0;  // errno right after a failing callback

    // Reads up to n bytes into dst; returns the count (n unless the input
    // ended or failed).
    size_t Fill(uint8_t* dst, size_t n);
};

// The output. A null callback takes everything (decoding in memory).
// With a limit, a write that would take the total past it fails before any
// of its bytes is passed on, and sets limit_hit.
struct StreamSink {
    StreamWriteFn fn = nullptr;
    void* ctx = nullptr;
    bool failed = false;
    int err = 0;
    uint64_t limit = 0;  // 0: none
    uint64_t written = 0;
    bool limit_hit = false;

    bool Write(const uint8_t* data, size_t n);
};

enum class StreamEventKind : uint8_t { memory, progress };

struct StreamEvent {
    StreamEventKind kind = StreamEventKind::progress;
    // memory: sizes in KB as reported (parser and search are 0 for the
    // decoder), and the stream's header.
    uint32_t model_kb = 0;
    uint32_t parser_kb = 0;
    uint32_t dictionary_kb = 0;
    uint32_t frame_kb = 0;
    uint32_t search_kb = 0;
    uint32_t hist_bits = 0;
    uint32_t frame_bits = 0;
    // memory, compressing with segments: the parsers and what each one
    // adds beyond the sizes above (the thread count is `threads` below)
    uint32_t workers = 0;
    uint32_t worker_kb = 0;
    // progress
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    int64_t elapsed_ms = 0;
    int64_t seconds_left = -1;  // -1: no estimate
    bool first = false;         // the report made before any frame
    uint32_t threads = 0;       // memory: the threads the work uses
};

using StreamEventFn = void (*)(void* ctx, const StreamEvent& event);

struct StreamEvents {
    StreamEventFn fn = nullptr;
    void* ctx = nullptr;

    void Emit(const StreamEvent& event) const {
        if (fn != nullptr) fn(ctx, event);
    }
};

// Failures of the surroundings, as opposed to failed checks (which throw
// FatalStop). A driver that returns anything but `none` has not finished
// its stream.
enum class DriverError : uint8_t {
    none,
    read_failed,   // the read callback failed or returned more than asked
    write_failed,  // the write callback failed
    size_shrank,   // compress: the input ended before its promised length
    size_grew,     // compress: the input went on past its promised length
    memory_limit,  // the work would need more memory than allowed (memory_bytes)
};

// What a driver reports besides its events.
struct DriverResult {
    DriverError error = DriverError::none;
    int sys_errno = 0;
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    uint32_t crc = 0;
    int64_t elapsed_ms = 0;
    uint32_t threads = 1;
    uint32_t hist_bits = 0;
    uint32_t frame_bits = 0;
    uint64_t frames = 0;
    uint64_t memory_bytes = 0;  // memory_limit: the amount the work would need
};

}  // namespace dova
