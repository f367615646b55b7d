// Where a stream ends, through the C API: nothing is read past a checked
// stream (4 bytes with DOVA_FLAG_JOINED), joined streams decode in full with
// an event per stream, and the memory and output limits stop a call before
// it passes them.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "dova.h"
#include "lib/lib_util.h"
#include "stream/container.h"
#include "stream/encoder.h"
#include "test_util.h"

namespace dova_test {
namespace {

// A source that hands out `stream`, then zero bytes for ever, and counts
// what was asked for beyond the stream.
struct EndlessSource {
    // Borrowed, not copied: the vector must outlive the source.
    const std::vector<uint8_t>* stream;
    size_t pos = 0;
    // Counts bytes, not calls, so a test can tell a four-byte look past the end from a larger one.
    unsigned long long asked_after = 0;

    // Always fills the whole request and never reports the end of input, so a decoder that reads
    // on to find the end gives itself away in `asked_after`. With 10 bytes left and n = 16 it
    // copies 10, zeroes 6, adds 6 to `asked_after` and returns 16.
    static long long Read(void* self, void* buf, size_t n) {
        EndlessSource& s = *static_cast<EndlessSource*>(self);
        const size_t left = s.stream->size() - s.pos;
        const size_t take = n < left ? n : left;
        std::memcpy(buf, s.stream->data() + s.pos, take);
        s.pos += take;
        if (take == n) return static_cast<long long>(n);
        std::memset(static_cast<uint8_t*>(buf) + take, 0, n - take);
        s.asked_after += n - take;
        return static_cast<long long>(n);
    }
};

// Collects events during a call so that they can be checked after it. The caller passes On as the
// event callback and the struct itself as its context.
struct StreamEnds {
    std::vector<dova_event> ends;
    size_t memory_reports = 0;
    static void On(void* ctx, const dova_event* ev) {
        StreamEnds& s = *static_cast<StreamEnds*>(ctx);
        // Stores a copy of the event, so the log does not depend on how long `ev` stays valid.
        if (ev->kind == DOVA_EVENT_STREAM_END) s.ends.push_back(*ev);
        if (ev->kind == DOVA_EVENT_MEMORY) s.memory_reports++;
    }
};

// Makes the reference stream on one thread. The check is EXPECT_EQ because gtest's fatal ASSERT
// macros cannot be used in a function that returns a value; a failure is recorded and the caller
// goes on with whatever came back.
std::vector<uint8_t> packed(const std::vector<uint8_t>& input, unsigned flags = 0) {
    int code = 0;
    std::vector<uint8_t> s = compress_buf(input, 0, 1, flags, code);
    EXPECT_EQ(code, DOVA_OK);
    return s;
}

// Runs both decompression entry points over a source that never ends. If the decoder relied on the
// end of input to stop, it would show up as a nonzero count or as a call that does not return.
TEST(library_stream_end, nothing_is_read_past_a_checked_stream) {
    const std::vector<uint8_t> input = text_like(200000, 81);
    const std::vector<uint8_t> stream = packed(input);
    for (unsigned threads : {1u, 2u}) {
        for (unsigned flags : {0u, unsigned(DOVA_FLAG_JOINED)}) {
            const std::string label =
                std::to_string(threads) + " threads, flags " + std::to_string(flags);
            // The source is made anew for each combination, because `pos` and `asked_after` carry
            // over from one read to the next.
            EndlessSource src{&stream};
            VecSink sink;
            dova_params p = fresh_params(0, threads, flags);
            dova_result r = fresh_result();
            ASSERT_EQ(dova_decompress(&p, &EndlessSource::Read, &src, &VecSink::Write, &sink, &r),
                      DOVA_OK)
                << label;
            EXPECT_EQ(sink.bytes, input) << label;
            // Joined: the 4 bytes where a next header could start, no more.
            EXPECT_EQ(src.asked_after, flags == 0 ? 0u : 4u) << label;
            // The source never signals its end, so what follows the stream cannot be counted; the
            // largest value stands for that, even when four bytes were looked at.
            EXPECT_EQ(r.bytes_after, ULLONG_MAX) << label;
            // The four bytes read in search of a next header must not be counted as part of the
            // stream.
            EXPECT_EQ(r.stream_size, stream.size()) << label;
            EXPECT_EQ(r.trailer, DOVA_TRAILER_VERIFIED) << label;
        }
        // The short entry point takes neither flags nor a result, so only the output and the count
        // of bytes asked for can be checked.
        EndlessSource src{&stream};
        VecSink sink;
        ASSERT_EQ(dova_decompress_stream(&EndlessSource::Read, &src, &VecSink::Write, &sink, threads),
                  DOVA_OK);
        EXPECT_EQ(sink.bytes, input);
        EXPECT_EQ(src.asked_after, 0u);
    }
    // A stream embedded in a longer byte sequence: the call leaves the
    // source right after the trailer.
    std::vector<uint8_t> embedded = stream;
    const std::string rest = "and the container goes on";
    embedded.insert(embedded.end(), rest.begin(), rest.end());
    VecSource src(embedded);
    VecSink sink;
    ASSERT_EQ(dova_decompress_stream(&VecSource::Read, &src, &VecSink::Write, &sink, 1), DOVA_OK);
    // The 25 bytes of `rest` must still be unread, so that a caller can go on parsing from this
    // position.
    EXPECT_EQ(src.pos, stream.size());
}

// Compares the totals in the result with both the expected data and the sum of the per-stream
// events, then decodes the same bytes without the flag.
TEST(library_stream_end, joined_streams_decode_in_full_with_an_event_each) {
    // `c` stays empty on purpose: it gives a valid stream with no content, which must still
    // produce its own event.
    const std::vector<uint8_t> a = text_like(40000, 82), b = random_bytes(9000, 83), c;
    // `pb` holds the same data as `sb` but is packed with flag 1; the checks below expect it to
    // carry no trailer.
    const std::vector<uint8_t> sa = packed(a), sb = packed(b), sc = packed(c), pb = packed(b, 1);
    struct Case {
        const char* label;
        // streams[i] encodes *data[i]. `streams` may be longer than `data`: the stray byte is an
        // entry without data, so loops over decoded streams must run to data.size().
        std::vector<std::vector<uint8_t>> streams;
        std::vector<const std::vector<uint8_t>*> data;
        unsigned long long bytes_after;
    };
    const Case cases[] = {
        {"two", {sa, sb}, {&a, &b}, 0},
        {"three with an empty one", {sb, sc, sa}, {&b, &c, &a}, 0},
        {"a plain one last", {sa, pb}, {&a, &b}, 0},
        {"a stray byte", {sa, {0x00}}, {&a}, 1},
    };
    for (unsigned threads : {1u, 2u}) {
        for (const Case& k : cases) {
            const std::string label = std::string(k.label) + ", " + std::to_string(threads);
            std::vector<uint8_t> joined, want;
            for (const std::vector<uint8_t>& s : k.streams) joined.insert(joined.end(), s.begin(), s.end());
            for (const std::vector<uint8_t>* d : k.data) want.insert(want.end(), d->begin(), d->end());
            VecSource src(joined);
            VecSink sink;
            StreamEnds log;
            dova_params p = fresh_params(0, threads, DOVA_FLAG_JOINED);
            p.event = &StreamEnds::On;
            p.event_ctx = &log;
            dova_result r = fresh_result();
            ASSERT_EQ(dova_decompress(&p, &VecSource::Read, &src, &VecSink::Write, &sink, &r), DOVA_OK)
                << label;
            EXPECT_EQ(sink.bytes, want) << label;
            EXPECT_EQ(r.bytes_out, want.size()) << label;
            // The result's checksum covers the output of all the streams as one sequence, whereas
            // each event has the checksum of its own stream.
            EXPECT_EQ(r.crc32, crc_bitwise(want)) << label;
            // In the stray-byte case this includes the extra byte: `stream_size` is sa.size() + 1
            // while `bytes_after` is 1.
            EXPECT_EQ(r.stream_size, joined.size()) << label;
            EXPECT_EQ(r.bytes_after, k.bytes_after) << label;
            // Fatal on a mismatch, because the loop below indexes `k.data` by event and back()
            // needs at least one entry.
            ASSERT_EQ(log.ends.size(), k.data.size()) << label;
            EXPECT_EQ(log.memory_reports, k.data.size()) << label;
            unsigned long long in = 0, frames = 0;
            for (size_t i = 0; i < log.ends.size(); i++) {
                const dova_event& ev = log.ends[i];
                EXPECT_EQ(ev.stream_index, i) << label;
                EXPECT_EQ(ev.bytes_out, k.data[i]->size()) << label;
                EXPECT_EQ(ev.crc32, crc_bitwise(*k.data[i])) << label;
                // Recognizes the plain stream by its bytes, so a new case can place `pb` anywhere
                // without another field in Case.
                const bool plain = k.streams[i] == pb;
                EXPECT_EQ(ev.trailer, plain ? DOVA_TRAILER_NONE : DOVA_TRAILER_VERIFIED) << label;
                // The stored size is checked only for streams that end in a verified trailer.
                if (!plain) {
                    EXPECT_EQ(ev.stored_size, k.data[i]->size()) << label;
                }
                in += ev.bytes_in;
                frames += ev.frames;
            }
            // The byte and frame totals are sums over the streams, unlike the trailer and window
            // fields below, which describe the last one.
            EXPECT_EQ(r.bytes_in, in) << label;
            EXPECT_EQ(r.frames, frames) << label;
            // The last stream's header and trailer.
            EXPECT_EQ(r.trailer, log.ends.back().trailer) << label;
            EXPECT_EQ(r.hist_bits, log.ends.back().hist_bits) << label;

            // Without the flag only the first stream is decoded.
            VecSource one(joined);
            VecSink first;
            dova_params q = fresh_params(0, threads, 0);
            ASSERT_EQ(dova_decompress(&q, &VecSource::Read, &one, &VecSink::Write, &first, &r), DOVA_OK);
            // The bytes of the later streams are still in the source here, so this also shows that
            // they do not fail a call without the flag.
            EXPECT_EQ(first.bytes, *k.data[0]) << label;
        }
    }
    // Damage in a later stream fails the call.
    std::vector<uint8_t> bad = sa;
    bad.insert(bad.end(), sb.begin(), sb.end());
    // Flips one bit in the third byte from the end, inside the second stream's trailer. The first
    // stream stays intact, so the error can only come from checking the second.
    bad[bad.size() - 3] ^= 1;
    VecSource src(bad);
    dova_params p = fresh_params(0, 1, DOVA_FLAG_JOINED);
    dova_result r = fresh_result();
    // With no write callback the call only checks the data, and must find the damage all the same.
    EXPECT_EQ(dova_decompress(&p, &VecSource::Read, &src, nullptr, nullptr, &r), DOVA_E_DAMAGED);
    EXPECT_EQ(r.damage, DOVA_DAMAGE_TRAILER_CORRUPT);
}

// Each row sets one limit at most, so `limit_hit` shows which one stopped the call: 1 for memory,
// 2 for output, 0 for neither.
TEST(library_limits, memory_and_output_limits_stop_the_call) {
    const std::vector<uint8_t> input = text_like(300000, 84);
    const std::vector<uint8_t> stream = packed(input);  // a 2^19-byte window
    struct Case {
        const char* label;
        unsigned threads;
        unsigned long long memory_limit;
        unsigned long long output_limit;
        int code;
        int limit_hit;
        // Compared only in rows that succeed; the value in a failing row is not read.
        unsigned threads_used;
    };
    // The window alone takes 524288 bytes. A limit of 700000 is above that and still has to be
    // refused, so the memory counted is more than the window. At 1000000 a request for two threads
    // is expected to run on one instead of failing.
    const Case cases[] = {
        {"none", 2, 0, 0, DOVA_OK, 0, 2},
        {"room for two threads", 2, 4u << 20, 0, DOVA_OK, 0, 2},
        {"room for one thread", 2, 1000000, 0, DOVA_OK, 0, 1},
        {"no room", 2, 700000, 0, DOVA_E_MEMLIMIT, 1, 0},
        {"no room on one", 1, 700000, 0, DOVA_E_MEMLIMIT, 1, 0},
        {"output exactly", 1, 0, 300000, DOVA_OK, 0, 1},
        {"output one short", 1, 0, 299999, DOVA_E_MEMLIMIT, 2, 1},
        {"output far short", 2, 0, 5000, DOVA_E_MEMLIMIT, 2, 2},
    };
    for (const Case& c : cases) {
        VecSource src(stream);
        VecSink sink;
        StreamEnds log;
        dova_params p = fresh_params(0, c.threads, 0);
        p.memory_limit = c.memory_limit;
        p.output_limit = c.output_limit;
        p.event = &StreamEnds::On;
        p.event_ctx = &log;
        dova_result r = fresh_result();
        // Not fatal, so one failing row does not hide the rows after it.
        EXPECT_EQ(dova_decompress(&p, &VecSource::Read, &src, &VecSink::Write, &sink, &r), c.code)
            << c.label;
        EXPECT_EQ(r.limit_hit, c.limit_hit) << c.label;
        if (c.code == DOVA_OK) {
            EXPECT_EQ(sink.bytes, input) << c.label;
            EXPECT_EQ(r.threads, c.threads_used) << c.label;
        } else if (c.limit_hit == 1) {
            // Refused before anything was allocated or reported.
            EXPECT_GT(r.memory_bytes, c.memory_limit) << c.label;
            EXPECT_EQ(log.memory_reports, 0u) << c.label;
            EXPECT_TRUE(sink.bytes.empty()) << c.label;
        } else {
            // Output written before the stop is allowed, but it must stay within the limit and be
            // a true prefix of the input. std::equal reads as many input bytes as the sink holds,
            // so a row's output limit must not exceed the input's size.
            EXPECT_LE(sink.bytes.size(), c.output_limit) << c.label;
            EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), input.begin())) << c.label;
        }
    }
    // A test (no write callback) is bounded by the output limit too.
    VecSource src(stream);
    dova_params p = fresh_params(0, 1, 0);
    // The data decodes to 300000 bytes, so the limit has to count produced bytes even though none
    // are handed out.
    p.output_limit = 1000;
    dova_result r = fresh_result();
    EXPECT_EQ(dova_decompress(&p, &VecSource::Read, &src, nullptr, nullptr, &r), DOVA_E_MEMLIMIT);
    EXPECT_EQ(r.limit_hit, 2);
}

// Compression: a default thread count is lowered to fit, an explicit one
// that does not fit is refused, and so is one thread that does not; the
// stream never depends on it.
TEST(library_limits, compression_fits_its_threads_to_the_memory_limit) {
    const std::vector<uint8_t> input = text_like(100000, 85);
    // Has to be the same window the calls below choose when given 0, since the limits are set to
    // the exact byte.
    const uint32_t hist_bits = dova::container_choose_hist_bits(22, input.size());
    const unsigned long long one = dova::encoder_memory_bytes(hist_bits, 1);
    const unsigned long long two = dova::encoder_memory_bytes(hist_bits, 2);
    // The rows use two - 1 as "room for one", which holds only if one thread needs less than two.
    ASSERT_LT(one, two);
    const std::vector<uint8_t> unlimited = packed(input);
    // Depends on the machine: where it is 1, the first row expects one thread even though the
    // limit leaves room for two.
    const unsigned default_threads = dova_threads_resolve(0);
    struct Case {
        const char* label;
        unsigned threads;
        unsigned long long memory_limit;
        unsigned long long output_limit;
        int code;
        int limit_hit;
        unsigned threads_used;
    };
    const Case cases[] = {
        {"default, room for two", 0, two, 0, DOVA_OK, 0, default_threads >= 2 ? 2u : 1u},
        {"default, room for one", 0, two - 1, 0, DOVA_OK, 0, 1},
        {"two asked, room for one", 2, two - 1, 0, DOVA_E_MEMLIMIT, 1, 0},
        {"one asked, room for one", 1, one, 0, DOVA_OK, 0, 1},
        {"default, no room", 0, one - 1, 0, DOVA_E_MEMLIMIT, 1, 0},
        {"output one short", 1, 0, unlimited.size() - 1, DOVA_E_MEMLIMIT, 2, 1},
        {"output exactly", 1, 0, unlimited.size(), DOVA_OK, 0, 1},
    };
    for (const Case& c : cases) {
        VecSource src(input);
        VecSink sink;
        dova_params p = fresh_params(0, c.threads, 0, static_cast<long long>(input.size()));
        p.memory_limit = c.memory_limit;
        p.output_limit = c.output_limit;
        dova_result r = fresh_result();
        EXPECT_EQ(dova_compress(&p, &VecSource::Read, &src, &VecSink::Write, &sink, &r), c.code)
            << c.label;
        EXPECT_EQ(r.limit_hit, c.limit_hit) << c.label;
        if (c.code == DOVA_OK) {
            // `unlimited` was made on one thread, so equality here shows that neither the thread
            // count nor the limits change the bytes.
            EXPECT_EQ(sink.bytes, unlimited) << c.label;
            EXPECT_EQ(r.threads, c.threads_used) << c.label;
        } else if (c.limit_hit == 1) {
            // An explicit request for two reports the need of two. A default count is first
            // lowered to one, so its refusal reports the need of one.
            EXPECT_EQ(r.memory_bytes, c.threads == 2 ? two : one) << c.label;
            EXPECT_TRUE(sink.bytes.empty()) << c.label;
        } else {
            EXPECT_LE(sink.bytes.size(), c.output_limit) << c.label;
        }
    }
}

// An unknown size is judged on the window its read-ahead chose: a short
// input fits where its length fits, and a long one is refused as soon as
// what was read needs more, without being read to its end.
TEST(library_limits, unknown_size_is_judged_on_the_window_it_gets) {
    const std::vector<uint8_t> short_input = text_like(100000, 86);
    // The window argument is 28, but the choice also depends on the input's length. The 28 must
    // match the one passed to fresh_params below for the one-byte margin to hold.
    const unsigned long long short_needs =
        dova::encoder_memory_bytes(dova::container_choose_hist_bits(28, short_input.size()), 1);
    const std::vector<uint8_t> long_input = text_like(600000, 87);
    // A 2^17 window is 131072 bytes, and the long input of 600000 bytes needs more than that.
    const unsigned long long small_window = dova::encoder_memory_bytes(17, 1);
    struct Case {
        const char* label;
        const std::vector<uint8_t>* input;
        unsigned long long memory_limit;
        int code;
    };
    const Case cases[] = {
        {"short, room for its window", &short_input, short_needs, DOVA_OK},
        {"short, one byte less", &short_input, short_needs - 1, DOVA_E_MEMLIMIT},
        {"long, room for 2^17", &long_input, small_window, DOVA_E_MEMLIMIT},
    };
    for (const Case& c : cases) {
        VecSource src(*c.input);
        VecSink sink;
        // A size of -1 means unknown, so the call has to learn the length by reading.
        dova_params p = fresh_params(28, 1, 0, -1);
        p.memory_limit = c.memory_limit;
        dova_result r = fresh_result();
        EXPECT_EQ(dova_compress(&p, &VecSource::Read, &src, &VecSink::Write, &sink, &r), c.code)
            << c.label;
        if (c.code == DOVA_OK) {
            int code = 0;
            EXPECT_EQ(sink.bytes, compress_buf(*c.input, 28, 1, 0, code)) << c.label;
            continue;
        }
        EXPECT_EQ(r.limit_hit, 1) << c.label;
        EXPECT_GT(r.memory_bytes, c.memory_limit) << c.label;
        EXPECT_TRUE(sink.bytes.empty()) << c.label;
        if (c.input == &long_input) {
            // Asked only of the long input: the end of the short one may have to be reached before
            // its window is known.
            EXPECT_LT(src.pos, long_input.size()) << c.label;
        }
    }
}

}  // namespace
}  // namespace dova_test
