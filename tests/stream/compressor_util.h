#pragma once
// Helpers for the compressor's end-to-end tests: reading a compressed
// stream's outer layout back, running `c` and checking that `d`, `t` and
// `h` agree with it, and the small generators the tests share.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

namespace dova_test {

// A stream's outer layout as read back: the header, where each frame starts
// and how long it is (rans_offset + rans_size from its own header), and
// whether four zero bytes end the file right after the last frame.
struct StreamLayout {
    std::string error;  // empty when the layout is sound
    uint32_t hist_bits = 0;
    uint32_t frame_bits = 0;
    std::vector<size_t> frame_offsets;
    std::vector<size_t> frame_sizes;
    std::vector<uint32_t> frame_items;
    // A checksum trailer after the terminator, and what it holds.
    bool has_trailer = false;
    uint64_t stored_size = 0;
    uint32_t stored_crc = 0;
};

// After the terminator there may be nothing or exactly one valid checksum
// trailer. Also checks the writer's size rule: the first frame at most
// 2^frame_bits - 4 bytes, every later one at most 2^frame_bits.
StreamLayout read_layout(const std::vector<uint8_t>& stream);

// FNV-1a, 64 bits.
uint64_t fnv64(const std::vector<uint8_t>& bytes);

// Checks the progress lines of a `c` run's console text: after the first
// "Working...\r", each line comes after a frame only once 131072 more
// compressed bytes were written, its counts grow, an estimate of seconds
// left is at least 2 and, once shown, stays; the last line has the final
// counts and no estimate; each line is padded with spaces to the longest
// line so far (at most 80) before its carriage return. `estimates` false
// requires that no line has an estimate. Returns "" when all hold.
std::string check_progress(const std::string& out, uint64_t input_size, uint64_t packed_size,
                           bool estimates = true);

// What one `c` run of `input` produced, after `d`, `t` and `h` were checked
// against it.
struct CompressRun {
    RunResult c;
    std::vector<uint8_t> packed;
    StreamLayout layout;
};

// Writes `input` to `dir`/in, runs [flags] c in out, then d out back, t out,
// h in and h back, and checks through gtest: every status 0, `back` equal
// to the input, the CRC in the "Done" lines of c, d and t and both `h`
// lines all equal to an independent CRC of the input, the memory report
// lines in place, and a sound stream layout. `label` names the case in
// failure messages.
CompressRun compress_and_check(const TempDir& dir, const std::string& label,
                               const std::vector<uint8_t>& input,
                               const std::vector<std::string>& flags = {});

// The memory report `c` prints for a given window and frame size, and the
// finders' total it implies.
std::string memory_report(uint32_t hist_bits, uint32_t frame_bits, uint64_t finder_bytes);

// Inputs.
std::vector<uint8_t> zeros(size_t n);
// Copies of a random period of `period` bytes.
std::vector<uint8_t> periodic(size_t n, size_t period, uint64_t seed);
// Text with copies of earlier stretches at distances of every size up to
// max_delta, long runs and repeated blocks of several hundred bytes:
// literals, new-distance and repeat matches, long matches.
std::vector<uint8_t> mixed_data(size_t n, uint32_t max_delta, uint64_t seed);
// Each byte one of the four least likely literals (picked at random) for
// a model that saw the bytes before it as literals, updated exactly as the
// encoder updates it for a literal.
std::vector<uint8_t> least_likely_literals(size_t n, uint64_t seed);

// Random bytes with stretches of 300 to 1500 bytes copied from 100 KB to
// 500 KB back: long matches far away, for the rolling-hash finder.
std::vector<uint8_t> far_repeats(size_t n, uint64_t seed);

// The golden inputs, each with the window it is compressed with and the
// size and FNV-64 of its plain stream (-nocheck), which must never change.
struct GoldenStream {
    const char* name;
    std::vector<uint8_t> (*make)();
    uint32_t window_bits;
    size_t size;
    uint64_t fnv;
};
const std::vector<GoldenStream>& golden_streams();

// An input that the read callback hands out in pieces of `piece` bytes and
// that can fail after `fail_after` bytes.
struct MemSource {
    const std::vector<uint8_t>* data;
    size_t at = 0;
    size_t piece = 1 << 20;
    size_t fail_after = ~size_t(0);

    static long long Read(void* ctx, void* buf, size_t n) {
        MemSource& s = *static_cast<MemSource*>(ctx);
        if (s.at >= s.fail_after) return -1;
        size_t k = std::min({n, s.piece, s.data->size() - s.at, s.fail_after - s.at});
        std::memcpy(buf, s.data->data() + s.at, k);
        s.at += k;
        return static_cast<long long>(k);
    }
};

// The output, failing once `fail_after` bytes have been taken.
struct MemSink {
    std::vector<uint8_t>* out;
    size_t fail_after = ~size_t(0);

    static int Write(void* ctx, const void* buf, size_t n) {
        MemSink& s = *static_cast<MemSink*>(ctx);
        if (s.out->size() + n > s.fail_after) return -1;
        const uint8_t* b = static_cast<const uint8_t*>(buf);
        s.out->insert(s.out->end(), b, b + n);
        return 0;
    }
};

}  // namespace dova_test
