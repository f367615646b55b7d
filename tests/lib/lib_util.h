#pragma once
// Helpers for the tests of the public C API: callback contexts that read
// from and write to memory with chosen chunk sizes and failures, the buffer
// calls wrapped into vectors, and a capture of descriptors 1 and 2 to prove
// that the library prints nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dova.h"

namespace dova_test {

// A read callback over a byte vector. Each call hands out at most `chunk`
// bytes (0: as many as asked). With fail_at >= 0, the call that would pass
// that offset returns -1 with errno EIO after delivering what lies before
// it. With `overfill`, a call asked for n bytes claims n + 1. Calls after
// the end or a failure are counted, since the library promises none.
struct VecSource {
    const std::vector<uint8_t>* data = nullptr;
    size_t pos = 0;
    size_t chunk = 0;
    long long fail_at = -1;
    bool overfill = false;
    bool finished = false;  // returned 0 or failed
    size_t calls = 0;
    size_t calls_after_finish = 0;
    std::thread::id thread;  // of the last call
    bool other_thread = false;

    explicit VecSource(const std::vector<uint8_t>& d) : data(&d) {}
    static long long Read(void* self, void* buf, size_t n);
};

// A write callback that appends to a vector. With fail_after >= 0, the
// call that would take the total past that many bytes stores nothing and
// returns -1 with errno ENOSPC.
struct VecSink {
    std::vector<uint8_t> bytes;
    long long fail_after = -1;
    bool failed = false;
    size_t calls = 0;
    size_t calls_after_failure = 0;
    size_t smallest_call = SIZE_MAX;
    bool other_thread = false;
    std::thread::id owner = std::this_thread::get_id();

    static int Write(void* self, const void* buf, size_t n);
};

// Result and parameter structures with their struct_size set.
dova_result fresh_result();
dova_params fresh_params(unsigned window_bits = 0, unsigned threads = 1, unsigned flags = 0,
                         long long size_hint = -1);

// dova_compress_buffer into a buffer of dova_compress_bound(input) bytes;
// `code` receives the return value.
std::vector<uint8_t> compress_buf(const std::vector<uint8_t>& input, unsigned window_bits,
                                  unsigned threads, unsigned flags, int& code);
// dova_decompress_buffer into a buffer of `capacity` bytes.
std::vector<uint8_t> decompress_buf(const std::vector<uint8_t>& stream, size_t capacity,
                                    unsigned threads, int& code);

// dova_decompress from memory into memory, filling `r`.
int decompress_vec(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out, dova_result& r,
                   unsigned threads = 1);

// Runs `fn` with descriptors 1 and 2 sent to temporary files and returns
// what reached them. Nothing may be printed through gtest inside `fn`.
struct Captured {
    std::string out;
    std::string err;
};
Captured capture_stdout_stderr(const std::function<void()>& fn);

// The frame layout's block size B for frame_bits, as the header derives it.
constexpr size_t block_bytes(unsigned frame_bits) {
    return (size_t(1) << frame_bits) * 15 / 16 - 512;
}

}  // namespace dova_test
