// Fuzz target: the push-style calls on inputs of several segments, cut
// where the input says, against the pull-style calls.
//
// Input layout:
//   byte 0      bit 0 the cstream runs two threads and the pull driver one
//               (else the other way round); bit 1 segments of two blocks
//               (else one); bits 2..3 the window limit, 13, 14 or 15 (for
//               2 and 3; the public calls take 15 at least); bit 4 no trailer;
//               bit 5 decode with DOVA_FLAG_JOINED; bit 6 decode with two
//               threads; bit 7 a memory limit on the dstream and its pull
//               call (from bytes 2..3)
//   byte 1      what the decoders get: 0 the stream, 1 a byte of it flipped,
//               2 it cut short, 3 it followed by bytes that are no header,
//               4 it twice, 5 it twice with a byte of the second flipped
//               (bits 0..3 % 6); bits 4..6 the flipped byte's bit; bit 7 also
//               the public cstream against dova_compress
//   bytes 2..3  the offset of the flip or the cut (modulo the stream's
//               length), big-endian
//   bytes 4..11 four input cuts, bytes 12..19 four output rooms, 16 bits
//               each: 1 + (low byte << (high byte % 12)) bytes, taken in
//               turn call after call (both sides)
//   bytes 20..21 the data's length past the read-ahead, modulo 1.5 segments
//   the rest    the seed of the data: copies of it with a byte changed now
//               and then (long matches across segment starts, and literals
//               in every frame)
//
// The data is longer than the window's read-ahead, so without a length both
// compressors take the segmented path; the segment size is the drivers'
// test seam (whole blocks), which gives several segments in a few tens of
// kilobytes. The internal calls also take windows below the public calls'
// least, whose priming (a window of data before each segment) costs less:
// the parser is slow under the fuzzing instrumentation. Every property must hold for every input:
//   - the cstream (through the same engine dova_cstream_run drives), fed and
//     drained in the chosen pieces, writes exactly the pull driver's stream
//     with the other thread count, and reports the pull driver's counts,
//     CRC, window and frame count;
//   - when byte 1 asks, the public cstream on the same data with the
//     default segment size, also cut, writes exactly dova_compress's
//     stream;
//   - the dstream, fed and given room in the chosen pieces (finish with the
//     last piece), gives the bytes of dova_decompress with the same
//     parameters (after a failed check, with little room, a start of them), the same code, damage and failed check's text, and the
//     same counts, CRC, frames, window, trailer fields and limit report;
//     after its end it uses nothing more, and what it left unused is what
//     follows the stream's end;
//   - the library writes nothing to standard output.

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dova.h"
#include "fuzz_util.h"
#include "stream/container.h"
#include "stream/cstream.h"
#include "stream/encoder.h"
#include "stream/stream_io.h"
#include "stream/window_choice.h"
#include "support/check.h"

namespace {

using namespace dova_fuzz;
using Bytes = std::vector<uint8_t>;

constexpr size_t LAYOUT = 22;
constexpr size_t CUTS = 4;

// Piece sizes taken in turn.
struct Cuts {
    size_t size[CUTS] = {};
    size_t next = 0;
    size_t Next() { return size[next++ % CUTS]; }
};

Cuts read_cuts(const uint8_t* p) {
    Cuts c;
    for (size_t i = 0; i < CUTS; i++)
        c.size[i] = 1 + (size_t(p[2 * i + 1]) << (p[2 * i] % 12));
    return c;
}

// Copies of the seed with a byte changed every 1..128 bytes, and no run of
// more than 16 bytes equal to those 1..8 before them: matches stay short
// and few enough for the parser's per-position work (which the fuzzing
// instrumentation makes costly, most of all on runs and short periods) to
// keep every input well inside the fuzzer's time-out.
Bytes expand(const uint8_t* seed, size_t seed_len, size_t len) {
    constexpr size_t PERIOD_MAX = 8;
    constexpr uint32_t RUN_MAX = 16;
    Bytes out(len);
    uint32_t rng = 0x9e3779b9u ^ static_cast<uint32_t>(seed_len);
    for (size_t i = 0; i < len; i++) out[i] = seed_len != 0 ? seed[i % seed_len] : 0;
    size_t i = 0;
    for (;;) {
        rng = rng * 1664525u + 1013904223u;
        i += 1 + (rng >> 25);
        if (i >= len) break;
        out[i] = static_cast<uint8_t>(rng >> 8);
    }
    uint32_t same[PERIOD_MAX + 1] = {};
    for (i = 1; i < len; i++) {
        for (size_t d = 1; d <= PERIOD_MAX && d <= i; d++) {
            same[d] = out[i] == out[i - d] ? same[d] + 1 : 0;
            if (same[d] >= RUN_MAX) {
                out[i] = static_cast<uint8_t>(out[i] + 1 + (i & 63));
                for (uint32_t& c : same) c = 0;
                break;
            }
        }
    }
    return out;
}

struct VecSink {
    Bytes* out;
    static int Write(void* ctx, const void* buf, size_t n) {
        Bytes& o = *static_cast<VecSink*>(ctx)->out;
        const uint8_t* b = static_cast<const uint8_t*>(buf);
        o.insert(o.end(), b, b + n);
        return 0;
    }
};

std::string describe_driver(const dova::DriverResult& r) {
    return "in " + std::to_string(r.bytes_in) + ", out " + std::to_string(r.bytes_out) +
           ", crc " + std::to_string(r.crc) + ", hist " + std::to_string(r.hist_bits) +
           ", frames " + std::to_string(r.frames) + ", error " +
           std::to_string(static_cast<int>(r.error));
}

// The pull driver with the segment seam.
Bytes pull_segmented(const dova::EncodeParams& params, const Bytes& data,
                     dova::DriverResult& result) {
    MemoryReader reader;
    reader.data = data.data();
    reader.size = data.size();
    dova::StreamSource source;
    source.fn = &MemoryReader::Read;
    source.ctx = &reader;
    Bytes out;
    VecSink vs{&out};
    dova::StreamSink sink;
    sink.fn = &VecSink::Write;
    sink.ctx = &vs;
    try {
        result = dova::encode_stream(params, source, sink, dova::StreamEvents{});
    } catch (const dova::FatalStop& stop) {
        defect("the pull driver failed a check", stop.text);
    }
    FUZZ_EXPECT(result.error == dova::DriverError::none, describe_driver(result));
    return out;
}

// The fed engine with the same seam, cut as chosen.
Bytes push_segmented(const dova::EncodeParams& params, const Bytes& data, Cuts in_cuts,
                     Cuts out_cuts, dova::CStream& s) {
    s.Init(params, dova::StreamEvents{}, 0, 0);
    Bytes out;
    Bytes room;
    size_t pos = 0;
    size_t given = 0;
    for (;;) {
        if (given == pos) given = pos + std::min(data.size() - pos, in_cuts.Next());
        room.resize(out_cuts.Next());
        size_t src_size = given - pos;
        size_t dst_size = room.size();
        dova::CStreamStatus status;
        try {
            status = s.Run(data.data() + pos, &src_size, room.data(), &dst_size,
                           given == data.size());
        } catch (const dova::FatalStop& stop) {
            defect("the cstream failed a check", stop.text);
        }
        FUZZ_EXPECT(src_size <= given - pos && dst_size <= room.size(), "cstream sizes");
        pos += src_size;
        out.insert(out.end(), room.begin(), room.begin() + dst_size);
        if (status == dova::CStreamStatus::ended) break;
        FUZZ_EXPECT(status == dova::CStreamStatus::more,
                    "cstream status " + std::to_string(static_cast<int>(status)));
        FUZZ_EXPECT(pos == given || dst_size == room.size(), "cstream: more with input and room");
    }
    FUZZ_EXPECT(pos == data.size(), "cstream ended before its input");
    return out;
}

// A push run through the public calls: a cstream (compress) or a dstream.
struct PushRun {
    int code = DOVA_OK;
    Bytes out;
    dova_result r = make_result();
    size_t used = 0;
};

PushRun push_public(bool compress, const dova_params& params, const Bytes& in, Cuts in_cuts,
                    Cuts out_cuts) {
    PushRun run;
    dova_cstream* cs = compress ? dova_cstream_new(&params) : nullptr;
    dova_dstream* ds = compress ? nullptr : dova_dstream_new(&params);
    FUZZ_EXPECT(cs != nullptr || ds != nullptr, "push handle");
    Bytes room;
    size_t pos = 0;
    size_t given = 0;
    for (;;) {
        if (given == pos) given = pos + std::min(in.size() - pos, in_cuts.Next());
        room.resize(out_cuts.Next());
        size_t src_size = given - pos;
        size_t dst_size = room.size();
        const int finish = given == in.size() ? 1 : 0;
        run.code = compress ? dova_cstream_run(cs, in.data() + pos, &src_size, room.data(),
                                               &dst_size, finish)
                            : dova_dstream_run(ds, in.data() + pos, &src_size, room.data(),
                                               &dst_size, finish);
        FUZZ_EXPECT(src_size <= given - pos && dst_size <= room.size(), "push sizes");
        pos += src_size;
        run.out.insert(run.out.end(), room.begin(), room.begin() + dst_size);
        if (run.code != DOVA_OK) break;
        FUZZ_EXPECT(pos == given || dst_size == room.size(), "push: OK with input and room left");
    }
    run.used = pos;
    // After the end (or an error) the same code again, nothing used or
    // written.
    size_t src_size = in.size() - pos;
    size_t dst_size = room.size();
    const int again = compress ? dova_cstream_run(cs, in.data() + pos, &src_size, room.data(),
                                                  &dst_size, 1)
                               : dova_dstream_run(ds, in.data() + pos, &src_size, room.data(),
                                                  &dst_size, 1);
    FUZZ_EXPECT(again == run.code && src_size == 0 && dst_size == 0,
                "a call after the end: code " + std::to_string(again));
    if (cs != nullptr) dova_cstream_result(cs, &run.r);
    if (ds != nullptr) dova_dstream_result(ds, &run.r);
    dova_cstream_free(cs);
    dova_dstream_free(ds);
    return run;
}

// The pull call over the whole of `data`, its output into `pulled`.
int pull_public(bool compress, const dova_params& params, const Bytes& data, Bytes& pulled,
                dova_result& r) {
    MemoryReader reader;
    reader.data = data.data();
    reader.size = data.size();
    MemorySink sink;
    sink.keep = &pulled;
    return compress ? dova_compress(&params, &MemoryReader::Read, &reader, &MemorySink::Write,
                                    &sink, &r)
                    : dova_decompress(&params, &MemoryReader::Read, &reader, &MemorySink::Write,
                                      &sink, &r);
}

void expect_public_compress(const Bytes& data, uint32_t window_bits, unsigned threads,
                            unsigned flags, Cuts in_cuts, Cuts out_cuts) {
    dova_params params = make_params(threads);
    params.window_bits = window_bits;
    params.flags = flags;
    Bytes pulled;
    dova_result pr = make_result();
    const int code = pull_public(true, params, data, pulled, pr);
    note("compress", code, pr);
    FUZZ_EXPECT(code == DOVA_OK, describe(code, pr));
    PushRun run = push_public(true, params, data, in_cuts, out_cuts);
    note("push compress", run.code, run.r);
    const std::string both = describe(code, pr) + "\npush: " + describe(run.code, run.r);
    FUZZ_EXPECT(run.code == DOVA_STREAM_END && run.used == data.size(), both);
    FUZZ_EXPECT(run.out == pulled, "the public cstream's bytes are not dova_compress's: " + both);
    FUZZ_EXPECT(run.r.bytes_in == pr.bytes_in && run.r.bytes_out == pr.bytes_out &&
                    run.r.crc32 == pr.crc32 && run.r.hist_bits == pr.hist_bits &&
                    run.r.frames == pr.frames && run.r.threads == pr.threads,
                both);
}

// What the decoders are given, from byte 1.
Bytes decoder_input(const Bytes& stream, uint8_t variant, uint16_t offset) {
    Bytes in = stream;
    const uint8_t flip = static_cast<uint8_t>(1u << (variant >> 4 & 7));
    switch ((variant & 15) % 6) {
        case 1:
            in[offset % in.size()] ^= flip;
            break;
        case 2:
            in.resize(offset % in.size());
            break;
        case 3: {
            static const uint8_t junk[] = {'n', 'o', ' ', 'h', 'e', 'a', 'd', 'e', 'r', 0, 1, 2,
                                           3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            in.insert(in.end(), junk, junk + 4 + offset % (sizeof junk - 3));
            break;
        }
        case 4:
            in.insert(in.end(), stream.begin(), stream.end());
            break;
        case 5:
            in.insert(in.end(), stream.begin(), stream.end());
            in[stream.size() + offset % stream.size()] ^= flip;
            break;
        default:
            break;
    }
    return in;
}

void expect_same_decode(const Bytes& in, unsigned threads, unsigned flags,
                        unsigned long long memory_limit, Cuts in_cuts, Cuts out_cuts) {
    dova_params params = make_params(threads);
    params.flags = flags;
    params.memory_limit = memory_limit;
    Bytes pulled;
    dova_result pr = make_result();
    const int code = pull_public(false, params, in, pulled, pr);
    note("decompress", code, pr);
    PushRun run = push_public(false, params, in, in_cuts, out_cuts);
    note("push decompress", run.code, run.r);
    const dova_result& x = pr;
    const dova_result& y = run.r;
    const std::string both = "input " + std::to_string(in.size()) + " bytes\npull: " +
                             describe(code, x) + "\npush: " + describe(run.code, y);
    FUZZ_EXPECT(run.code == (code == DOVA_OK ? DOVA_STREAM_END : code), both);
    FUZZ_EXPECT(y.damage == x.damage && std::strcmp(y.message, x.message) == 0, both);
    // A failed check in a frame: the dstream holds the failure back until
    // all the frame decoded before it is out, however little room each call
    // gives, so its bytes are exactly the pull call's.
    if (run.out != pulled) {
        size_t at = 0;
        while (at < run.out.size() && at < pulled.size() && run.out[at] == pulled[at]) at++;
        defect("the dstream's bytes are not dova_decompress's",
               both + "\npush wrote " + std::to_string(run.out.size()) + ", pull " +
                   std::to_string(pulled.size()) + ", first difference at " + std::to_string(at));
    }
    // After a failed check the pull call fills no counts (it reports the
    // check alone), so there is nothing more to compare.
    if (x.damage == DOVA_DAMAGE_CHECK || x.damage == DOVA_DAMAGE_NOT_DOVA) return;
    FUZZ_EXPECT(y.limit_hit == x.limit_hit && y.memory_bytes == x.memory_bytes &&
                    y.threads == x.threads && y.hist_bits == x.hist_bits,
                both);
    // A stream refused by the memory limit: the pull call counts no input
    // (the dstream counts the header it took), so only the limit compares.
    if (code == DOVA_E_MEMLIMIT) return;
    FUZZ_EXPECT(y.frames == x.frames && y.hist_bits == x.hist_bits && y.frame_bits == x.frame_bits,
                both);
    FUZZ_EXPECT(y.stored_size == x.stored_size && y.stored_crc32 == x.stored_crc32, both);
    // With a trailer that disagrees (a later joined stream's too) both
    // report that stream's own count and CRC.
    FUZZ_EXPECT(y.bytes_out == x.bytes_out && y.crc32 == x.crc32, both);
    FUZZ_EXPECT(y.trailer == x.trailer, both);
    // Where the input ends is judged only for streams that ended well.
    if (code != DOVA_OK) return;
    // bytes_after is the pull call's where the calls showed the input's end,
    // else unknown, never a wrong count. stream_size: both count the streams
    // and, where bytes_after is known, the bytes after them.
    const uint64_t after = x.bytes_after == ~0ull ? 0 : x.bytes_after;
    const uint64_t y_after = y.bytes_after == ~0ull ? 0 : y.bytes_after;
    const uint64_t y_streams = y.stream_size - y_after;
    FUZZ_EXPECT(y_streams + after == x.stream_size &&
                    (y.bytes_after == x.bytes_after || y.bytes_after == ~0ull),
                both + ", after " + std::to_string(x.bytes_after) + "/" +
                    std::to_string(y.bytes_after));
    // The bytes after the end stay unused, but for those an earlier call
    // took to judge the end (a trailer's and a header's at most).
    if (run.code == DOVA_STREAM_END)
        FUZZ_EXPECT(run.used >= y_streams && run.used - y_streams <= 24,
                    both + "\nused " + std::to_string(run.used));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < LAYOUT) return -1;
    const uint8_t mode = data[0];
    const unsigned push_threads = 1 + (mode & 1);
    const unsigned pull_threads = 3 - push_threads;
    // Not 12: its read-ahead is shorter than the fed engine's first buffer,
    // which a public window never is.
    const uint32_t window_bits = 13 + ((mode >> 2 & 3) < 2 ? (mode >> 2 & 3) : 2);
    const unsigned compress_flags = (mode & 16) != 0 ? unsigned(DOVA_FLAG_NOCHECK) : 0u;
    const uint32_t hist_bits = dova::container_choose_hist_bits(window_bits, ~uint64_t(0));
    const uint64_t segment = (1 + (mode >> 1 & 1)) *
                             uint64_t(dova::container_block_limit(
                                 dova::container_choose_frame_bits(hist_bits)));
    const uint16_t offset = static_cast<uint16_t>(data[2] << 8 | data[3]);
    const Cuts in_cuts = read_cuts(data + 4);
    const Cuts out_cuts = read_cuts(data + 12);
    const size_t extra = (size_t(data[20]) << 8 | data[21]) % (segment + segment / 2);
    const Bytes file = expand(data + LAYOUT, size - LAYOUT,
                              dova::window_read_ahead(window_bits) + extra);

    dova::EncodeParams params;
    params.window_bits = window_bits;
    params.write_trailer = compress_flags == 0;
    params.segment_bytes = segment;
    params.threads_chosen = true;
    params.threads = pull_threads;
    dova::DriverResult pr;
    const Bytes stream = pull_segmented(params, file, pr);
    params.threads = push_threads;
    dova::CStream cs;
    const Bytes pushed = push_segmented(params, file, in_cuts, out_cuts, cs);
    const std::string what = "window " + std::to_string(window_bits) + ", segment " +
                             std::to_string(segment) + ", " + std::to_string(file.size()) +
                             " bytes, pull: " + describe_driver(pr);
    FUZZ_EXPECT(cs.seg != nullptr, "the cstream did not take the segmented path: " + what);
    FUZZ_EXPECT(pushed == stream, "the cstream's bytes are not the pull driver's: " + what);
    FUZZ_EXPECT(cs.bytes_in == pr.bytes_in && cs.bytes_out == pr.bytes_out && cs.crc == pr.crc &&
                    cs.HistBits() == pr.hist_bits && cs.frames == pr.frames,
                what);

    if ((data[1] & 128) != 0)
        expect_public_compress(file, 15, push_threads,
                               compress_flags, in_cuts, out_cuts);

    const Bytes in = decoder_input(stream, data[1], offset);
    const unsigned decode_flags = (mode & 32) != 0 ? unsigned(DOVA_FLAG_JOINED) : 0u;
    const unsigned long long memory_limit =
        (mode & 128) != 0 ? (unsigned long long)(offset) << 6 : 0;
    expect_same_decode(in, 1 + (mode >> 6 & 1), decode_flags, memory_limit, in_cuts, out_cuts);
    expect_no_output();
    return 0;
}
