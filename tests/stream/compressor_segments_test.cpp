// The segmented compressor: segments parsed in parallel, one serial coding
// pass, one standard stream.
//
// What must hold, each compared byte for byte: the same stream for every
// thread count, read in any pieces and with the length known or not; the
// one-segment (-exact) stream for an input of at most one segment, and its
// frames for the first segment of a longer one; every stream decodes to
// its input. The cases use small segments (a few blocks at small windows)
// so that many segments, cold starts and window-long priming happen in a
// fast test; the default sizes are pinned separately.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dova.h"
#include "stream/compressor_util.h"
#include "stream/container.h"
#include "stream/encoder.h"
#include "stream/segment_engine.h"
#include "stream/window_choice.h"
#include "support/check.h"
#include "support/thread_start.h"
#include "test_util.h"

namespace dova_test {
namespace {

constexpr bool SLOW = built_with_any_sanitizer();

struct SegRun {
    uint32_t window_bits = 15;
    uint32_t threads = 1;
    uint64_t segment_blocks = 2;  // 0: the default segment size
    bool exact = false;
    bool known_size = true;
    size_t piece = 1 << 20;
    size_t read_fail_after = ~size_t(0);
    size_t write_fail_after = ~size_t(0);
    uint64_t memory_limit = 0;
    bool threads_chosen = true;
};

struct Encoded {
    std::vector<uint8_t> stream;
    dova::DriverResult result;
    bool threw = false;
    std::string check_text;
};

Encoded encode(const std::vector<uint8_t>& input, const SegRun& run) {
    init_tables();
    Encoded e;
    MemSource src{&input};
    src.piece = run.piece;
    src.fail_after = run.read_fail_after;
    dova::StreamSource source;
    source.fn = MemSource::Read;
    source.ctx = &src;
    MemSink out{&e.stream, run.write_fail_after};
    dova::StreamSink sink;
    sink.fn = MemSink::Write;
    sink.ctx = &out;
    dova::EncodeParams params;
    params.window_bits = run.window_bits;
    params.threads = run.threads;
    params.size_hint = run.known_size ? static_cast<int64_t>(input.size()) : -1;
    params.exact = run.exact;
    params.memory_limit = run.memory_limit;
    params.threads_chosen = run.threads_chosen;
    if (run.segment_blocks != 0) {
        const uint32_t hist = dova::container_choose_hist_bits(
            run.window_bits, run.known_size ? input.size() : ~uint64_t(0));
        params.segment_bytes = run.segment_blocks * dova::container_block_limit(
                                                        dova::container_choose_frame_bits(hist));
    }
    try {
        e.result = dova::encode_stream(params, source, sink, dova::StreamEvents{});
    } catch (const dova::FatalStop& stop) {
        e.threw = true;
        e.check_text = stop.text;
    }
    return e;
}

// Decodes with the library's decoder; "" when it gives back `want` exactly.
std::string decodes_to(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& want) {
    std::vector<uint8_t> got(want.size() + 16);
    size_t written = 0;
    const int code = dova_decompress_buffer(stream.data(), stream.size(), got.data(), got.size(),
                                            &written, 2);
    if (code != DOVA_OK) return "decoding failed with " + std::to_string(code);
    got.resize(written);
    return first_difference(got, want);
}

struct InputCase {
    const char* name;
    std::vector<uint8_t> data;
};

// Inputs that touch every finder and both kinds of match across segment
// starts: text, data with matches at every distance, runs, incompressible
// bytes, far repeats and, after a run of zeros, literals that are the least
// likely ones for a fresh model.
std::vector<InputCase> inputs() {
    const size_t n = SLOW ? 160000 : 400000;
    std::vector<uint8_t> skewed = zeros(n / 2);
    std::vector<uint8_t> tail = least_likely_literals(n / 2, 7);
    skewed.insert(skewed.end(), tail.begin(), tail.end());
    return {
        {"text", text_like(n, 1)},
        {"mixed", mixed_data(n, 1 << 15, 2)},
        {"zeros", zeros(n)},
        {"period 7", periodic(n, 7, 3)},
        {"random", random_bytes(n, 4)},
        {"far repeats", far_repeats(n + 200000, 5)},
        {"zeros then unlikely literals", skewed},
    };
}

TEST(compressor_segment_threads, the_same_stream_for_every_thread_count_and_read_pattern) {
    for (const InputCase& c : inputs()) {
        SegRun one;
        const Encoded ref = encode(c.data, one);
        ASSERT_FALSE(ref.threw) << c.name << ": " << ref.check_text;
        EXPECT_EQ(ref.result.threads, 1u);
        EXPECT_EQ(decodes_to(ref.stream, c.data), "") << c.name;
        for (uint32_t t : {2u, 3u, 5u, 16u}) {
            SegRun many;
            many.threads = t;
            many.piece = t == 3 ? 4093 : 1 << 20;  // reads in odd pieces
            const Encoded e = encode(c.data, many);
            ASSERT_FALSE(e.threw) << c.name << ": " << e.check_text;
            EXPECT_EQ(e.result.threads, t) << c.name;
            EXPECT_EQ(e.result.frames, ref.result.frames) << c.name;
            EXPECT_EQ(e.result.crc, ref.result.crc) << c.name;
            EXPECT_EQ(first_difference(e.stream, ref.stream), "") << c.name << ", " << t
                                                                 << " threads";
        }
    }
}

TEST(compressor_segment_threads, which_parser_takes_which_segment_never_changes_a_byte) {
    // A parser goes on from one segment into the next with the finders it
    // has, and one that starts cold primes a window first: both must reach
    // the same finder state. Runs of every length, every segment from cold,
    // and the usual choice for each thread count give one stream.
    struct Assignment {
        uint32_t threads;
        uint32_t run_length;  // 0: the usual choice
        bool cold;
    };
    const Assignment assignments[] = {{1, 0, true}, {2, 1, false}, {2, 3, false}, {3, 2, true},
                                      {4, 7, false}, {5, 1, true}, {8, 0, false}};
    std::vector<InputCase> cases = inputs();
    for (const InputCase& c : cases) {
        SegRun one;
        const Encoded ref = encode(c.data, one);
        ASSERT_FALSE(ref.threw) << c.name << ": " << ref.check_text;
        for (const Assignment& a : assignments) {
            dova::SegmentEngine::RunLengthForTest(a.run_length);
            dova::SegmentEngine::ColdForTest(a.cold);
            SegRun run;
            run.threads = a.threads;
            const Encoded e = encode(c.data, run);
            dova::SegmentEngine::RunLengthForTest(0);
            dova::SegmentEngine::ColdForTest(false);
            ASSERT_FALSE(e.threw) << c.name << ": " << e.check_text;
            EXPECT_EQ(first_difference(e.stream, ref.stream), "")
                << c.name << ", " << a.threads << " threads, runs of " << a.run_length
                << (a.cold ? ", every segment cold" : "");
        }
    }
    // Segments of a full window and more at window 16 (the priming then
    // covers whole segments and rebases happen inside runs).
    const std::vector<uint8_t> big = mixed_data(SLOW ? 600000 : 1500000, 1 << 16, 77);
    SegRun wide;
    wide.window_bits = 16;
    wide.segment_blocks = 6;
    const Encoded ref = encode(big, wide);
    ASSERT_FALSE(ref.threw) << ref.check_text;
    EXPECT_EQ(decodes_to(ref.stream, big), "");
    dova::SegmentEngine::ColdForTest(true);
    SegRun cold = wide;
    cold.threads = 3;
    const Encoded e = encode(big, cold);
    dova::SegmentEngine::ColdForTest(false);
    EXPECT_EQ(first_difference(e.stream, ref.stream), "") << "window 16, every segment cold";
}

TEST(compressor_segment_threads, an_unknown_length_gives_the_bytes_of_a_file_with_the_full_window) {
    // 2^14 bytes and more take the full window 15 either way: the same
    // stream from a pipe as from a file, for any thread count.
    const std::vector<uint8_t> in = mixed_data(SLOW ? 120000 : 300000, 1 << 14, 11);
    SegRun file;
    const Encoded ref = encode(in, file);
    for (uint32_t t : {1u, 4u}) {
        SegRun pipe;
        pipe.known_size = false;
        pipe.threads = t;
        pipe.piece = 65536;
        const Encoded e = encode(in, pipe);
        ASSERT_FALSE(e.threw) << e.check_text;
        EXPECT_EQ(first_difference(e.stream, ref.stream), "") << t << " threads";
    }
}

TEST(compressor_segment_threads, one_segment_or_less_gives_the_exact_stream) {
    // Sizes around the segment's end at windows 15, 16 and 22 with the
    // default segment sizes: up to one segment the stream is the exact
    // one whole; one byte more keeps the exact frames of the first segment.
    struct SizeCase {
        uint32_t window_bits;
        size_t size;
    };
    const uint64_t s15 = dova::segment_size(15);
    const uint64_t s16 = dova::segment_size(16);
    std::vector<SizeCase> cases = {{15, 400000}, {16, 400000}, {22, 400000},
                                   {15, size_t(s15)}, {16, size_t(s16)}};
    if (!SLOW) cases.push_back({15, size_t(s15) + 1});
    for (const SizeCase& c : cases) {
        const std::vector<uint8_t> in = mixed_data(c.size, 1 << 16, c.size);
        SegRun seg;
        seg.window_bits = c.window_bits;
        seg.segment_blocks = 0;
        seg.threads = 4;
        SegRun exact = seg;
        exact.exact = true;
        exact.threads = 1;
        const Encoded a = encode(in, seg);
        const Encoded b = encode(in, exact);
        ASSERT_FALSE(a.threw || b.threw) << a.check_text << b.check_text;
        const uint32_t hist = dova::container_choose_hist_bits(c.window_bits, in.size());
        const std::string label =
            "window " + std::to_string(c.window_bits) + ", " + std::to_string(c.size) + " bytes";
        if (c.size <= dova::segment_size(hist)) {
            EXPECT_EQ(first_difference(a.stream, b.stream), "") << label;
            // A known length of one segment or less takes the two-stage
            // pipeline; read as from a pipe the segment engine parses it,
            // and where the window comes out the same so do the bytes.
            if (dova::container_choose_hist_bits(c.window_bits, ~uint64_t(0)) == hist) {
                SegRun pipe = seg;
                pipe.known_size = false;
                const Encoded p = encode(in, pipe);
                ASSERT_FALSE(p.threw) << p.check_text;
                EXPECT_EQ(first_difference(p.stream, b.stream), "") << label << " from a pipe";
            }
            continue;
        }
        // The frames of the first segment's blocks are the same bytes.
        const StreamLayout la = read_layout(a.stream);
        const StreamLayout lb = read_layout(b.stream);
        const size_t first_frames = dova::segment_blocks(hist);
        ASSERT_GT(la.frame_offsets.size(), first_frames) << label;
        ASSERT_GT(lb.frame_offsets.size(), first_frames) << label;
        const size_t end = la.frame_offsets[first_frames];
        EXPECT_EQ(lb.frame_offsets[first_frames], end) << label;
        EXPECT_TRUE(std::equal(a.stream.begin(), a.stream.begin() + end, b.stream.begin()))
            << label;
        EXPECT_EQ(decodes_to(a.stream, in), "") << label;
    }
}

TEST(compressor_segment_threads, the_golden_inputs_give_the_golden_streams) {
    for (const GoldenStream& g : golden_streams()) {
        const std::vector<uint8_t> in = g.make();
        for (uint32_t t : {1u, 3u}) {
            SegRun run;
            run.window_bits = g.window_bits;
            run.segment_blocks = 0;
            run.threads = t;
            Encoded e = encode(in, run);
            ASSERT_FALSE(e.threw) << g.name;
            // The golden table pins the plain stream: drop the trailer.
            ASSERT_GE(e.stream.size(), 20u);
            e.stream.resize(e.stream.size() - 20);
            EXPECT_EQ(e.stream.size(), g.size) << g.name;
            EXPECT_EQ(fnv64(e.stream), g.fnv) << g.name;
        }
    }
}

TEST(compressor_segment_threads, a_block_that_would_not_fit_is_parsed_again_with_the_same_bytes) {
    // The seam treats every third block as one that did not fit its frame:
    // it is coded again from a serial parse. The stream still decodes, and
    // it is the same for every thread count.
    const std::vector<uint8_t> in = mixed_data(SLOW ? 150000 : 300000, 1 << 15, 21);
    dova::SegmentEngine::ForceReparseEveryForTest(3);
    SegRun one;
    const Encoded ref = encode(in, one);
    SegRun four;
    four.threads = 4;
    const Encoded e = encode(in, four);
    dova::SegmentEngine::ForceReparseEveryForTest(0);
    ASSERT_FALSE(ref.threw || e.threw) << ref.check_text << e.check_text;
    EXPECT_EQ(decodes_to(ref.stream, in), "");
    EXPECT_EQ(first_difference(e.stream, ref.stream), "");
}

TEST(compressor_segment_threads, dropped_workers_give_the_same_bytes) {
    const std::vector<uint8_t> in = text_like(SLOW ? 150000 : 300000, 31);
    SegRun one;
    const Encoded ref = encode(in, one);
    // Two of five worker threads refused: the call goes on with the rest.
    dova::thread_refuse_next_starts(2);
    SegRun five;
    five.threads = 6;
    const Encoded e = encode(in, five);
    ASSERT_FALSE(e.threw) << e.check_text;
    EXPECT_EQ(e.result.threads, 4u);
    EXPECT_EQ(first_difference(e.stream, ref.stream), "");
    // Every worker refused: the calling thread does it all.
    dova::thread_refuse_next_starts(64);
    const Encoded alone = encode(in, five);
    dova::thread_refuse_next_starts(0);
    EXPECT_EQ(alone.result.threads, 1u);
    EXPECT_EQ(first_difference(alone.stream, ref.stream), "");
}

TEST(compressor_segment_threads, failures_end_the_call_on_the_calling_thread) {
    const std::vector<uint8_t> in = mixed_data(SLOW ? 150000 : 300000, 1 << 15, 41);
    SegRun one;
    const Encoded ref = encode(in, one);
    for (uint32_t t : {1u, 4u}) {
        // A failed check in the parser of a later segment comes back as the
        // call's FatalStop; what was written is a prefix of the stream.
        dova::SegmentEngine::FailAtSegmentForTest(3);
        SegRun run;
        run.threads = t;
        const Encoded e = encode(in, run);
        EXPECT_TRUE(e.threw) << t;
        EXPECT_EQ(e.check_text, "segment parser test failure") << t;
        ASSERT_LE(e.stream.size(), ref.stream.size());
        EXPECT_TRUE(std::equal(e.stream.begin(), e.stream.end(), ref.stream.begin())) << t;

        SegRun bad_read = run;
        bad_read.read_fail_after = in.size() / 2;
        bad_read.piece = 10000;
        const Encoded r = encode(in, bad_read);
        EXPECT_FALSE(r.threw);
        EXPECT_EQ(r.result.error, dova::DriverError::read_failed) << t;

        SegRun bad_write = run;
        bad_write.write_fail_after = ref.stream.size() / 3;
        const Encoded w = encode(in, bad_write);
        EXPECT_FALSE(w.threw);
        EXPECT_EQ(w.result.error, dova::DriverError::write_failed) << t;
    }
    dova::SegmentEngine::FailAtSegmentForTest(~uint64_t(0));
    SegRun again;
    again.threads = 4;
    EXPECT_EQ(first_difference(encode(in, again).stream, ref.stream), "");
}

TEST(compressor_segment_threads, segment_sizes_by_window) {
    // k(h) blocks of B(h) bytes: at least 2^20 bytes and half a window.
    // The README's table lists these.
    const uint32_t want[17] = {71, 71, 71, 71, 71, 35, 18, 9,  9,   9,
                               18, 35, 69, 138, 275, 549, 1097};
    for (uint32_t h = dova::HIST_BITS_MIN; h <= dova::HIST_BITS_MAX; h++) {
        const uint64_t b = dova::container_block_limit(dova::container_choose_frame_bits(h));
        EXPECT_EQ(dova::segment_blocks(h), want[h - dova::HIST_BITS_MIN]) << h;
        EXPECT_EQ(dova::segment_size(h), dova::segment_blocks(h) * b) << h;
        EXPECT_GE(dova::segment_size(h), uint64_t(1) << 20) << h;
        EXPECT_GE(dova::segment_size(h), uint64_t(1) << (h - 1)) << h;
        EXPECT_LT(dova::segment_size(h) - b, std::max(uint64_t(1) << 20, uint64_t(1) << (h - 1)))
            << h;
    }
}

TEST(compressor_segment_threads, the_thread_count_is_lowered_to_fit_a_memory_budget) {
    const uint64_t one = dova::segment_memory(22, 0, 1);
    const uint64_t two = dova::segment_memory(22, 0, 2);
    EXPECT_GT(two, one);
    EXPECT_EQ(dova::segment_threads_within(22, 0, 8, 0), 8u);
    EXPECT_EQ(dova::segment_threads_within(22, 0, 8, two), 2u);
    EXPECT_EQ(dova::segment_threads_within(22, 0, 8, two - 1), 1u);
    EXPECT_EQ(dova::segment_threads_within(22, 0, 8, 1), 1u);
    EXPECT_EQ(dova::segment_threads_within(22, 0, 8, dova::segment_memory(22, 0, 8)), 8u);
}

TEST(compressor_segment_threads, a_memory_limit_lowers_the_default_count_and_refuses_others) {
    // From a pipe at window 15 with small segments, as the library would
    // run it: the limit never changes the bytes.
    const std::vector<uint8_t> in = mixed_data(SLOW ? 120000 : 250000, 1 << 14, 61);
    const uint32_t hist = 15;
    const uint64_t seg = 2 * dova::container_block_limit(dova::container_choose_frame_bits(hist));
    const uint64_t one = dova::segment_memory(hist, seg, 1);
    const uint64_t three = dova::segment_memory(hist, seg, 3);
    SegRun base;
    base.known_size = false;
    const Encoded ref = encode(in, base);
    struct Case {
        const char* label;
        uint32_t threads;
        bool chosen;
        uint64_t limit;
        bool refused;
        uint32_t used;
    };
    const Case cases[] = {
        {"default, room for three", 8, false, three, false, 3},
        {"default, room for one", 8, false, one, false, 1},
        {"default, no room", 8, false, one - 1, true, 0},
        {"three asked, room for three", 3, true, three, false, 3},
        {"three asked, room for fewer", 3, true, three - 1, true, 0},
    };
    for (const Case& c : cases) {
        SegRun run = base;
        run.threads = c.threads;
        run.threads_chosen = c.chosen;
        run.memory_limit = c.limit;
        const Encoded e = encode(in, run);
        ASSERT_FALSE(e.threw) << c.label << ": " << e.check_text;
        if (c.refused) {
            EXPECT_EQ(e.result.error, dova::DriverError::memory_limit) << c.label;
            EXPECT_EQ(e.result.memory_bytes, dova::segment_memory(hist, seg, c.chosen ? c.threads : 1))
                << c.label;
            EXPECT_TRUE(e.stream.empty()) << c.label;
        } else {
            EXPECT_EQ(e.result.error, dova::DriverError::none) << c.label;
            EXPECT_EQ(e.result.threads, c.used) << c.label;
            EXPECT_EQ(first_difference(e.stream, ref.stream), "") << c.label;
        }
    }
}

// Heap in use now, as the allocator counts it.
size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Records the most heap in use while the stream's frames are written.
struct HeapOut {
    std::vector<uint8_t>* out;
    size_t peak = 0;

    static int Write(void* ctx, const void* buf, size_t n) {
        HeapOut& s = *static_cast<HeapOut*>(ctx);
        s.peak = std::max(s.peak, heap_in_use());
        const uint8_t* b = static_cast<const uint8_t*>(buf);
        s.out->insert(s.out->end(), b, b + n);
        return 0;
    }
};

TEST(compressor_segment_threads, a_pipe_holds_no_more_memory_than_a_file_once_its_read_ahead_is_served) {
    // The read-ahead (half a window, 2^17 bytes at window 18) is moved into
    // the shared input by the first reads, before the first frame is out;
    // the rest of the call must not keep its buffer too.
    if (SLOW) GTEST_SKIP() << "the sanitizers' allocator keeps its own counts";
    init_tables();
    const std::vector<uint8_t> in = mixed_data(600000, 1 << 16, 71);
    const uint32_t window_bits = 18;
    const uint64_t seg =
        2 * dova::container_block_limit(dova::container_choose_frame_bits(window_bits));
    ASSERT_GE(seg, dova::window_read_ahead(window_bits) / 2);
    size_t peak[2] = {0, 0};
    std::vector<uint8_t> streams[2];
    for (int known = 0; known < 2; known++) {
        MemSource src{&in};
        dova::StreamSource source;
        source.fn = MemSource::Read;
        source.ctx = &src;
        HeapOut out{&streams[known]};
        dova::StreamSink sink;
        sink.fn = HeapOut::Write;
        sink.ctx = &out;
        dova::EncodeParams params;
        params.window_bits = window_bits;
        params.threads = 1;
        params.size_hint = known ? static_cast<int64_t>(in.size()) : -1;
        params.segment_bytes = seg;
        const dova::DriverResult r = dova::encode_stream(params, source, sink, dova::StreamEvents{});
        ASSERT_EQ(r.error, dova::DriverError::none);
        peak[known] = out.peak;
    }
    EXPECT_EQ(first_difference(streams[0], streams[1]), "");
    EXPECT_LT(peak[0], peak[1] + dova::window_read_ahead(window_bits) / 8)
        << "from a pipe " << peak[0] << " bytes, from a file " << peak[1];
}

TEST(compressor_segment_threads, the_program_reports_threads_and_workers_only_when_asked) {
    TempDir dir;
    const std::vector<uint8_t> in = text_like(100000, 51);
    write_file(dir / "in", in);
    RunResult plain = run_dova({"c", "in", "plain"}, dir.path);
    ASSERT_EQ(plain.status, 0) << plain.out;
    EXPECT_EQ(plain.out.find("Threads:"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("Workers:"), std::string::npos) << plain.out;
    // From a pipe that goes on past the window's read-ahead (2^14 bytes at
    // window 15) the segment engine runs with the three threads asked for;
    // the lines follow the memory report.
    RunResult three = run_shell("cat in | \"$DOVA\" -window:15 -threads:3 c - three", dir.path);
    ASSERT_EQ(three.status, 0) << three.out;
    const size_t search = three.out.find("Dictionary search: ");
    const size_t threads = three.out.find("\nThreads: 3\nWorkers: 3 x ");
    EXPECT_NE(threads, std::string::npos) << three.out;
    EXPECT_GT(threads, search) << three.out;
    // A file of one segment or less goes through the two-stage pipeline:
    // the count really used is two, with no workers.
    RunResult file = run_dova({"-threads:3", "c", "in", "file"}, dir.path);
    ASSERT_EQ(file.status, 0) << file.out;
    EXPECT_NE(file.out.find("\nThreads: 2\nWorking..."), std::string::npos) << file.out;
    EXPECT_EQ(file.out.find("Workers:"), std::string::npos) << file.out;
    // -exact prints nothing of its own and gives the same bytes here (one
    // segment).
    RunResult exact = run_dova({"-exact", "c", "in", "exact"}, dir.path);
    ASSERT_EQ(exact.status, 0) << exact.out;
    EXPECT_EQ(mask_seconds(exact.out), mask_seconds(plain.out));
    EXPECT_EQ(first_difference(read_file(dir / "exact"), read_file(dir / "plain")), "");
    EXPECT_EQ(first_difference(read_file(dir / "file"), read_file(dir / "plain")), "");
}

}  // namespace
}  // namespace dova_test
