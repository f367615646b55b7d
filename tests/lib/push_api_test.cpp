// The push-style calls (dova_cstream_*, dova_dstream_*): the same bytes and
// results as the pull-style calls however input and room are cut, the end
// of a stream and what lies after it, sticky errors and the limits.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dova.h"
#include "lib/lib_util.h"

namespace {

using dova_test::compress_buf;
using dova_test::fresh_params;
using Bytes = std::vector<uint8_t>;

Bytes sample(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    static const char* words[] = {"alpha ", "beta ", "gamma\n", "delta ", "3.14159 "};
    size_t i = 0;
    while (i < n) {
        if (rng() % 7 == 0) {
            b[i++] = static_cast<uint8_t>(rng());
            continue;
        }
        const char* w = words[rng() % 5];
        for (size_t k = 0; w[k] != 0 && i < n; k++) b[i++] = static_cast<uint8_t>(w[k]);
    }
    return b;
}

// How a test cuts its input and its output room: a fixed size, or random
// sizes from 1 to `size` when `random` is set.
struct Cut {
    size_t size;
    bool random;
};

struct Cutter {
    Cut cut;
    std::mt19937 rng{7};
    size_t Next() { return cut.random ? 1 + rng() % cut.size : cut.size; }
};

const Cut CUTS[] = {{1, false}, {7, false}, {4096, false}, {3000, true}, {size_t(1) << 24, false}};
const Cut WHOLE = {size_t(1) << 24, false};

// Every cut of the input with all the room, every cut of the room with all
// the input, and random cuts of both.
struct CutPair {
    Cut in;
    Cut out;
};
std::vector<CutPair> cut_pairs() {
    std::vector<CutPair> pairs;
    for (const Cut& c : CUTS) {
        pairs.push_back({c, WHOLE});
        if (c.size != WHOLE.size) pairs.push_back({WHOLE, c});
    }
    pairs.push_back({{3000, true}, {5000, true}});
    pairs.push_back({{7, false}, {4096, false}});
    return pairs;
}

struct PushRun {
    int code = 0;
    Bytes out;
    dova_result r = dova_test::fresh_result();
    size_t unused = 0;  // bytes of the input the calls left unused at the end
};

// The pull call over `in` with these params: its code, output and result.
int pull_decompress(const dova_params& p, const Bytes& in, Bytes& out, dova_result& r) {
    dova_test::VecSource src(in);
    dova_test::VecSink sink;
    r = dova_test::fresh_result();
    const int code = dova_decompress(&p, &dova_test::VecSource::Read, &src,
                                     &dova_test::VecSink::Write, &sink, &r);
    out = sink.bytes;
    return code;
}

// Feeds `in` to a cstream (compress) or dstream in pieces of in_cut, offering
// room in pieces of out_cut, until an error or DOVA_STREAM_END.
PushRun push(bool compress, const dova_params& p, const Bytes& in, Cut in_cut, Cut out_cut) {
    PushRun run;
    dova_cstream* cs = compress ? dova_cstream_new(&p) : nullptr;
    dova_dstream* ds = compress ? nullptr : dova_dstream_new(&p);
    EXPECT_TRUE(cs != nullptr || ds != nullptr);
    Cutter ic{in_cut};
    Cutter oc{out_cut};
    size_t pos = 0;
    size_t given = 0;  // bytes of `in` made available so far
    Bytes room;
    for (int guard = 0; guard < 100000000; guard++) {
        if (given == pos) given = std::min(in.size(), pos + ic.Next());
        room.resize(oc.Next());
        size_t src_size = given - pos;
        size_t dst_size = room.size();
        int finish = given == in.size() ? 1 : 0;
        const uint8_t* src = in.data() + pos;
        run.code = compress ? dova_cstream_run(cs, src, &src_size, room.data(), &dst_size, finish)
                            : dova_dstream_run(ds, src, &src_size, room.data(), &dst_size, finish);
        EXPECT_LE(src_size, given - pos);
        EXPECT_LE(dst_size, room.size());
        pos += src_size;
        run.out.insert(run.out.end(), room.begin(), room.begin() + dst_size);
        if (run.code != DOVA_OK) break;
        // OK means all of src was used or the room is full.
        EXPECT_TRUE(pos == given || dst_size == room.size());
    }
    run.unused = in.size() - pos;
    if (cs != nullptr) dova_cstream_result(cs, &run.r);
    if (ds != nullptr) dova_dstream_result(ds, &run.r);
    dova_cstream_free(cs);
    dova_dstream_free(ds);
    return run;
}

Bytes pull_compress(const dova_params& p, const Bytes& in, dova_result* r = nullptr) {
    dova_test::VecSource src(in);
    dova_test::VecSink sink;
    int code = dova_compress(&p, &dova_test::VecSource::Read, &src, &dova_test::VecSink::Write,
                             &sink, r);
    EXPECT_EQ(code, DOVA_OK);
    return sink.bytes;
}

TEST(library_push, compressed_bytes_equal_the_pull_call_under_every_cut) {
    const Bytes data = sample(200000, 1);
    struct Case {
        unsigned window_bits;
        unsigned threads;
        unsigned flags;
        bool with_hint;
    };
    const Case cases[] = {{0, 1, 0, true},
                          {0, 1, 0, false},
                          {15, 1, 0, false},
                          {16, 1, DOVA_FLAG_NOCHECK, true},
                          {15, 2, DOVA_FLAG_EXACT, false}};
    for (const Case& c : cases) {
        dova_params p = fresh_params(c.window_bits, c.threads, c.flags,
                                     c.with_hint ? static_cast<long long>(data.size()) : -1);
        // A known length chooses the window; without one, the read-ahead
        // makes the same choice, so both equal the call given the length.
        dova_params known = p;
        known.size_hint = static_cast<long long>(data.size());
        known.flags &= ~unsigned(DOVA_FLAG_EXACT);  // one segment either way here
        const Bytes expect = pull_compress(known, data);
        dova_params as_given = p;
        as_given.flags = known.flags;
        ASSERT_EQ(pull_compress(as_given, data), expect);  // the pull call's read-ahead
        for (const CutPair& cut : cut_pairs()) {
            PushRun run = push(true, p, data, cut.in, cut.out);
            ASSERT_EQ(run.code, DOVA_STREAM_END);
            ASSERT_EQ(run.out, expect) << c.window_bits << " " << cut.in.size << " "
                                       << cut.out.size;
            EXPECT_EQ(run.r.bytes_in, data.size());
            EXPECT_EQ(run.r.bytes_out, expect.size());
            EXPECT_EQ(run.r.crc32, dova_crc32(0, data.data(), data.size()));
            EXPECT_EQ(run.r.threads, c.threads);
        }
    }
}

// An input of a bit more than two segments (a segment is about 1 MiB at a
// 2^15 window): without DOVA_FLAG_EXACT the pull call parses it in
// segments, and the cstream must take the same path, with or without the
// length, whatever the thread count and however input and room are cut.
TEST(library_push, segmented_input_gives_the_pull_call_bytes_under_every_cut) {
    // Copies of a short sample with a byte changed now and then: long
    // matches keep the parse quick, the changes keep every frame busy.
    const Bytes piece = sample(20000, 5);
    Bytes data;
    std::mt19937 rng(9);
    while (data.size() < 2300000) data.insert(data.end(), piece.begin(), piece.end());
    for (size_t i = rng() % 1000; i < data.size(); i += 1 + rng() % 2000)
        data[i] = static_cast<uint8_t>(rng());
    struct Case {
        unsigned threads;
        bool with_hint;
        CutPair cut;
    };
    const Case cases[] = {{1, false, {{1, false}, WHOLE}},
                          {1, true, {{7, false}, {1, false}}},
                          {1, false, {{3000, true}, {5000, true}}},
                          {3, true, {{1, false}, WHOLE}},
                          {3, false, {{4096, false}, {7, false}}},
                          {3, false, {{3000, true}, WHOLE}}};
    Bytes expect[2][2];  // by threads 1/3 and hint
    for (const Case& c : cases) {
        const dova_params p =
            fresh_params(15, c.threads, 0, c.with_hint ? static_cast<long long>(data.size()) : -1);
        Bytes& want = expect[c.threads == 3][c.with_hint];
        if (want.empty()) want = pull_compress(p, data);
        PushRun run = push(true, p, data, c.cut.in, c.cut.out);
        ASSERT_EQ(run.code, DOVA_STREAM_END);
        ASSERT_EQ(run.out, want) << c.threads << " " << c.with_hint << " " << c.cut.in.size
                                 << " " << c.cut.out.size;
        EXPECT_EQ(run.r.bytes_in, data.size());
        EXPECT_EQ(run.r.bytes_out, want.size());
        EXPECT_EQ(run.r.crc32, dova_crc32(0, data.data(), data.size()));
        EXPECT_EQ(run.r.hist_bits, 15u);
        EXPECT_EQ(run.r.threads, c.threads);
    }
    // The exact flag keeps the one-segment stream, which differs here, so
    // the cases above did take the segmented path.
    const dova_params exact = fresh_params(15, 1, DOVA_FLAG_EXACT, -1);
    const Bytes exact_bytes = pull_compress(exact, data);
    EXPECT_NE(exact_bytes, expect[0][0]);
    PushRun run = push(true, exact, data, {4096, false}, WHOLE);
    ASSERT_EQ(run.code, DOVA_STREAM_END);
    EXPECT_EQ(run.out, exact_bytes);
    // And the segmented stream decodes back through a dstream.
    PushRun back = push(false, fresh_params(), expect[1][0], {7, false}, WHOLE);
    ASSERT_EQ(back.code, DOVA_STREAM_END);
    EXPECT_EQ(back.out, data);
}

// What a call reports through dova_event, all but the times.
struct EventLog {
    std::vector<std::vector<unsigned long long>> events;

    static void Note(void* ctx, const dova_event* ev) {
        static_cast<EventLog*>(ctx)->events.push_back(
            {static_cast<unsigned long long>(ev->kind), ev->model_kb, ev->parser_kb,
             ev->dictionary_kb, ev->frame_kb, ev->search_kb, ev->hist_bits, ev->frame_bits,
             ev->threads, ev->workers, ev->worker_kb, ev->bytes_in, ev->bytes_out});
    }
};

// The memory report, the progress reports and the end: the same events
// from a cstream as from the pull call, on each path, so that a program
// built on either shows the same lines.
TEST(library_push, events_equal_the_pull_call) {
    // Mostly bytes that do not compress, so that a short input gives
    // several progress reports; a bit more than a segment at 2^15.
    Bytes data = sample(1200000, 3);
    std::mt19937 rng(4);
    for (size_t i = 0; i < data.size(); i += 1 + rng() % 3) data[i] = static_cast<uint8_t>(rng());
    const long long hint = static_cast<long long>(data.size());
    const dova_params cases[] = {fresh_params(0, 1, 0, hint), fresh_params(0, 2, 0, hint),
                                 fresh_params(0, 2, DOVA_FLAG_EXACT, -1),
                                 fresh_params(15, 3, 0, hint),  // in segments
                                 fresh_params(15, 1, 0, -1)};
    for (dova_params p : cases) {
        EventLog pulled;
        p.event = &EventLog::Note;
        p.event_ctx = &pulled;
        const Bytes expect = pull_compress(p, data);
        EventLog pushed;
        p.event_ctx = &pushed;
        PushRun run = push(true, p, data, {3000, true}, {5000, true});
        ASSERT_EQ(run.code, DOVA_STREAM_END);
        ASSERT_EQ(run.out, expect);
        ASSERT_GE(pulled.events.size(), 4u) << p.threads;  // memory, progress, end
        EXPECT_EQ(pulled.events[0][8], p.threads);
        EXPECT_EQ(pushed.events, pulled.events) << p.window_bits << " " << p.threads;
    }
}

TEST(library_push, one_byte_at_a_time_both_ways_and_tiny_inputs) {
    for (size_t n : {size_t(0), size_t(1), size_t(5000), size_t(70000)}) {
        const Bytes data = sample(n, 2);
        dova_params p = fresh_params();
        dova_params known = p;
        known.size_hint = static_cast<long long>(n);
        const Bytes expect = pull_compress(known, data);
        PushRun c = push(true, p, data, {1, false}, {1, false});
        ASSERT_EQ(c.code, DOVA_STREAM_END);
        EXPECT_EQ(c.out, expect);
        PushRun d = push(false, p, expect, {1, false}, {1, false});
        ASSERT_EQ(d.code, DOVA_STREAM_END);
        EXPECT_EQ(d.out, data);
        EXPECT_EQ(d.unused, 0u);
        EXPECT_EQ(d.r.trailer, DOVA_TRAILER_VERIFIED);
    }
}

TEST(library_push, decoded_data_and_result_equal_the_pull_call_under_every_cut) {
    const Bytes data = sample(400000, 3);
    for (unsigned flags : {0u, unsigned(DOVA_FLAG_NOCHECK)}) {
        int code;
        const Bytes stream = compress_buf(data, 16, 1, flags, code);
        ASSERT_EQ(code, DOVA_OK);
        for (unsigned threads : {1u, 2u}) {
            Bytes pulled;
            dova_result pr = dova_test::fresh_result();
            ASSERT_EQ(dova_test::decompress_vec(stream, pulled, pr, threads), DOVA_OK);
            for (const CutPair& cut : cut_pairs()) {
                PushRun run = push(false, fresh_params(0, threads), stream, cut.in, cut.out);
                ASSERT_EQ(run.code, DOVA_STREAM_END) << cut.in.size << " " << cut.out.size;
                ASSERT_EQ(run.out, data);
                EXPECT_EQ(run.unused, 0u);
                EXPECT_EQ(run.r.bytes_out, pr.bytes_out);
                EXPECT_EQ(run.r.crc32, pr.crc32);
                EXPECT_EQ(run.r.hist_bits, pr.hist_bits);
                EXPECT_EQ(run.r.frame_bits, pr.frame_bits);
                EXPECT_EQ(run.r.frames, pr.frames);
                EXPECT_EQ(run.r.trailer, pr.trailer);
                EXPECT_EQ(run.r.stream_size, stream.size());
                EXPECT_EQ(run.r.threads, pr.threads);
            }
        }
    }
}

TEST(library_push, end_of_stream_and_the_bytes_after_it) {
    const Bytes a = sample(50000, 4);
    const Bytes b = sample(30000, 5);
    int code;
    const Bytes sa = compress_buf(a, 0, 1, 0, code);
    const Bytes sb = compress_buf(b, 0, 1, 0, code);
    const Bytes plain = compress_buf(a, 0, 1, DOVA_FLAG_NOCHECK, code);
    const Bytes junk = {'x', 'y', 'z', '\n', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                        16, 17, 18, 19, 20, 21, 22, 23};
    auto cat = [](std::initializer_list<const Bytes*> parts) {
        Bytes all;
        for (const Bytes* p : parts) all.insert(all.end(), p->begin(), p->end());
        return all;
    };
    const Bytes ab = cat({&a, &b});
    struct Case {
        const char* name;
        Bytes input;
        unsigned flags;
        const Bytes* expect;
        size_t unused;
    };
    const Case cases[] = {
        {"one stream stops at its trailer", cat({&sa, &sb}), 0, &a, sb.size()},
        {"joined streams go on", cat({&sa, &sb}), DOVA_FLAG_JOINED, &ab, 0},
        {"joined, then bytes that are no header", cat({&sa, &sb, &junk}), DOVA_FLAG_JOINED, &ab,
         junk.size()},
        {"plain stream, then other bytes", cat({&plain, &junk}), 0, &a, junk.size()},
        {"plain stream alone", plain, DOVA_FLAG_JOINED, &a, 0},
    };
    for (const Case& c : cases) {
        dova_params p = fresh_params(0, 1, c.flags);
        Bytes pulled;
        dova_result pr;
        ASSERT_EQ(pull_decompress(p, c.input, pulled, pr), DOVA_OK) << c.name;
        ASSERT_EQ(pulled, *c.expect) << c.name;
        for (const Cut& cut : {Cut{1, false}, Cut{4096, false}, Cut{size_t(1) << 24, false}}) {
            PushRun run = push(false, p, c.input, cut, {65536, false});
            ASSERT_EQ(run.code, DOVA_STREAM_END) << c.name;
            EXPECT_EQ(run.out, *c.expect) << c.name;
            // The pull call's counts and verdict over all the streams.
            EXPECT_EQ(run.r.crc32, pr.crc32) << c.name;
            EXPECT_EQ(run.r.bytes_out, pr.bytes_out) << c.name;
            EXPECT_EQ(run.r.frames, pr.frames) << c.name;
            EXPECT_EQ(run.r.trailer, pr.trailer) << c.name;
            // Bytes given in an earlier call are used; what is after the end
            // in the last call stays in src. stream_size is the streams'
            // bytes, and, as the pull call's, the bytes after them where
            // their count is known.
            const bool after_known = run.r.bytes_after != ULLONG_MAX;
            const unsigned long long after = after_known ? run.r.bytes_after : 0;
            EXPECT_EQ(c.input.size() - (run.r.stream_size - after), c.unused) << c.name;
            if (after_known) {
                EXPECT_EQ(run.r.bytes_after, pr.bytes_after) << c.name;
                EXPECT_EQ(run.r.stream_size, pr.stream_size) << c.name;
            }
            if (cut.size > c.input.size()) {
                EXPECT_EQ(run.unused, c.unused) << c.name;
            }
        }
    }
}

// bytes_after is the pull call's wherever the calls showed the input's end
// (finish with the bytes after the stream in src); where they did not, it
// is unknown, never a wrong count.
TEST(library_push, bytes_after_the_end_agree_with_the_pull_call) {
    const Bytes a = sample(40000, 8);
    int code;
    const Bytes checked = compress_buf(a, 0, 1, 0, code);
    const Bytes plain = compress_buf(a, 0, 1, DOVA_FLAG_NOCHECK, code);
    const Bytes junk(27, 'j');
    const Bytes two = {1, 2};
    auto cat = [](const Bytes& x, const Bytes& y) {
        Bytes all = x;
        all.insert(all.end(), y.begin(), y.end());
        return all;
    };
    const unsigned long long unknown = ULLONG_MAX;
    struct Case {
        const char* name;
        Bytes input;
        unsigned flags;
        unsigned long long pull_after;
        unsigned long long byte_by_byte_after;  // finish comes with the last byte only
    };
    const Case cases[] = {
        {"plain stream, then other bytes", cat(plain, junk), 0, junk.size(), unknown},
        {"plain stream, then 5 bytes", cat(plain, Bytes(5, 'x')), 0, 5, 5},
        {"plain stream alone", plain, 0, 0, 0},
        {"checked stream: nothing after it looked at", cat(checked, junk), 0, unknown, unknown},
        {"joined: 2 bytes end the input", cat(checked, two), DOVA_FLAG_JOINED, 2, 2},
        {"joined: bytes that are no header", cat(checked, junk), DOVA_FLAG_JOINED, unknown,
         unknown},
        {"joined: nothing after", checked, DOVA_FLAG_JOINED, 0, 0},
    };
    for (const Case& c : cases) {
        dova_params p = fresh_params(0, 1, c.flags);
        Bytes pulled;
        dova_result pr;
        ASSERT_EQ(pull_decompress(p, c.input, pulled, pr), DOVA_OK) << c.name;
        ASSERT_EQ(pr.bytes_after, c.pull_after) << c.name;
        PushRun whole = push(false, p, c.input, WHOLE, WHOLE);
        ASSERT_EQ(whole.code, DOVA_STREAM_END) << c.name;
        EXPECT_EQ(whole.r.bytes_after, pr.bytes_after) << c.name;
        PushRun bytes = push(false, p, c.input, {1, false}, WHOLE);
        ASSERT_EQ(bytes.code, DOVA_STREAM_END) << c.name;
        EXPECT_EQ(bytes.r.bytes_after, c.byte_by_byte_after) << c.name;
    }
}

TEST(library_push, a_verified_trailer_ends_the_stream_without_more_input) {
    const Bytes data = sample(20000, 6);
    int code;
    const Bytes stream = compress_buf(data, 0, 1, 0, code);
    dova_dstream* s = dova_dstream_new(nullptr);
    Bytes out(data.size() + 100);
    size_t src_size = stream.size();
    size_t dst_size = out.size();
    // finish = 0: the trailer alone tells the end.
    EXPECT_EQ(dova_dstream_run(s, stream.data(), &src_size, out.data(), &dst_size, 0),
              DOVA_STREAM_END);
    EXPECT_EQ(src_size, stream.size());
    EXPECT_EQ(dst_size, data.size());
    // Then it says so again, using nothing.
    src_size = stream.size();
    dst_size = out.size();
    EXPECT_EQ(dova_dstream_run(s, stream.data(), &src_size, out.data(), &dst_size, 1),
              DOVA_STREAM_END);
    EXPECT_EQ(src_size, 0u);
    EXPECT_EQ(dst_size, 0u);
    dova_dstream_free(s);
    EXPECT_STRNE(dova_error_string(DOVA_STREAM_END), dova_error_string(12345));
}

TEST(library_push, errors_are_sticky_and_match_the_pull_call) {
    const Bytes data = sample(200000, 8);
    int code;
    const Bytes good = compress_buf(data, 16, 1, 0, code);
    Bytes flipped = good;
    flipped[flipped.size() / 2] ^= 0x20;
    Bytes short_one(good.begin(), good.end() - 30);
    Bytes bad_trailer = good;
    bad_trailer[bad_trailer.size() - 3] ^= 1;
    const Bytes not_dova = {'h', 'e', 'l', 'l', 'o'};
    const Bytes* inputs[] = {&flipped, &short_one, &bad_trailer, &not_dova};
    for (const Bytes* in : inputs) {
        Bytes pulled;
        dova_result pr = dova_test::fresh_result();
        const int pull_code = dova_test::decompress_vec(*in, pulled, pr);
        ASSERT_LT(pull_code, 0);
        for (const Cut& cut : {Cut{1, false}, Cut{777, true}, Cut{size_t(1) << 24, false}}) {
            PushRun run = push(false, fresh_params(0, cut.random ? 2 : 1), *in, cut, {5000, false});
            EXPECT_EQ(run.code, pull_code);
            EXPECT_EQ(run.r.damage, pr.damage);
            EXPECT_STREQ(run.r.message, pr.message);
            // What reached the caller before the failure is the pull
            // call's output, however little room each call gave.
            EXPECT_EQ(run.out, pulled) << cut.size;
        }
        for (size_t room : {size_t(1), size_t(1000)}) {
            PushRun run = push(false, fresh_params(0, 2), *in, {4096, false}, {room, false});
            EXPECT_EQ(run.code, pull_code) << room;
            EXPECT_EQ(run.out, pulled) << room;
        }
        // With room for it, everything decoded before a failed check is
        // handed out by the failing call.
        for (unsigned threads : {1u, 2u}) {
            if (pr.damage != DOVA_DAMAGE_CHECK) break;
            PushRun run = push(false, fresh_params(0, threads), *in, {4096, false}, WHOLE);
            EXPECT_EQ(run.out, pulled) << threads;
        }
    }
    // Joined streams whose second trailer disagrees: both report that
    // stream's own count and CRC and its verdict, not the first's.
    {
        // The second stream carries another input's trailer of the same
        // length: sound in itself, wrong for its data.
        const Bytes other = compress_buf(sample(data.size(), 9), 16, 1, 0, code);
        Bytes joined = good;
        joined.insert(joined.end(), good.begin(), good.end() - 20);
        joined.insert(joined.end(), other.end() - 20, other.end());
        dova_params p = fresh_params(0, 1, DOVA_FLAG_JOINED);
        Bytes pulled;
        dova_result pr;
        const int pull_code = pull_decompress(p, joined, pulled, pr);
        ASSERT_EQ(pull_code, DOVA_E_DAMAGED);
        ASSERT_EQ(pr.damage, DOVA_DAMAGE_MISMATCH);
        EXPECT_EQ(pr.bytes_out, data.size());
        EXPECT_EQ(pr.trailer, DOVA_TRAILER_NONE);
        PushRun run = push(false, p, joined, {4096, false}, {5000, false});
        EXPECT_EQ(run.code, pull_code);
        EXPECT_EQ(run.r.damage, pr.damage);
        EXPECT_EQ(run.r.bytes_out, pr.bytes_out);
        EXPECT_EQ(run.r.crc32, pr.crc32);
        EXPECT_EQ(run.r.trailer, pr.trailer);
        EXPECT_EQ(run.out, pulled);
    }
    // Sticky: the same code again, nothing used or written.
    dova_dstream* s = dova_dstream_new(nullptr);
    Bytes out(100);
    size_t src_size = not_dova.size();
    size_t dst_size = out.size();
    EXPECT_EQ(dova_dstream_run(s, not_dova.data(), &src_size, out.data(), &dst_size, 1),
              DOVA_E_NOT_DOVA);
    src_size = good.size();
    dst_size = out.size();
    EXPECT_EQ(dova_dstream_run(s, good.data(), &src_size, out.data(), &dst_size, 1),
              DOVA_E_NOT_DOVA);
    EXPECT_EQ(src_size, 0u);
    EXPECT_EQ(dst_size, 0u);
    dova_dstream_free(s);
}

TEST(library_push, bad_arguments_and_finish_taken_back) {
    dova_params bad = fresh_params(14);
    EXPECT_EQ(dova_cstream_new(&bad), nullptr);
    bad = fresh_params(0, 65);
    EXPECT_EQ(dova_dstream_new(&bad), nullptr);
    bad = fresh_params(0, 1, DOVA_FLAG_JOINED);
    EXPECT_EQ(dova_cstream_new(&bad), nullptr);

    const Bytes data = sample(10000, 9);
    dova_cstream* c = dova_cstream_new(nullptr);
    Bytes out(10);
    size_t src_size = data.size();
    size_t dst_size = out.size();
    // The room fills first: finish = 1 is given and the stream goes on.
    EXPECT_EQ(dova_cstream_run(c, data.data(), &src_size, out.data(), &dst_size, 1), DOVA_OK);
    src_size = 10;
    dst_size = out.size();
    EXPECT_EQ(dova_cstream_run(c, data.data(), &src_size, out.data(), &dst_size, 0),
              DOVA_E_ARGUMENT);
    EXPECT_EQ(src_size, 0u);
    EXPECT_EQ(dst_size, 0u);
    src_size = 0;
    dst_size = out.size();
    EXPECT_EQ(dova_cstream_run(c, nullptr, &src_size, out.data(), &dst_size, 1), DOVA_E_ARGUMENT);
    dova_cstream_free(c);
    EXPECT_EQ(dova_cstream_run(nullptr, nullptr, &src_size, nullptr, &dst_size, 1),
              DOVA_E_ARGUMENT);
    dova_dstream* d = dova_dstream_new(nullptr);
    EXPECT_EQ(dova_dstream_run(d, data.data(), nullptr, out.data(), &dst_size, 1), DOVA_E_ARGUMENT);
    dova_dstream_free(d);
}

TEST(library_push, limits_stop_the_call_as_they_stop_the_pull_call) {
    const Bytes data = sample(300000, 10);
    int code;
    const Bytes stream = compress_buf(data, 22, 1, 0, code);
    // Limits below and above what decoding and compressing take, with one
    // and two threads: the same outcome, limit and reported size as the
    // pull calls.
    struct Case {
        unsigned long long memory_limit;
        unsigned threads;
    };
    const Case cases[] = {{256 << 10, 1}, {256 << 10, 2}, {900 << 10, 2}, {64 << 20, 2}};
    for (const Case& c : cases) {
        dova_params p = fresh_params(0, c.threads, 0, static_cast<long long>(data.size()));
        p.memory_limit = c.memory_limit;
        Bytes pulled;
        dova_result pr;
        const int pull_code = pull_decompress(p, stream, pulled, pr);
        PushRun d = push(false, p, stream, {4096, false}, {4096, false});
        EXPECT_EQ(d.code, pull_code == DOVA_OK ? DOVA_STREAM_END : pull_code) << c.memory_limit;
        EXPECT_EQ(d.r.limit_hit, pr.limit_hit) << c.memory_limit;
        EXPECT_EQ(d.r.memory_bytes, pr.memory_bytes) << c.memory_limit;
        EXPECT_EQ(d.r.threads, pr.threads) << c.memory_limit << " " << c.threads;

        dova_test::VecSource csrc(data);
        dova_test::VecSink csink;
        dova_result cr = dova_test::fresh_result();
        const int cpull = dova_compress(&p, &dova_test::VecSource::Read, &csrc,
                                        &dova_test::VecSink::Write, &csink, &cr);
        PushRun cp = push(true, p, data, {4096, false}, {4096, false});
        EXPECT_EQ(cp.code, cpull == DOVA_OK ? DOVA_STREAM_END : cpull) << c.memory_limit;
        EXPECT_EQ(cp.r.limit_hit, cr.limit_hit) << c.memory_limit;
        EXPECT_EQ(cp.r.memory_bytes, cr.memory_bytes) << c.memory_limit;
        EXPECT_EQ(cp.r.threads, cr.threads) << c.memory_limit << " " << c.threads;
        if (cpull == DOVA_OK) {
            EXPECT_EQ(cp.out, csink.bytes);
        }
        // Without a length the input is held until the window is chosen,
        // and the limit can stop it there.
        p.size_hint = -1;
        dova_test::VecSource usrc(data);
        dova_test::VecSink usink;
        dova_result ur = dova_test::fresh_result();
        const int upull = dova_compress(&p, &dova_test::VecSource::Read, &usrc,
                                        &dova_test::VecSink::Write, &usink, &ur);
        PushRun up = push(true, p, data, {4096, false}, {4096, false});
        EXPECT_EQ(up.code, upull == DOVA_OK ? DOVA_STREAM_END : upull) << c.memory_limit;
        EXPECT_EQ(up.r.limit_hit, ur.limit_hit) << c.memory_limit;
    }

    dova_params p = fresh_params();
    p.output_limit = 1000;
    PushRun d = push(false, p, stream, {4096, false}, {4096, false});
    EXPECT_EQ(d.code, DOVA_E_MEMLIMIT);
    EXPECT_EQ(d.r.limit_hit, 2);
    EXPECT_EQ(d.out, Bytes(data.begin(), data.begin() + 1000));
}

TEST(library_push, size_hint_broken) {
    const Bytes data = sample(10000, 11);
    for (long long hint : {9999LL, 10001LL}) {
        dova_params p = fresh_params(0, 1, 0, hint);
        PushRun run = push(true, p, data, {4096, false}, {4096, false});
        EXPECT_EQ(run.code, DOVA_E_SIZE);
        EXPECT_EQ(run.r.size_error, hint < 10000 ? DOVA_SIZE_GREW : DOVA_SIZE_SHRANK);
    }
}

}  // namespace

namespace {

// Two threads on the segmented path both ways, as ThreadSanitizer runs it
// (`make tsan` runs the tests whose names hold "threads"): an input just
// past one segment at a 2^15 window, fed and drained in random pieces, gives
// the pull call's stream, which equals the one-thread stream; the dstream
// with two threads, fed a few bytes at a time or all at once with little
// room, gives back the data with the pull call's result.
TEST(library_push, threads_2_segmented_both_ways_under_cuts) {
    const Bytes piece = sample(20000, 12);
    Bytes data;
    std::mt19937 rng(13);
    while (data.size() < 1100000) data.insert(data.end(), piece.begin(), piece.end());
    for (size_t i = rng() % 1000; i < data.size(); i += 1 + rng() % 2000)
        data[i] = static_cast<uint8_t>(rng());
    const dova_params p = fresh_params(15, 2);
    const Bytes expect = pull_compress(p, data);
    ASSERT_EQ(pull_compress(fresh_params(15, 1), data), expect);
    PushRun c = push(true, p, data, {3000, true}, {5000, true});
    ASSERT_EQ(c.code, DOVA_STREAM_END);
    ASSERT_EQ(c.out, expect);
    EXPECT_EQ(c.r.threads, 2u);
    EXPECT_EQ(c.r.hist_bits, 15u);

    Bytes pulled;
    dova_result pr = dova_test::fresh_result();
    ASSERT_EQ(dova_test::decompress_vec(expect, pulled, pr, 2), DOVA_OK);
    ASSERT_EQ(pulled, data);
    for (const CutPair& cut : {CutPair{{7, false}, WHOLE}, CutPair{WHOLE, {3000, true}}}) {
        PushRun d = push(false, fresh_params(0, 2), expect, cut.in, cut.out);
        ASSERT_EQ(d.code, DOVA_STREAM_END);
        ASSERT_EQ(d.out, data);
        EXPECT_EQ(d.r.threads, pr.threads);
        EXPECT_EQ(d.r.crc32, pr.crc32);
        EXPECT_EQ(d.r.frames, pr.frames);
        EXPECT_EQ(d.r.stream_size, expect.size());
    }
}

// Several handles at once on different threads, each asking for two
// threads: every stream and every decoding is the one a single call gives.
// Run under ThreadSanitizer by `make tsan` (its name holds "threads").
TEST(library_push, threads_2_handles_on_several_threads_at_once) {
    constexpr int N = 4;
    std::vector<Bytes> inputs;
    std::vector<Bytes> expect;
    for (int i = 0; i < N; i++) {
        inputs.push_back(sample(60000 + 5000 * i, 20 + i));
        dova_params known = fresh_params(0, 2, 0, static_cast<long long>(inputs.back().size()));
        expect.push_back(pull_compress(known, inputs.back()));
    }
    std::vector<PushRun> packed(N);
    std::vector<PushRun> unpacked(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; i++) {
        threads.emplace_back([&, i] {
            dova_params p = fresh_params(0, 2);
            packed[i] = push(true, p, inputs[i], {4096, false}, {3000, true});
            unpacked[i] = push(false, p, expect[i], {3000, true}, {4096, false});
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(packed[i].code, DOVA_STREAM_END);
        EXPECT_EQ(packed[i].out, expect[i]);
        EXPECT_EQ(unpacked[i].code, DOVA_STREAM_END);
        EXPECT_EQ(unpacked[i].out, inputs[i]);
    }
}

}  // namespace
