// The one-segment compressor (-exact) on several threads: the same bytes
// for every thread count. (The segmented compressor's own thread tests are
// in compressor_segments_test.cpp.)
//
// With two threads or more the finder stage runs on its own thread and
// learns the parser's call starts only where the skip rule for long matches
// makes them matter; every case below compares the stream of each thread
// count with the one-thread stream byte for byte (a difference is a defect
// even when the stream decodes). Also: the fallback when no thread can be
// started, a failed check on the stage thread, failing and broken inputs,
// and the real program reading a FIFO.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dova.h"
#include "stream/compressor_util.h"
#include "stream/child_process.h"
#include "stream/encoder.h"
#include "stream/finder_thread.h"
#include "support/check.h"
#include "support/thread_start.h"
#include "test_util.h"

namespace dova_test {
namespace {

// Under the sanitizers (ThreadSanitizer's ten times slower) smaller inputs,
// the same cases.
constexpr bool SLOW = built_with_any_sanitizer();

const uint32_t THREAD_COUNTS[] = {2, 3, 4, 8};

struct Encoded {
    std::vector<uint8_t> stream;
    dova::DriverResult result;
    bool threw = false;
    std::string check_text;
};

// The driver itself (windows 12..28, any size hint).
Encoded encode(const std::vector<uint8_t>& input, uint32_t window_bits, uint32_t threads,
               int64_t size_hint, size_t piece = 1 << 20, size_t fail_after = ~size_t(0),
               bool trailer = true, size_t write_fail_after = ~size_t(0),
               bool force_window = false) {
    init_tables();
    Encoded e;
    MemSource src{&input};
    src.piece = piece;
    src.fail_after = fail_after;
    dova::StreamSource source;
    source.fn = MemSource::Read;
    source.ctx = &src;
    MemSink out{&e.stream, write_fail_after};
    dova::StreamSink sink;
    sink.fn = MemSink::Write;
    sink.ctx = &out;
    dova::EncodeParams params;
    params.window_bits = window_bits;
    params.threads = threads;
    params.size_hint = size_hint;
    params.write_trailer = trailer;
    params.exact = true;
    params.force_window = force_window;
    try {
        e.result = dova::encode_stream(params, source, sink, dova::StreamEvents{});
    } catch (const dova::FatalStop& stop) {
        e.threw = true;
        e.check_text = stop.text;
    }
    return e;
}

// Every thread count gives the one-thread stream; returns that stream.
std::vector<uint8_t> expect_same_for_all_counts(const std::string& label,
                                                const std::vector<uint8_t>& input,
                                                uint32_t window_bits, int64_t size_hint,
                                                const uint32_t* counts, size_t n_counts,
                                                bool trailer = true, bool force_window = false) {
    Encoded one = encode(input, window_bits, 1, size_hint, 1 << 20, ~size_t(0), trailer,
                         ~size_t(0), force_window);
    EXPECT_FALSE(one.threw) << label << ": " << one.check_text;
    EXPECT_EQ(one.result.threads, 1u);
    for (size_t i = 0; i < n_counts; i++) {
        Encoded many = encode(input, window_bits, counts[i], size_hint, 1 << 20, ~size_t(0),
                              trailer, ~size_t(0), force_window);
        EXPECT_FALSE(many.threw) << label << ": " << many.check_text;
        EXPECT_EQ(many.result.threads, 2u) << label;
        EXPECT_EQ(many.result.error, dova::DriverError::none) << label;
        EXPECT_EQ(many.result.bytes_in, one.result.bytes_in) << label;
        EXPECT_EQ(many.result.crc, one.result.crc) << label;
        EXPECT_EQ(many.result.frames, one.result.frames) << label;
        EXPECT_EQ(first_difference(many.stream, one.stream), "")
            << label << " with " << counts[i] << " threads";
    }
    return one.stream;
}

std::vector<uint8_t> expect_same(const std::string& label, const std::vector<uint8_t>& input,
                                 uint32_t window_bits, bool trailer = true) {
    return expect_same_for_all_counts(label, input, window_bits,
                                      static_cast<int64_t>(input.size()), THREAD_COUNTS,
                                      std::size(THREAD_COUNTS), trailer);
}


// Long matches that end near where a repeat match takes over: copies of 64
// to 300 bytes from one distance, a byte or two changed, and the copy going
// on from the same distance (a repeat match the finders, which skip most
// positions of a long match, often do not see), interleaved with short
// literal stretches and nearer, shorter copies. This is where a call's
// start, and so the skip phase, depends on the parser's repeat history.
std::vector<uint8_t> phase_cases(size_t n, uint32_t window, uint64_t seed) {
    Rng rng(seed);
    std::vector<uint8_t> v = text_like(n, seed + 7);
    size_t at = 4096;
    while (at + 2000 < n) {
        const size_t d = 64 + rng.Below(static_cast<uint32_t>(std::min<size_t>(at, window) - 80));
        size_t k = at;
        const uint32_t pieces = 1 + rng.Below(6);
        for (uint32_t piece = 0; piece < pieces && k + 400 < n; piece++) {
            const size_t len = (piece == 0 ? 64 : 2) + rng.Below(piece == 0 ? 240 : 90);
            for (size_t i = 0; i < len; i++, k++) v[k] = v[k - d];
            // One or two changed bytes, then the same distance again.
            const uint32_t gap = 1 + rng.Below(2);
            for (uint32_t g = 0; g < gap; g++, k++) v[k] = static_cast<uint8_t>(v[k - d] + 1 + g);
        }
        // A nearer short copy now and then, so the repeat history moves.
        if (rng.Below(3) == 0) {
            const size_t d2 = 1 + rng.Below(200);
            const size_t len = 3 + rng.Below(20);
            for (size_t i = 0; i < len && k < n; i++, k++) v[k] = v[k - d2];
        }
        at = k + rng.Below(300);
    }
    return v;
}

TEST(compressor_threads, golden_inputs_give_the_golden_streams) {
    // The golden suite's inputs and values (plain streams, no trailer).
    for (const GoldenStream& c : golden_streams()) {
        if (SLOW && std::strcmp(c.name, "far_repeats") == 0) continue;
        std::vector<uint8_t> s = expect_same(c.name, c.make(), c.window_bits, false);
        EXPECT_EQ(s.size(), c.size) << c.name;
        EXPECT_EQ(fnv64(s), c.fnv) << c.name;
    }
}

TEST(compressor_threads, multi_frame_inputs_with_rebases_at_windows_14_to_20) {
    // Windows 12 and 13 are left out: their blocks (14848 bytes) are longer
    // than the window, so one rebase per block cannot keep positions inside
    // what the finders' packed slots hold (the debug builds' slot check
    // says so). The entry points choose those windows only for inputs
    // shorter than the window, under a length promise.
    const uint32_t top = SLOW ? 16 : 20;
    for (uint32_t w = 14; w <= top; w++) {
        // Two and a half windows and at least four blocks: rebases, many
        // frames, and the window chosen from the size is w.
        const size_t n = std::max<size_t>((size_t(5) << w) / 2, 4 * 14848) + 777;
        const std::vector<uint8_t> in = mixed_data(n, 1u << w, 100 + w);
        Encoded e = encode(in, w, 1, static_cast<int64_t>(n));
        ASSERT_FALSE(e.threw) << e.check_text;
        ASSERT_EQ(e.result.hist_bits, w);
        ASSERT_GT(e.result.frames, 2u);
        expect_same("window " + std::to_string(w), in, w);
    }
}

TEST(compressor_threads, forced_windows_21_to_28) {
    const std::vector<uint8_t> in = mixed_data(SLOW ? 40000 : 150000, 1 << 16, 21);
    const uint32_t top = SLOW ? 23 : 28;
    for (uint32_t w = 21; w <= top; w++) {
        // The largest windows take gigabytes of tables: fewer counts there.
        const uint32_t few[] = {2, 8};
        const bool big = w >= 26;
        std::vector<uint8_t> s = expect_same_for_all_counts(
            "window " + std::to_string(w), in, w, -1, big ? few : THREAD_COUNTS,
            big ? std::size(few) : std::size(THREAD_COUNTS), true, true);
        ASSERT_GE(s.size(), 2u);
        EXPECT_EQ(s[1], w);  // the header's hist_bits: the forced window
    }
}

TEST(compressor_threads, read_ahead_of_an_unknown_size_for_every_count) {
    // The read-ahead is served again across the first blocks, to the finder
    // thread too; every count gives the measured input's stream, whether the
    // input ends within the read-ahead (half the window) or goes on past it,
    // and whatever pieces the source hands over.
    struct Case {
        uint32_t window_bits;
        size_t size;
    };
    const Case cases[] = {{16, 20000}, {16, 32768}, {16, 100000}, {20, SLOW ? 530000 : 600000}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> in = mixed_data(c.size, 1u << c.window_bits, 7 + c.size);
        const std::string label =
            "window " + std::to_string(c.window_bits) + ", " + std::to_string(c.size) + " bytes";
        Encoded measured = encode(in, c.window_bits, 1, static_cast<int64_t>(c.size));
        ASSERT_FALSE(measured.threw) << label << ": " << measured.check_text;
        const std::vector<uint8_t> s = expect_same_for_all_counts(
            label, in, c.window_bits, -1, THREAD_COUNTS, std::size(THREAD_COUNTS));
        EXPECT_EQ(first_difference(s, measured.stream), "") << label;
        Encoded pieces = encode(in, c.window_bits, 2, -1, 777);
        EXPECT_EQ(first_difference(pieces.stream, measured.stream), "") << label << ", pieces";
    }
}

TEST(compressor_threads, phase_cases_at_windows_15_to_17) {
    for (uint32_t w = 15; w <= 17; w++) {
        const size_t n = SLOW ? 150000 : 600000;
        for (uint64_t seed = 1; seed <= (SLOW ? 1u : 3u); seed++) {
            expect_same("phase window " + std::to_string(w) + " seed " + std::to_string(seed),
                        phase_cases(n, 1u << w, seed * 31 + w), w);
        }
    }
    // Long periods and runs: long matches everywhere, calls at their cap.
    expect_same("period 100", periodic(300000, 100, 5), 15);
    expect_same("period 70000", periodic(SLOW ? 200000 : 500000, 70000, 6), 17);
    expect_same("zeros", zeros(300000), 16);
}

TEST(compressor_threads, random_and_incompressible_data) {
    const size_t n = SLOW ? 100000 : 400000;
    expect_same("random w15", random_bytes(n, 9), 15);
    expect_same("random w22", random_bytes(n, 10), 22);
    expect_same("least likely literals", least_likely_literals(n / 4, 11), 22);
    // Tiny inputs: empty, one byte, less than a hash's bytes, one block.
    for (size_t len : {size_t(0), size_t(1), size_t(3), size_t(255), size_t(14848), size_t(14849)})
        expect_same("text " + std::to_string(len), text_like(len, 12), 22);
}

TEST(compressor_threads, public_api_streams_match_across_counts) {
    init_tables();
    const std::vector<uint8_t> in = mixed_data(SLOW ? 100000 : 700000, 1 << 18, 13);
    for (unsigned w : {15u, 18u, 22u}) {
        std::vector<uint8_t> ref(dova_compress_bound(in.size()));
        size_t ref_size = 0;
        ASSERT_EQ(dova_compress_buffer(in.data(), in.size(), ref.data(), ref.size(), &ref_size, w,
                                       1, 0),
                  DOVA_OK);
        ref.resize(ref_size);
        for (unsigned t : {0u, 2u, 3u, 4u, 8u, 64u}) {
            std::vector<uint8_t> out(dova_compress_bound(in.size()));
            size_t out_size = 0;
            ASSERT_EQ(dova_compress_buffer(in.data(), in.size(), out.data(), out.size(), &out_size,
                                           w, t, 0),
                      DOVA_OK);
            out.resize(out_size);
            EXPECT_EQ(first_difference(out, ref), "") << "window " << w << " threads " << t;
        }
    }
}

TEST(compressor_threads, read_pieces_do_not_change_the_stream) {
    // One-byte and odd-sized reads: the driver fills its buffers the same
    // way whatever the callback returns.
    const std::vector<uint8_t> in = mixed_data(SLOW ? 60000 : 200000, 1 << 15, 14);
    const Encoded ref = encode(in, 22, 1, -1);
    for (size_t piece : {size_t(1), size_t(4093)}) {
        for (uint32_t t : {1u, 2u}) {
            Encoded e = encode(in, 22, t, -1, piece);
            EXPECT_EQ(first_difference(e.stream, ref.stream), "") << piece << " " << t;
        }
    }
}

TEST(compressor_threads, a_refused_thread_falls_back_to_one_with_the_same_bytes) {
    const std::vector<uint8_t> in = mixed_data(300000, 1 << 17, 15);
    const Encoded ref = encode(in, 22, 1, static_cast<int64_t>(in.size()));
    dova::thread_refuse_next_starts(1);
    Encoded e = encode(in, 22, 2, static_cast<int64_t>(in.size()));
    EXPECT_FALSE(e.threw);
    EXPECT_EQ(e.result.threads, 1u);
    EXPECT_EQ(first_difference(e.stream, ref.stream), "");
    // The seam is used up: the next call gets its thread again.
    Encoded again = encode(in, 22, 2, static_cast<int64_t>(in.size()));
    EXPECT_EQ(again.result.threads, 2u);
    EXPECT_EQ(first_difference(again.stream, ref.stream), "");
}

TEST(compressor_threads, a_failed_check_on_the_stage_thread_reaches_the_caller) {
    // Several frames at window 16, the stage thread failing at its third
    // block, its first and its last: the check's text comes back as a
    // FatalStop on the calling thread, after the thread was joined, and
    // the next call works.
    const std::vector<uint8_t> in = mixed_data(200000, 1 << 16, 16);
    const Encoded ref = encode(in, 16, 1, static_cast<int64_t>(in.size()));
    ASSERT_GT(ref.result.frames, 4u);
    for (uint64_t block : {uint64_t(0), uint64_t(2), ref.result.frames - 1}) {
        dova::finder_thread_fail_at_block_for_test(block);
        Encoded e = encode(in, 16, 2, static_cast<int64_t>(in.size()));
        EXPECT_TRUE(e.threw) << block;
        EXPECT_EQ(e.check_text, "finder thread test failure") << block;
        // What was written is a prefix of the real stream.
        ASSERT_LE(e.stream.size(), ref.stream.size());
        EXPECT_TRUE(std::equal(e.stream.begin(), e.stream.end(), ref.stream.begin())) << block;
    }
    Encoded ok = encode(in, 16, 2, static_cast<int64_t>(in.size()));
    EXPECT_FALSE(ok.threw);
    EXPECT_EQ(first_difference(ok.stream, ref.stream), "");
}

TEST(compressor_threads, failing_inputs_and_outputs_end_as_with_one_thread) {
    const std::vector<uint8_t> in = mixed_data(250000, 1 << 16, 17);
    const int64_t size = static_cast<int64_t>(in.size());
    struct Case {
        const char* name;
        int64_t size_hint;
        size_t fail_after;
        std::vector<uint8_t> data;
        dova::DriverError error;
    };
    std::vector<uint8_t> shorter(in.begin(), in.end() - 1000);
    std::vector<uint8_t> longer = in;
    longer.push_back(1);
    const Case cases[] = {
        {"read fails at the start", size, 0, in, dova::DriverError::read_failed},
        {"read fails in the first block", size, 5000, in, dova::DriverError::read_failed},
        {"read fails later", size, 150000, in, dova::DriverError::read_failed},
        {"read fails, size unknown", -1, 100000, in, dova::DriverError::read_failed},
        {"read fails in the read-ahead", -1, 20000, in, dova::DriverError::read_failed},
        {"input shrank", size, ~size_t(0), shorter, dova::DriverError::size_shrank},
        {"input grew", size, ~size_t(0), longer, dova::DriverError::size_grew},
    };
    // A write that fails on the first frame, a middle one, and the last
    // write (terminator and trailer).
    const size_t full = encode(in, 16, 1, size).stream.size();
    for (size_t limit : {size_t(10), full / 2, full - 5}) {
        Encoded one = encode(in, 16, 1, size, 1 << 20, ~size_t(0), true, limit);
        EXPECT_EQ(one.result.error, dova::DriverError::write_failed) << limit;
        for (uint32_t t : {2u, 8u}) {
            Encoded many = encode(in, 16, t, size, 1 << 20, ~size_t(0), true, limit);
            EXPECT_FALSE(many.threw) << limit;
            EXPECT_EQ(many.result.error, dova::DriverError::write_failed) << limit;
            EXPECT_EQ(first_difference(many.stream, one.stream), "") << limit << " " << t;
        }
    }
    for (const Case& c : cases) {
        Encoded one = encode(c.data, 16, 1, c.size_hint, 1 << 20, c.fail_after);
        EXPECT_EQ(one.result.error, c.error) << c.name;
        for (uint32_t t : {2u, 8u}) {
            Encoded many = encode(c.data, 16, t, c.size_hint, 1 << 20, c.fail_after);
            EXPECT_FALSE(many.threw) << c.name;
            EXPECT_EQ(many.result.error, c.error) << c.name;
            EXPECT_EQ(first_difference(many.stream, one.stream), "") << c.name << " " << t;
        }
    }
}

TEST(compressor_threads, the_program_reads_a_fifo_with_any_thread_count) {
    TempDir dir;
    // Below one segment (inputs of 2^19 to 2^20 bytes get window 20, whose
    // segments are 1.1 MB), so that the stream is the two-stage pipeline's.
    const std::vector<uint8_t> in = mixed_data(SLOW ? 200000 : 1000000, 1 << 19, 18);
    write_file(dir / "in", in);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A FIFO has no size: it is read ahead, as the driver does for -1.
    const Encoded ref = encode(in, 22, 1, -1);
    for (int t : {1, 2, 3, 8}) {
        const std::string out = "out" + std::to_string(t);
        ChildResult r = run_script("cd '" + dir.path + "' && (cat in > fifo &) && \"$DOVA\" -threads:" +
                                       std::to_string(t) + " c fifo " + out,
                                   120);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The count really used, after the memory report: an input that
        // turns out shorter than one segment takes the two-stage pipeline.
        const size_t at = r.out.find("Threads: " + std::to_string(std::min(t, 2)) + "\n");
        EXPECT_NE(at, std::string::npos) << r.out;
        EXPECT_GT(at, r.out.find("Dictionary search: ")) << r.out;
        EXPECT_EQ(first_difference(read_file(dir / out), ref.stream), "") << t << " threads";
    }
}

}  // namespace
}  // namespace dova_test
