// The decompressor with a second thread for command decoding: for every
// thread count it must show its caller exactly what one thread shows (the
// bytes, how they were handed to the write callback, the checksum, the
// events, the result, what followed the terminator, and for a damaged
// stream the same failed check after the same output), call the callbacks
// on the calling thread only, and end its second thread on every way out:
// a damaged stream, a failing read or write, a thread that cannot start.
//
// Streams come from the compressor (several windows, rebases, with and
// without the trailer) and from the stream builder (frame shapes the
// compressor never makes). Random damage uses fixed seeds, printed with
// every failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dova.h"
#include "stream/compressor_util.h"
#include "stream/container.h"
#include "stream/decoder.h"
#include "stream/stream_builder.h"
#include "support/check.h"
#include "test_util.h"

namespace dova_test {
namespace {

constexpr uint32_t THREAD_COUNTS[] = {1, 2, 3, 4, 8};

// Everything one decode showed.
struct Decoded {
    bool threw = false;
    dova::FatalKind kind = dova::FatalKind::check;
    std::string text;
    dova::DriverResult result;
    dova::StreamEndInfo end;
    std::vector<uint8_t> out;
    std::vector<size_t> writes;       // the size of each write call
    std::vector<std::string> events;  // without the times
    size_t reads = 0;
    bool foreign_thread = false;      // a callback ran on another thread
};

struct DecodeSetup {
    uint32_t threads = 1;
    bool null_sink = false;
    size_t read_piece = SIZE_MAX;  // the most the read callback returns at once
    size_t fail_read_at = SIZE_MAX;    // the read that would pass this offset fails
    size_t fail_write_at = SIZE_MAX;   // the write that would pass this many bytes fails
    void (*before_thread_start)() = nullptr;
};

struct Harness {
    const std::vector<uint8_t>* in;
    size_t pos = 0;
    DecodeSetup setup;
    Decoded* d;
    std::thread::id owner = std::this_thread::get_id();

    void Note() {
        if (std::this_thread::get_id() != owner) d->foreign_thread = true;
    }

    static long long Read(void* ctx, void* buf, size_t n) {
        Harness& h = *static_cast<Harness*>(ctx);
        h.Note();
        h.d->reads++;
        size_t take = std::min({n, h.in->size() - h.pos, h.setup.read_piece});
        if (h.pos + take > h.setup.fail_read_at) {
            errno = EIO;
            return -1;
        }
        if (take != 0) std::memcpy(buf, h.in->data() + h.pos, take);
        h.pos += take;
        return static_cast<long long>(take);
    }

    static int Write(void* ctx, const void* buf, size_t n) {
        Harness& h = *static_cast<Harness*>(ctx);
        h.Note();
        if (h.d->out.size() + n > h.setup.fail_write_at) {
            errno = ENOSPC;
            return -1;
        }
        const uint8_t* p = static_cast<const uint8_t*>(buf);
        h.d->out.insert(h.d->out.end(), p, p + n);
        h.d->writes.push_back(n);
        return 0;
    }

    static void Event(void* ctx, const dova::StreamEvent& ev) {
        Harness& h = *static_cast<Harness*>(ctx);
        h.Note();
        if (ev.kind == dova::StreamEventKind::memory)
            h.d->events.push_back("memory " + std::to_string(ev.dictionary_kb) + " " +
                                  std::to_string(ev.frame_kb));
        else
            h.d->events.push_back("progress " + std::to_string(ev.bytes_in) + " " +
                                  std::to_string(ev.bytes_out) + (ev.first ? " first" : ""));
    }
};

Decoded decode(const std::vector<uint8_t>& stream, const DecodeSetup& setup) {
    init_tables();
    Decoded d;
    Harness h{&stream, 0, setup, &d};
    dova::DecodeParams p;
    p.threads = setup.threads;
    p.before_thread_start = setup.before_thread_start;
    dova::StreamSource source{&Harness::Read, &h};
    dova::StreamSink sink{&Harness::Write, &h};
    dova::StreamEvents events{&Harness::Event, &h};
    try {
        d.result = dova::decode_stream(p, source, setup.null_sink ? nullptr : &sink, events, d.end);
    } catch (const dova::FatalStop& stop) {
        d.threw = true;
        d.kind = stop.kind;
        d.text = stop.text;
    }
    return d;
}

// What the caller can see, the time and the thread count aside.
std::string describe(const Decoded& d) {
    std::string s = d.threw ? "stop(" + d.text + ")" : "no stop";
    s += " error " + std::to_string(int(d.result.error)) + " errno " +
         std::to_string(d.result.sys_errno);
    s += " in " + std::to_string(d.result.bytes_in) + " out " + std::to_string(d.result.bytes_out);
    s += " crc " + std::to_string(d.result.crc) + " frames " + std::to_string(d.result.frames);
    s += " header " + std::to_string(d.result.hist_bits) + "/" + std::to_string(d.result.frame_bits);
    s += " end " + std::to_string(int(d.end.end)) + " " + std::to_string(d.end.stored_size) + " " +
         std::to_string(d.end.stored_crc) + " " + std::to_string(d.end.bytes_after) + " " +
         std::to_string(d.end.header_follows) + " " + std::to_string(d.end.stream_size);
    s += " written " + std::to_string(d.out.size()) + " in " + std::to_string(d.writes.size()) +
         " writes, crc " + std::to_string(crc_bitwise(d.out));
    return s;
}

// Compares a decode with the one-thread decode of the same input.
void expect_same(const Decoded& got, const Decoded& want, const std::string& label) {
    EXPECT_EQ(describe(got), describe(want)) << label;
    EXPECT_EQ(got.writes, want.writes) << label;
    EXPECT_TRUE(got.out == want.out) << label << ": " << first_difference(got.out, want.out);
    EXPECT_EQ(got.events, want.events) << label;
    EXPECT_FALSE(got.foreign_thread) << label;
}

// Decodes with every thread count and compares each with one thread.
Decoded expect_same_for_every_thread_count(const std::vector<uint8_t>& stream,
                                           const std::string& label, DecodeSetup setup = {}) {
    setup.threads = 1;
    const Decoded one = decode(stream, setup);
    EXPECT_FALSE(one.foreign_thread) << label;
    EXPECT_EQ(one.result.threads, 1u) << label;
    for (uint32_t t : THREAD_COUNTS) {
        if (t == 1) continue;
        setup.threads = t;
        Decoded d = decode(stream, setup);
        expect_same(d, one, label + ", threads " + std::to_string(t));
        // A stream that fails in its header never gets as far as a thread.
        if (!d.threw && d.result.error == dova::DriverError::none) {
            EXPECT_EQ(d.result.threads, 2u) << label;
        }
    }
    return one;
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& input, uint32_t window_bits,
                              bool trailer = true) {
    std::vector<uint8_t> out(dova_compress_bound(input.size()));
    size_t size = 0;
    int rc = dova_compress_buffer(input.data(), input.size(), out.data(), out.size(), &size,
                                  window_bits, 1, trailer ? 0 : DOVA_FLAG_NOCHECK);
    EXPECT_EQ(rc, DOVA_OK);
    out.resize(size);
    return out;
}

struct Sample {
    std::string name;
    std::vector<uint8_t> plain;  // empty for hand-built streams
    std::vector<uint8_t> packed;
};

// Compressor streams: the edge sizes, several windows with rebases (a
// window of 2^15 over 400 KB rebases a dozen times), literal-heavy and
// match-heavy data, with and without the trailer.
const std::vector<Sample>& compressor_samples() {
    static const std::vector<Sample> samples = [] {
        struct Input {
            const char* name;
            std::vector<uint8_t> plain;
            uint32_t window_bits;
            bool trailer;
        };
        std::vector<Input> inputs = {
            {"empty", {}, 22, true},
            {"empty, no trailer", {}, 22, false},
            {"one byte", {0x41}, 22, true},
            {"one byte, no trailer", {0x41}, 22, false},
            {"mixed 400 KB, window 15", mixed_data(400000, 32767, 1), 15, true},
            {"mixed 400 KB, window 16, no trailer", mixed_data(400000, 65535, 2), 16, false},
            {"mixed 1 MB, window 17", mixed_data(1 << 20, 1 << 17, 3), 17, true},
            {"random 300 KB, window 16", random_bytes(300000, 4), 16, true},
            {"zeros 2 MB, window 15", zeros(2 << 20), 15, true},
            {"period 4096, 600 KB, window 15", periodic(600000, 4096, 5), 15, false},
        };
        std::vector<Sample> out;
        for (Input& in : inputs)
            out.push_back(Sample{in.name, in.plain, compress(in.plain, in.window_bits, in.trailer)});
        return out;
    }();
    return samples;
}

// Hand-built streams: small frames, one command per frame, uneven frames,
// and a long stream of long matches that crosses the 8 MB progress step.
const std::vector<Sample>& built_samples() {
    static const std::vector<Sample> samples = [] {
        std::vector<Sample> out;
        {
            StreamBuilder b(12, 12);
            b.Add(random_commands(120000, 4095, 7));
            out.push_back(Sample{"built, frames of 4 KB", {}, b.Finish()});
        }
        {
            std::vector<Command> cmds = random_commands(60000, 4095, 8);
            StreamBuilder b(13, 14);
            Rng rng(9);
            for (size_t i = 0; i < cmds.size(); i++) {
                b.Add(cmds[i]);
                if (i < 500 || rng.Below(40) == 0) b.EndFrame();
            }
            out.push_back(Sample{"built, one command per frame and uneven frames", {}, b.Finish()});
        }
        {
            StreamBuilder b(16, 17);
            b.Add(literals(std::string("abcdefgh")));
            for (int i = 0; i < 70000; i++) b.Add(rep(0, 264));
            out.push_back(Sample{"built, 18 MB of long matches", {}, b.Finish()});
        }
        return out;
    }();
    return samples;
}

TEST(decoder_threads, compressor_streams_decode_alike_for_every_thread_count) {
    for (const Sample& s : compressor_samples()) {
        Decoded one = expect_same_for_every_thread_count(s.packed, s.name);
        EXPECT_FALSE(one.threw) << s.name << ": " << one.text;
        EXPECT_TRUE(one.out == s.plain) << s.name;
        EXPECT_EQ(one.result.crc, crc_bitwise(s.plain)) << s.name;
        // `t`: nothing is written, the counts and checksum stay.
        DecodeSetup test_only;
        test_only.null_sink = true;
        expect_same_for_every_thread_count(s.packed, s.name + ", null sink", test_only);
    }
}

TEST(decoder_threads, built_streams_decode_alike_for_every_thread_count) {
    for (const Sample& s : built_samples()) {
        Decoded one = expect_same_for_every_thread_count(s.packed, s.name);
        EXPECT_FALSE(one.threw) << s.name << ": " << one.text;
        // Reads of a few bytes at a time give the same counts.
        DecodeSetup small_reads;
        small_reads.read_piece = 7;
        small_reads.threads = 2;
        expect_same(decode(s.packed, small_reads), one, s.name + ", reads of 7 bytes");
    }
    const Decoded long_run = decode(built_samples()[2].packed, DecodeSetup{});
    size_t progress = std::count_if(long_run.events.begin(), long_run.events.end(),
                                    [](const std::string& e) { return e.rfind("progress", 0) == 0; });
    EXPECT_GE(progress, 3u);
}

// A good stream of a few KB in several frames, from the compressor.
const std::vector<uint8_t>& small_good_stream() {
    static const std::vector<uint8_t> s = [] {
        std::vector<uint8_t> plain = mixed_data(60000, 32767, 11);
        return compress(plain, 15);
    }();
    return s;
}

// Sanitizer builds (ThreadSanitizer included) run the sweeps thinner.
constexpr bool slow_build() { return built_with_any_sanitizer(); }

struct MemoryReaderForTest {
    const uint8_t* data;
    size_t size;
    size_t pos;

    static long long Read(void* ctx, void* buf, size_t n) {
        MemoryReaderForTest& m = *static_cast<MemoryReaderForTest*>(ctx);
        size_t take = std::min(n, m.size - m.pos);
        if (take != 0) std::memcpy(buf, m.data + m.pos, take);
        m.pos += take;
        return static_cast<long long>(take);
    }
};

// Cut points: the first and last bytes, every byte around each frame
// start, and a prime stride in between (every cut would decode the stream
// a quadratic number of times).
std::vector<size_t> frame_starts(const std::vector<uint8_t>& stream) {
    std::vector<size_t> starts;
    size_t at = dova::STREAM_HEADER_SIZE;
    while (stream.size() - at >= 12 && load_be32(stream.data() + at) != 0) {
        starts.push_back(at);
        at += size_t(load_be32(stream.data() + at + 4)) + load_be32(stream.data() + at + 8);
    }
    starts.push_back(at);  // the terminator
    return starts;
}

std::vector<size_t> cut_points(const std::vector<uint8_t>& stream) {
    const std::vector<size_t> starts = frame_starts(stream);
    std::vector<size_t> cuts;
    const size_t stride = slow_build() ? 97 : 13;
    for (size_t len = 0; len < stream.size(); len++) {
        bool near_frame = false;
        for (size_t f : starts) near_frame |= len + 3 >= f && len <= f + 20;
        if (len < 40 || stream.size() - len < 40 || near_frame || len % stride == 0)
            cuts.push_back(len);
    }
    return cuts;
}

TEST(decoder_threads, truncations_fail_alike_for_every_thread_count) {
    for (const std::vector<uint8_t>* good : {&small_good_stream(), &built_samples()[0].packed}) {
        ASSERT_GE(frame_starts(*good).size(), 5u);
        size_t failures = 0;
        std::vector<size_t> cuts = cut_points(*good);
        for (size_t len : cuts) {
            std::vector<uint8_t> cut(good->begin(), good->begin() + static_cast<long>(len));
            Decoded one = decode(cut, DecodeSetup{});
            failures += one.threw;
            for (uint32_t t : {2u, 3u}) {
                DecodeSetup setup;
                setup.threads = t;
                expect_same(decode(cut, setup), one,
                            "cut at " + std::to_string(len) + ", threads " + std::to_string(t));
            }
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_GT(failures, cuts.size() / 2);
    }
}

TEST(decoder_threads, flipped_bits_and_bytes_fail_alike_for_every_thread_count) {
    const std::vector<uint8_t>& good = small_good_stream();
    const uint64_t seed = 1300;
    Rng rng(seed);
    const size_t cases = slow_build() ? 300 : 3000;
    size_t failures = 0;
    for (size_t i = 0; i < cases; i++) {
        std::vector<uint8_t> bad = good;
        size_t at = 4 + rng.Below(static_cast<uint32_t>(bad.size() - 4));
        if (i % 2 == 0)
            bad[at] ^= static_cast<uint8_t>(1u << rng.Below(8));
        else
            bad[at] = static_cast<uint8_t>(rng.Below(256));
        Decoded one = decode(bad, DecodeSetup{});
        failures += one.threw;
        DecodeSetup setup;
        setup.threads = 2;
        expect_same(decode(bad, setup), one,
                    "seed " + std::to_string(seed) + ", case " + std::to_string(i) + ", byte " +
                        std::to_string(at));
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(failures, cases / 2);
}

// Each guard of the command stage, after a lead of literals that leaves
// just below, at and above a write point staged: the same text after the
// same bytes (4096 of them when the failing command starts at the write
// point, as on one thread).
TEST(decoder_threads, each_guard_fails_alike_for_every_thread_count) {
    struct Case {
        const char* name;
        void (*tail)(StreamBuilder& b);
        const char* text;
    };
    const Case cases[] = {
        {"distance past the window", [](StreamBuilder& b) { b.Add(match(4096, 10)); },
         "dict.hist_pos >= dv"},
        {"match of 265 bytes", [](StreamBuilder& b) { b.Add(match(1000, 265)); }, "len <= 264"},
        {"command 3",
         [](StreamBuilder& b) {
             b.Symbol(b.model().cmd, 3);
             b.Add(lit('x'));
         },
         "cmd != 3"},
    };
    for (const Case& c : cases) {
        for (size_t lead : {size_t(4095), size_t(4096), size_t(4097), size_t(12000)}) {
            StreamBuilder b(12, 14);
            b.Add(literals(text_like(lead, 30)));
            c.tail(b);
            std::string label = std::string(c.name) + " after " + std::to_string(lead);
            Decoded one = expect_same_for_every_thread_count(b.Finish(), label);
            EXPECT_TRUE(one.threw) << label;
            EXPECT_EQ(one.text, c.text) << label;
            EXPECT_EQ(one.out.size(), lead / 4096 * 4096) << label;
        }
    }
    // A frame that decodes to more than a block: by one literal at its end,
    // or caught at a write point by literals only.
    for (uint32_t extra : {0u, 1u, 4096u}) {
        StreamBuilder b(12, 16);
        std::vector<uint8_t> text = text_like(dova::container_block_limit(16) + extra, 32);
        for (uint8_t ch : text) dova::model_encode_literal(b.frame(), b.model(), ch);
        b.EndFrame();
        std::string label = "literal frame + " + std::to_string(extra);
        Decoded one = expect_same_for_every_thread_count(b.Finish(), label);
        EXPECT_EQ(one.threw, extra != 0) << label;
    }
}

TEST(decoder_threads, read_failures_part_way_report_alike_and_end_the_thread) {
    const std::vector<uint8_t>& stream = compressor_samples()[6].packed;  // 1 MB, window 17
    for (size_t at : {size_t(0), size_t(3), size_t(4), size_t(100), size_t(70000),
                      stream.size() / 2, stream.size() - 30, stream.size() - 1}) {
        DecodeSetup setup;
        setup.fail_read_at = at;
        Decoded one = expect_same_for_every_thread_count(stream, "read fails at " + std::to_string(at),
                                                         setup);
        EXPECT_EQ(one.result.error, dova::DriverError::read_failed) << at;
        EXPECT_EQ(one.result.sys_errno, EIO) << at;
    }
}

TEST(decoder_threads, write_failures_part_way_report_alike_and_end_the_thread) {
    const std::vector<uint8_t>& stream = compressor_samples()[6].packed;
    for (size_t at : {size_t(0), size_t(4095), size_t(4096), size_t(200000), size_t(1000000)}) {
        DecodeSetup setup;
        setup.fail_write_at = at;
        Decoded one = expect_same_for_every_thread_count(stream, "write fails at " + std::to_string(at),
                                                         setup);
        EXPECT_EQ(one.result.error, dova::DriverError::write_failed) << at;
        EXPECT_EQ(one.result.sys_errno, ENOSPC) << at;
        EXPECT_LE(one.out.size(), at);
    }
}

// A stream cut inside a frame, its writes failing in the frames just before
// the cut: the failed write is reported, not the cut, for every thread
// count (with two, those frames are still on the command thread when the
// cut is met).
TEST(decoder_threads, a_write_failure_before_a_cut_frame_is_the_error_reported) {
    const std::vector<uint8_t>& good = compressor_samples()[6].packed;  // 1 MB, window 17
    const std::vector<size_t> starts = frame_starts(good);
    ASSERT_GE(starts.size(), 6u);
    const size_t cut_at = starts[starts.size() - 2] + 20;
    const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(cut_at));
    const Decoded whole = decode(cut, DecodeSetup{});
    ASSERT_TRUE(whole.threw);
    const size_t written = whole.out.size();
    for (size_t back : {size_t(1), size_t(5000), size_t(150000), size_t(400000)}) {
        ASSERT_GT(written, back);
        DecodeSetup setup;
        setup.fail_write_at = written - back;
        Decoded one = expect_same_for_every_thread_count(
            cut, "write fails " + std::to_string(back) + " bytes before the cut's output", setup);
        EXPECT_FALSE(one.threw) << back << ": " << one.text;
        EXPECT_EQ(one.result.error, dova::DriverError::write_failed) << back;
    }
}

int g_start_calls = 0;
void refuse_thread_start() {
    g_start_calls++;
    throw std::system_error(EAGAIN, std::generic_category(), "no thread");
}

TEST(decoder_threads, a_thread_that_cannot_start_leaves_one_thread_and_the_same_result) {
    for (const Sample& s : {compressor_samples()[5], built_samples()[0]}) {
        const Decoded one = decode(s.packed, DecodeSetup{});
        g_start_calls = 0;
        DecodeSetup refused;
        refused.threads = 2;
        refused.before_thread_start = &refuse_thread_start;
        Decoded d = decode(s.packed, refused);
        EXPECT_EQ(g_start_calls, 1) << s.name;
        EXPECT_EQ(d.result.threads, 1u) << s.name;
        expect_same(d, one, s.name + ", thread refused");
        // One thread never tries to start one.
        refused.threads = 1;
        decode(s.packed, refused);
        EXPECT_EQ(g_start_calls, 1) << s.name;
    }
}

// The public calls with threads 1 and 2: the same code, message and data,
// for intact, damaged and truncated streams.
TEST(decoder_threads, library_calls_agree_for_one_and_two_threads) {
    const std::vector<uint8_t>& good = small_good_stream();
    std::vector<std::vector<uint8_t>> inputs = {good};
    Rng rng(77);
    for (int i = 0; i < 40; i++) {
        std::vector<uint8_t> bad = good;
        bad[4 + rng.Below(static_cast<uint32_t>(bad.size() - 4))] ^= 0x10;
        inputs.push_back(bad);
        inputs.push_back(std::vector<uint8_t>(good.begin(), good.begin() + 4 + rng.Below(4000)));
    }
    for (size_t i = 0; i < inputs.size(); i++) {
        const std::vector<uint8_t>& in = inputs[i];
        struct Run {
            int rc;
            std::string message;
            std::vector<uint8_t> out;
            size_t size;
            int damage;
        };
        auto run = [&](unsigned threads) {
            Run r;
            r.out.assign(200000, 0);
            r.size = 0;
            r.rc = dova_decompress_buffer(in.data(), in.size(), r.out.data(), r.out.size(), &r.size,
                                          threads);
            r.out.resize(std::min(r.size, r.out.size()));
            MemoryReaderForTest reader{in.data(), in.size(), 0};
            dova_params p{};
            p.struct_size = sizeof p;
            p.threads = threads;
            dova_result res{};
            res.struct_size = sizeof res;
            int rc2 = dova_decompress(&p, &MemoryReaderForTest::Read, &reader, nullptr, nullptr, &res);
            EXPECT_EQ(rc2, r.rc) << "input " << i;
            r.message = res.message;
            r.damage = res.damage;
            return r;
        };
        Run one = run(1);
        Run two = run(2);
        EXPECT_EQ(two.rc, one.rc) << "input " << i;
        EXPECT_EQ(two.message, one.message) << "input " << i;
        EXPECT_EQ(two.damage, one.damage) << "input " << i;
        EXPECT_EQ(two.size, one.size) << "input " << i;
        EXPECT_TRUE(two.out == one.out) << "input " << i;
        if (i == 0) {
            EXPECT_EQ(one.rc, DOVA_OK);
        }
    }
}

// The program: -threads:2 prints what -threads:1 prints (its own thread
// line aside) and ends with the same status, for `t` and `d`, on intact,
// cut and flipped files.
TEST(decoder_threads, the_program_prints_the_same_for_one_and_two_threads) {
    TempDir dir;
    const std::vector<uint8_t>& good = compressor_samples()[6].packed;
    std::vector<std::vector<uint8_t>> files = {good};
    Rng rng(91);
    for (int i = 0; i < 12; i++) {
        std::vector<uint8_t> bad = good;
        bad[4 + rng.Below(static_cast<uint32_t>(bad.size() - 4))] ^= static_cast<uint8_t>(1u << rng.Below(8));
        files.push_back(bad);
        files.push_back(std::vector<uint8_t>(good.begin(), good.begin() + 4 + rng.Below(static_cast<uint32_t>(good.size() - 4))));
    }
    std::vector<std::vector<std::string>> runs;
    for (size_t i = 0; i < files.size(); i++) {
        std::string in = dir / ("in" + std::to_string(i));
        write_file(in, files[i]);
        for (const char* threads : {"-threads:1", "-threads:2"}) {
            runs.push_back({threads, "t", in});
            runs.push_back({threads, "d", in, dir / ("out" + std::to_string(i) + threads)});
        }
    }
    std::vector<RunResult> results = run_dova_parallel(runs, 4, 60);
    auto console = [](const RunResult& r) {
        std::string out = mask_seconds(r.out);
        size_t at = out.find("Threads: ");
        if (at != std::string::npos) out.erase(at, out.find('\n', at) + 1 - at);
        return out;
    };
    for (size_t i = 0; i < files.size(); i++) {
        for (size_t k = 0; k < 2; k++) {
            const RunResult& one = results[i * 4 + k];
            const RunResult& two = results[i * 4 + 2 + k];
            EXPECT_FALSE(two.signaled) << "file " << i;
            EXPECT_EQ(two.status, one.status) << "file " << i << " " << runs[i * 4 + k][1];
            EXPECT_EQ(console(two), console(one)) << "file " << i << " " << runs[i * 4 + k][1];
        }
        std::string out1 = dir / ("out" + std::to_string(i) + "-threads:1");
        std::string out2 = dir / ("out" + std::to_string(i) + "-threads:2");
        EXPECT_EQ(file_exists(out2), file_exists(out1)) << "file " << i;
        if (file_exists(out1) && file_exists(out2)) {
            EXPECT_TRUE(read_file(out2) == read_file(out1)) << "file " << i;
        }
    }
    EXPECT_EQ(results[0].status, 0);
}

}  // namespace
}  // namespace dova_test
