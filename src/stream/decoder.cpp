// The decompression driver.
//
// The stream's unparsed bytes sit in a buffer of one frame (2^frame_bits
// bytes, which the writer never exceeds). Each frame is made current by
// DecodeFrame::Init, decoded command by command into the window ring and a
// small staging buffer, then dropped from the front of the buffer, which is
// refilled. Staged bytes are written and checksummed in chunks of at least
// 4096 bytes.
//
// Everything read is untrusted. The frame reader keeps every read inside
// the bytes held; this driver rejects a distance that is 0 (dv + 1
// wrapping), beyond the window or beyond the bytes decoded so far, and the
// never-written command 3, before any copy; a match longer than the longest
// the writer makes; and a frame that decodes to more than one block, before
// its excess is written. So no byte of the ring is read before it was
// written, one frame never turns into more than a block of output, and
// nothing is allocated beyond the header's window and frame sizes (at most
// 256 MB + 1 MB).
//
// The driver prints nothing: set-up and progress leave as events, and
// failed checks throw FatalStop for the library's entry point to report.

#include "stream/decoder.h"

#include <cstring>

#include "entropy/decode_frame.h"
#include "match/match_table.h"
#include "match/ring_dictionary.h"
#include "model/model.h"
#include "stream/container.h"
#include "stream/trailer.h"
#include "support/bits.h"
#include "support/check.h"
#include "support/clock.h"
#include "support/crc32.h"
#include "support/memory.h"

namespace dova {

namespace {

// Flushed as soon as it holds 4096 bytes at the start of a command; one
// command adds at most 262 + 5 bytes.
constexpr uint32_t STAGING_FLUSH = 4096;
constexpr uint32_t STAGING_SIZE = 4608;
constexpr uint32_t COMMAND_MAX_BYTES = 262 + 5;
static_assert(STAGING_FLUSH - 1 + COMMAND_MAX_BYTES <= STAGING_SIZE);

constexpr uint64_t PROGRESS_STEP = uint64_t(1) << 23;

struct Output {
    StreamSink* sink;
    uint8_t* staging;
    uint32_t staged = 0;
    uint64_t bytes_out = 0;
    uint32_t crc = 0;

    // Writes and checksums the staged bytes; false when the write failed.
    bool Flush() {
        bytes_out += staged;
        if (sink != nullptr && !sink->Write(staging, staged)) return false;
        crc = crc32_calc(staging, staged, crc);
        staged = 0;
        return true;
    }
};

// Two possibly overlapping pieces of WIDTH bytes cover n bytes (WIDTH to
// twice the width): both are loaded before either is stored.
template <size_t WIDTH>
inline void copy_two_pieces(const uint8_t* s, uint8_t* d, uint8_t* out, uint32_t n) {
    uint8_t a[WIDTH], b[WIDTH];
    std::memcpy(a, s, WIDTH);
    std::memcpy(b, s + n - WIDTH, WIDTH);
    std::memcpy(d, a, WIDTH);
    std::memcpy(d + n - WIDTH, b, WIDTH);
    std::memcpy(out, a, WIDTH);
    std::memcpy(out + n - WIDTH, b, WIDTH);
}

// Copies n bytes (2..32) from s to both d and out, loading every byte
// before storing any: first and last pieces of width 16, 8, 4 or 2.
inline void copy_short(const uint8_t* s, uint8_t* d, uint8_t* out, uint32_t n) {
    if (n >= 16)
        copy_two_pieces<16>(s, d, out, n);
    else if (n >= 8)
        copy_two_pieces<8>(s, d, out, n);
    else if (n >= 4)
        copy_two_pieces<4>(s, d, out, n);
    else
        copy_two_pieces<2>(s, d, out, n);
}

// Copies len bytes from delta back into the ring at hist_pos and to out.
// Each byte is read after the previous one was written, so a distance below
// the length repeats the last delta bytes as a pattern. Where neither the
// source nor the destination wraps around the ring, the copy runs in whole
// pieces: at once when the distance covers the length, else in pieces no
// wider than the span already copied, which keeps the pattern exact.
inline void copy_match(uint8_t* ring, uint32_t hist_mask, uint32_t hist_pos, uint32_t delta,
                       uint32_t len, uint8_t* out) {
    const uint32_t src = (hist_pos - delta) & hist_mask;
    const uint32_t dst = hist_pos & hist_mask;
    if (DOVA_LIKELY(src <= hist_mask - len + 1 && dst <= hist_mask - len + 1)) {
        const uint8_t* s = ring + src;
        uint8_t* d = ring + dst;
        if (delta >= len && len <= 32) {
            // Shaped for speed: most matches are short, and a library call
            // per copy cost more than the copy. Two pieces of the largest
            // width not above len cover it exactly (they overlap in the
            // middle); both are loaded before anything is stored, which is
            // what memmove gives, and nothing past len is written.
            copy_short(s, d, out, len);
            return;
        }
        if (delta >= len) {
            // The source may lie just above the destination in the ring (a
            // distance close to the window size); reading ahead of the writes
            // then sees the old bytes, which is what memmove gives.
            std::memmove(d, s, len);
        } else if (delta == 1) {
            std::memset(d, s[0], len);
        } else {
            // copied stays a multiple of delta, so s[0..n) is what the next
            // n bytes must repeat, and s[0..n) ends at or before d + copied.
            uint32_t copied = 0;
            while (copied < len) {
                uint32_t n = Min(delta + copied, len - copied);
                std::memcpy(d + copied, s, n);
                copied += n;
            }
        }
        std::memcpy(out, d, len);
        return;
    }
    for (uint32_t i = 0; i < len; i++) {
        uint8_t c = ring[(hist_pos - delta) & hist_mask];
        ring[hist_pos & hist_mask] = c;
        hist_pos++;
        out[i] = c;
    }
}

void report_progress(const StreamEvents& events, int64_t start_ms, uint64_t bytes_in,
                     uint64_t bytes_out, bool first) {
    StreamEvent ev;
    ev.kind = StreamEventKind::progress;
    ev.bytes_in = bytes_in;
    ev.bytes_out = bytes_out;
    ev.elapsed_ms = clock_ms() - start_ms;
    ev.first = first;
    events.Emit(ev);
}

DriverResult read_failed(DriverResult& result, const StreamSource& source) {
    result.error = DriverError::read_failed;
    result.sys_errno = source.err;
    return result;
}

DriverResult write_failed(DriverResult& result, const StreamSink& sink) {
    result.error = DriverError::write_failed;
    result.sys_errno = sink.err;
    return result;
}

// A frame's output so far against the most one block can hold.
inline void check_frame_output(uint32_t frame_len, uint32_t block_limit) {
    if (DOVA_UNLIKELY(frame_len > block_limit))
        check_failed_format("frame_len <= block_len: a frame decodes to more than %u bytes "
                            "(%u so far)",
                            block_limit, frame_len);
}

}  // namespace

void decoder_read_header(const uint8_t (&header)[STREAM_HEADER_SIZE], size_t header_read,
                         uint32_t& hist_bits, uint32_t& frame_bits) {
    if (header_read != STREAM_HEADER_SIZE) not_a_stream("fread(header, 1, 4, fin) == 4");
    hist_bits = uint32_t(header[0]) << 8 | header[1];
    frame_bits = uint32_t(header[2]) << 8 | header[3];
    if (hist_bits < HIST_BITS_MIN) not_a_stream("hist_bits >= 12");
    if (hist_bits > HIST_BITS_MAX) not_a_stream("hist_bits <= 28");
    if (frame_bits < FRAME_BITS_READ_MIN) not_a_stream("frame_bits >= 12");
    if (frame_bits > FRAME_BITS_READ_MAX) not_a_stream("frame_bits <= 20");
}

DriverResult decode_stream(const DecodeParams& params, StreamSource& source, StreamSink* sink,
                           const StreamEvents& events, StreamEndInfo& end_info) {
    DriverResult result;
    result.threads = 1;
    uint8_t header[STREAM_HEADER_SIZE];
    size_t header_read = source.Fill(header, STREAM_HEADER_SIZE);
    if (source.failed) return read_failed(result, source);
    uint32_t hist_bits = 0;
    uint32_t frame_bits = 0;
    decoder_read_header(header, header_read, hist_bits, frame_bits);
    result.hist_bits = hist_bits;
    result.frame_bits = frame_bits;

    const uint32_t window = 1u << hist_bits;
    std::unique_ptr<uint8_t[]> ring = alloc_array<uint8_t>(window);
    // Written once through; large pages save a fault per 4 KB.
    advise_huge_pages(ring.get(), window);
    RingDictionary dict{};
    dict.hist_buf = ring.get();
    dict.hist_bits = hist_bits;
    dict.hist_mask = window - 1;
    dict.hist_pos = 0;

    Model model;
    model_init(model);

    const uint32_t frame_capacity = 1u << frame_bits;
    // The writer never puts more than one block into a frame; a frame that
    // decodes to more is damaged, and is stopped before its excess is out.
    const uint32_t block_limit = container_block_limit(frame_bits);
    {
        StreamEvent ev;
        ev.kind = StreamEventKind::memory;
        ev.model_kb = 2;
        ev.dictionary_kb = (dict.hist_mask + 1024) >> 10;
        ev.frame_kb = (frame_capacity + 1023) >> 10;
        ev.hist_bits = hist_bits;
        ev.frame_bits = frame_bits;
        events.Emit(ev);
    }
    const int64_t start_ms = clock_ms();

    std::unique_ptr<uint8_t[]> frame_buf = alloc_array<uint8_t>(frame_capacity);
    std::unique_ptr<uint8_t[]> staging = alloc_array<uint8_t>(STAGING_SIZE);
    Output out{sink, staging.get()};

    uint32_t frame_read = static_cast<uint32_t>(source.Fill(frame_buf.get(), frame_capacity));
    if (source.failed) return read_failed(result, source);
    uint64_t bytes_in = frame_read;
    uint64_t last_report = 0;
    report_progress(events, start_ms, bytes_in, out.bytes_out, true);

    uint8_t* const ring_buf = dict.hist_buf;
    const uint32_t hist_mask = dict.hist_mask;
    DecodeFrame frame;
    uint64_t frames = 0;
    for (;;) {
        // Init refuses a head, lanes or size beyond the bytes held, including
        // fewer than 4 bytes where the terminator should be.
        int32_t consumed_frame_size = frame.Init(frame_buf.get(), frame_buf.get() + frame_read);
        if (consumed_frame_size == FRAME_END_MARKER) break;
        CHECK_MSG(static_cast<uint32_t>(consumed_frame_size) <= frame_read,
                  "consumed_frame_size <= frame_read");
        frames++;

        // A valid stream needs at most one rebase here; the block limit
        // below keeps a damaged one to the same.
        while (dict.hist_pos >= 2 * window) dict.Shift(window);

        uint32_t hist_pos = dict.hist_pos;
        const uint32_t frame_start_pos = hist_pos;
        while (frame.num_syms != 0) {
            if (out.staged >= STAGING_FLUSH) {
                check_frame_output(hist_pos - frame_start_pos, block_limit);
                if (!out.Flush()) return write_failed(result, *sink);
            }
            int32_t cmd = model_decode_cmd(frame, model);
            if (cmd == 0) {
                uint8_t c = static_cast<uint8_t>(model_decode_literal(frame, model));
                ring_buf[hist_pos & hist_mask] = c;
                hist_pos++;
                out.staging[out.staged++] = c;
                continue;
            }
            uint32_t delta;
            uint32_t len;
            if (cmd == 1) {
                uint32_t lv = model_decode_lv(frame, model);
                delta = model_decode_dv(frame, model, lv) + 1;
                len = lv + get_match_min(delta);
                model.rep.Add(delta);
            } else if (cmd == 2) {
                uint32_t slot = frame.ReadBits(2);
                uint32_t lv = model_decode_lv(frame, model);
                delta = model.rep.deltas[slot];
                len = lv + get_match_min(delta);
            } else {
                CHECK_MSG(false, "cmd != 3");
            }
            // Distance 0 and distances past the window or the decoded bytes
            // would copy ring bytes that were never written.
            CHECK_MSG(delta != 0 && delta <= hist_mask && delta <= hist_pos, "dict.hist_pos >= dv");
            CHECK_MSG(len <= MATCH_MAX, "len <= 264");
            check_frame_output(hist_pos + len - frame_start_pos, block_limit);
            copy_match(ring_buf, hist_mask, hist_pos, delta, len, out.staging + out.staged);
            hist_pos += len;
            out.staged += len;
        }
        check_frame_output(hist_pos - frame_start_pos, block_limit);
        dict.hist_pos = hist_pos;

        uint32_t rest = frame_read - static_cast<uint32_t>(consumed_frame_size);
        std::memmove(frame_buf.get(), frame_buf.get() + consumed_frame_size, rest);
        frame_read = rest;
        size_t n = source.Fill(frame_buf.get() + frame_read, frame_capacity - frame_read);
        if (source.failed) return read_failed(result, source);
        bytes_in += n;
        frame_read += static_cast<uint32_t>(n);

        if (out.bytes_out - last_report >= PROGRESS_STEP) {
            report_progress(events, start_ms, bytes_in, out.bytes_out, false);
            last_report = out.bytes_out;
        }
    }

    if (out.staged != 0 && !out.Flush()) return write_failed(result, *sink);
    result.bytes_in = bytes_in;
    result.bytes_out = out.bytes_out;
    result.crc = out.crc;
    result.frames = frames;
    result.elapsed_ms = clock_ms() - start_ms;

    // What follows the terminator: the trailer, other bytes, or nothing.
    if (params.examine_end) {
        const uint32_t past = frame_read - STREAM_TERMINATOR_SIZE;
        if (!stream_end_examine(frame_buf.get() + STREAM_TERMINATOR_SIZE, past, source,
                                staging.get(), STAGING_SIZE, true, out.bytes_out, out.crc,
                                end_info))
            return read_failed(result, source);
    }
    return result;
}


}  // namespace dova
