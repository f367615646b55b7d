// The pull-style decompression driver: a loop over the push engine
// (DStream), which does all the decoding and judges the stream's end.
//
// The loop reads the stream ahead of the engine exactly as a reader
// refilling a buffer of 2^frame_bits bytes after each frame would see it
// (see Lookahead), and hands the engine one whole frame at a time, where it
// lies in the read buffer, so that the engine decodes it in place (or, with
// two threads, copies it into a slot of its command thread). The engine
// writes the output straight into the caller's sink in pieces of at least
// 4096 bytes, so the output, its pieces and what is written before a
// failure are the engine's. Between frames the loop reads ahead and reports
// progress; a failure it meets while reading (a read error) is raised once
// every frame before it has been performed, so the output, the events and
// the error of a damaged or unreadable stream do not depend on the thread
// count. The callbacks and events run on the calling thread only.
//
// Everything read is untrusted: the read-ahead only walks the frame heads
// to know how far to read, never past the stream's trailer, and the engine
// makes every check. Nothing is allocated beyond the header's window, two
// frames for the reader (at most 256 MB + 2 MB), the ring's slack, the
// engine's chunks and, with two threads, its two frame slots and chunks; with a
// memory limit, that sum is judged before any of it is allocated.
//
// The driver prints nothing: set-up and progress leave as events, and
// failed checks throw FatalStop for the library's entry point to report.

#include "stream/decoder.h"

#include <cstring>
#include <memory>
#include <new>

#include "stream/container.h"
#include "stream/decode_stage.h"
#include "stream/dstream.h"
#include "stream/trailer.h"
#include "support/bits.h"
#include "support/check.h"
#include "support/clock.h"
#include "support/memory.h"

namespace dova {

namespace {

constexpr uint64_t PROGRESS_STEP = uint64_t(1) << 23;

struct Progress {
    const StreamEvents* events;
    int64_t start_ms;
    uint64_t last_report = 0;

    void Report(uint64_t bytes_in, uint64_t bytes_out, bool first) const {
        StreamEvent ev;
        ev.kind = StreamEventKind::progress;
        ev.bytes_in = bytes_in;
        ev.bytes_out = bytes_out;
        ev.elapsed_ms = clock_ms() - start_ms;
        ev.first = first;
        events->Emit(ev);
    }

    // After each frame, once 8 MB more were written.
    void AfterFrame(uint64_t bytes_in, uint64_t bytes_out) {
        if (bytes_out - last_report < PROGRESS_STEP) return;
        Report(bytes_in, bytes_out, false);
        last_report = bytes_out;
    }
};

constexpr uint32_t FRAME_HEAD_SIZE = 12;
// Room past 2^frame_bits in the read buffer: a frame head and the trailer
// read a few bytes beyond one frame's worth.
constexpr uint32_t READ_SLACK = 64;

uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The read buffer: the stream's unparsed bytes, in place, from which the
// engine takes each frame. The walk over the frame heads only tells how far
// to read; every check on a frame is the engine's.
//
// The reader asks its source only for bytes of the stream: it walks the
// frame heads ahead of the decoding and reads a frame's bytes, the next
// frame head (12 bytes, of which after the last frame 4 are the terminator
// and 8 lie in the trailer or in what follows a plain stream), then the 20
// bytes after the terminator, and, after a plain stream only, the rest of
// the input. So nothing past a trailer is ever read. It keeps at least
// 2^frame_bits bytes ahead of the current frame where the stream has them,
// as a reader refilling a buffer of that size after each frame would, and
// bytes_in is that reader's count, whatever was really asked for.
//
// The buffer holds two frames' worth; the held bytes are moved to its
// front only once the current frame lies in its second half, so each byte
// is moved at most once whatever the frame size.
struct Lookahead {
    StreamSource* source;
    uint8_t* buf;           // 2 * capacity + READ_SLACK bytes
    uint32_t capacity;      // 2^frame_bits
    uint64_t base = 0;      // stream offset (after the header) of buf[0]
    uint64_t pos = 0;       // start of the current frame
    uint64_t read_end = 0;  // bytes read so far
    uint64_t scan = 0;      // the next frame head the walk has not passed
    bool walk_lost = false; // a head the walk cannot follow: the engine refuses it later
    bool end_known = false; // the stream's extent is known
    uint64_t extent = 0;    // once end_known: the stream's bytes after its header
    uint64_t bytes_in = 0;
    uint64_t frames = 0;    // frames passed
    StreamEndInfo end;
    uint8_t scratch[4096];

    uint8_t* At(uint64_t offset) { return buf + (offset - base); }

    // Reads until `goal` or the input's end.
    void FillTo(uint64_t goal) {
        if (goal <= read_end) return;
        read_end += source->Fill(At(read_end), static_cast<size_t>(goal - read_end));
    }

    void InputEnded() {
        end_known = true;
        extent = read_end;
    }

    // The terminator at `scan`: the bytes after it decide the stream's end.
    void ReadEnd() {
        const uint64_t post = scan + STREAM_TERMINATOR_SIZE;
        uint8_t after[TRAILER_SIZE];
        size_t held = read_end > post ? static_cast<size_t>(read_end - post) : 0;
        if (held > TRAILER_SIZE) held = TRAILER_SIZE;
        std::memcpy(after, At(post), held);
        int64_t belong = stream_end_read(after, held, *source, scratch, sizeof scratch, end);
        if (belong < 0) return;
        end_known = true;
        extent = post + static_cast<uint64_t>(belong);
        end.stream_size = STREAM_HEADER_SIZE + extent;
        // The first 20 of them stay in the buffer for the engine to judge
        // (READ_SLACK leaves room past the terminator's frame head); the rest
        // of a plain stream's input is only counted.
        const uint64_t kept = Min<uint64_t>(static_cast<uint64_t>(belong), TRAILER_SIZE);
        std::memcpy(At(post), after, static_cast<size_t>(kept));
        if (read_end < post + kept) read_end = post + kept;
    }

    // Reads ahead until 2^frame_bits bytes from the current frame on are
    // held, or the stream's end is known; then sets bytes_in.
    void ReadAhead() {
        const uint64_t target = pos + capacity;
        while (!end_known && read_end < target && !source->failed) {
            const bool ended = source->ended;
            if (walk_lost) {
                if (ended) InputEnded();
                else FillTo(target);
            } else if (read_end < scan + 4) {
                if (ended) InputEnded();
                else FillTo(scan + FRAME_HEAD_SIZE);
            } else if (load_be32(At(scan)) == 0) {
                ReadEnd();
            } else if (read_end < scan + FRAME_HEAD_SIZE) {
                if (ended) InputEnded();
                else FillTo(scan + FRAME_HEAD_SIZE);
            } else {
                const uint64_t size = uint64_t(load_be32(At(scan + 4))) + load_be32(At(scan + 8));
                const uint64_t next = scan + size;
                if (size < FRAME_HEAD_SIZE || size > capacity) walk_lost = true;
                else if (read_end >= next) scan = next;
                else if (ended) InputEnded();
                else FillTo(next + FRAME_HEAD_SIZE < target + FRAME_HEAD_SIZE ? next + FRAME_HEAD_SIZE
                                                                             : target + FRAME_HEAD_SIZE);
            }
        }
        // Pass every frame already held, so that the walk never falls
        // behind the decoding.
        while (!end_known && !walk_lost && read_end >= scan + FRAME_HEAD_SIZE &&
               load_be32(At(scan)) != 0) {
            const uint64_t size = uint64_t(load_be32(At(scan + 4))) + load_be32(At(scan + 8));
            if (size < FRAME_HEAD_SIZE || size > capacity) {
                walk_lost = true;
                break;
            }
            if (read_end < scan + size) break;
            scan += size;
        }
        bytes_in = end_known && extent < target ? extent : target;
    }

    // At the terminator: makes sure what follows it was examined; false
    // when the read failed.
    bool Finish() {
        if (!end_known) {
            CHECK(scan == pos && !walk_lost);
            ReadEnd();
        }
        return !source->failed;
    }

    // Starts reading; false when the read failed.
    bool Start() {
        ReadAhead();
        return !source->failed;
    }

    // The bytes held from the current frame on, at most 2^frame_bits: what a
    // frame is judged on (a reader with one buffer of that size holds no
    // more).
    uint32_t Held() const {
        uint64_t held = (end_known && extent < read_end ? extent : read_end) - pos;
        return static_cast<uint32_t>(held > capacity ? capacity : held);
    }

    // The size of the whole, sound frame at the front, or 0 when the bytes
    // held show none (the terminator, a head the engine will refuse, or a
    // stream cut inside its frame).
    uint32_t WholeFrame() {
        const uint32_t held = Held();
        if (held < FRAME_HEAD_SIZE || load_be32(At(pos)) == 0) return 0;
        const uint32_t rans_offset = load_be32(At(pos + 4));
        const uint32_t rans_size = load_be32(At(pos + 8));
        const uint64_t size = uint64_t(rans_offset) + rans_size;
        if (rans_offset < 16 || rans_size < 16 || size > held) return 0;
        return static_cast<uint32_t>(size);
    }

    // Drops the current frame's size bytes and reads ahead; false when the
    // read failed.
    bool Advance(uint32_t size) {
        pos += size;
        frames++;
        if (pos - base >= capacity) {
            std::memmove(buf, At(pos), static_cast<size_t>(read_end - pos));
            base = pos;
        }
        ReadAhead();
        return !source->failed;
    }
};

constexpr uint32_t FRAME_COUNT_SIZE = 4;
// Frames fed and not yet performed: at most two in the command thread's
// slots and one per chunk in its ring, plus the one being performed.
constexpr uint32_t FRAME_COUNTS_HELD = 2 * (DSTREAM_PIPE_FRAMES + DSTREAM_PIPE_CHUNKS);

// The frames handed to the engine and their read-ahead counts, to report
// each one's progress once its output is performed: at once when its count
// is known, else (one thread: the frame is done before the loop reads on)
// right after the read.
struct FrameCounts {
    Progress* progress;
    uint64_t in_after[FRAME_COUNTS_HELD] = {};
    uint64_t fed = 0;        // frames handed to the engine
    uint64_t counted = 0;    // frames whose read-ahead count is known
    uint64_t done = 0;       // frames performed
    bool waiting = false;    // a frame done before its count was known
    uint64_t waiting_out = 0;

    static void Done(void* ctx, uint64_t bytes_out) {
        FrameCounts& c = *static_cast<FrameCounts*>(ctx);
        const uint64_t index = c.done++;
        CHECK(c.fed - index <= FRAME_COUNTS_HELD);
        if (index < c.counted) {
            c.progress->AfterFrame(c.in_after[index % (FRAME_COUNTS_HELD)], bytes_out);
        } else {
            c.waiting = true;
            c.waiting_out = bytes_out;
        }
    }

    // The read after the last frame fed is done: its count is known.
    void Counted(uint64_t bytes_in) {
        in_after[counted % (FRAME_COUNTS_HELD)] = bytes_in;
        counted++;
        if (waiting) {
            waiting = false;
            progress->AfterFrame(bytes_in, waiting_out);
        }
    }
};

// Hands the engine `n` bytes at `at`; they must all be taken (the engine
// always takes a whole frame or the bytes after a terminator).
DStreamStatus feed(DStream& engine, const uint8_t* at, size_t n, bool finish) {
    size_t used = n;
    size_t room = 0;
    uint8_t none[1];
    DStreamStatus status = engine.Run(at, &used, none, &room, finish);
    CHECK(status != DStreamStatus::more || used == n);
    return status;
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

uint64_t decoder_memory_bytes(uint32_t hist_bits, uint32_t frame_bits, uint32_t threads) {
    const uint64_t frame = uint64_t(1) << frame_bits;
    const uint64_t chunk = uint64_t(DECODE_CHUNK_OPS) * sizeof(DecodeOp) + DECODE_CHUNK_LITERALS +
                           DECODE_LITERALS_SLACK;
    uint64_t bytes = decode_ring_size(1u << hist_bits) + 2 * frame + READ_SLACK +
                     sizeof(CommandStage) + sizeof(Lookahead);
    bytes += threads >= 2 ? DSTREAM_PIPE_FRAMES * frame + DSTREAM_PIPE_CHUNKS * chunk : chunk;
    return bytes;
}

DriverResult decode_stream(const DecodeParams& params, StreamSource& source, StreamSink* sink,
                           const StreamEvents& events, StreamEndInfo& end_info) {
    DriverResult result;
    result.threads = 1;
    uint8_t header[STREAM_HEADER_SIZE];
    size_t header_read = STREAM_HEADER_SIZE;
    if (params.header != nullptr) {
        std::memcpy(header, params.header, STREAM_HEADER_SIZE);
    } else {
        header_read = source.Fill(header, STREAM_HEADER_SIZE);
        if (source.failed) return read_failed(result, source);
    }

    // The engine checks the header, judges the memory limit (two threads
    // when they fit, else one, else nothing is allocated), allocates and
    // reports its set-up.
    std::unique_ptr<DStream> engine_box(new (std::nothrow) DStream);
    if (!engine_box) out_of_memory(sizeof(DStream));
    DStream& engine = *engine_box;
    DStreamParams dp;
    dp.threads = params.threads;
    dp.memory_limit = params.memory_limit;
    dp.pull = true;
    dp.sink = sink;
    dp.before_thread_start = params.before_thread_start;
    engine.Init(dp, events);
    {
        DStreamStatus status = feed(engine, header, header_read, header_read < STREAM_HEADER_SIZE);
        result.hist_bits = engine.hist_bits;
        result.frame_bits = engine.frame_bits;
        if (status == DStreamStatus::memlimit) {
            result.error = DriverError::memory_limit;
            result.memory_bytes = engine.memory_bytes;
            return result;
        }
    }
    const uint32_t frame_capacity = 1u << engine.frame_bits;

    std::unique_ptr<uint8_t[]> frame_buf =
        alloc_array<uint8_t>(size_t(2) * frame_capacity + READ_SLACK);
    std::unique_ptr<Lookahead> reader_box(new (std::nothrow) Lookahead{});
    if (!reader_box) out_of_memory(sizeof(Lookahead));
    Lookahead& reader = *reader_box;
    reader.source = &source;
    reader.buf = frame_buf.get();
    reader.capacity = frame_capacity;
    if (!reader.Start()) return read_failed(result, source);
    Progress progress{&events, engine.start_ms};
    progress.Report(reader.bytes_in, 0, true);
    result.threads = engine.ThreadsUsed();

    FrameCounts counts{&progress};
    engine.frame_done_fn = &FrameCounts::Done;
    engine.frame_done_ctx = &counts;
    for (;;) {
        const uint8_t* at = reader.At(reader.pos);
        const uint32_t held = reader.Held();
        if (held >= FRAME_COUNT_SIZE && load_be32(at) == 0) {
            // The terminator: the engine performs every frame, writes the
            // rest of the output and waits for what follows.
            if (feed(engine, at, FRAME_COUNT_SIZE, false) == DStreamStatus::write_failed)
                return write_failed(result, *sink);
            break;
        }
        const uint32_t size = reader.WholeFrame();
        if (size == 0) {
            // The engine refuses what is held, once the frames before it
            // are performed (unless writing them fails).
            if (feed(engine, at, held, true) == DStreamStatus::write_failed)
                return write_failed(result, *sink);
            CHECK_MSG(false, "consumed_frame_size <= frame_read");
        }
        if (feed(engine, at, size, false) == DStreamStatus::write_failed)
            return write_failed(result, *sink);
        counts.fed++;
        if (!reader.Advance(size)) {
            if (!engine.Drain()) return write_failed(result, *sink);
            return read_failed(result, source);
        }
        counts.Counted(reader.bytes_in);
    }
    result.bytes_in = reader.bytes_in;
    result.bytes_out = engine.copy.bytes_out;
    result.crc = engine.copy.crc;
    result.frames = engine.stream_frames;
    result.elapsed_ms = clock_ms() - engine.start_ms;

    // What follows the terminator: the trailer, other bytes, or nothing.
    // The engine judges the first 20 bytes; after a plain stream the rest of
    // the input was read, and whether the stream ended early told, here.
    if (!reader.Finish()) return read_failed(result, source);
    end_info = reader.end;
    const uint64_t post = reader.pos + FRAME_COUNT_SIZE;
    const uint64_t after = Min<uint64_t>(reader.extent - post, TRAILER_SIZE);
    feed(engine, reader.At(post), static_cast<size_t>(after), after < TRAILER_SIZE);
    if (engine.last_end.end != StreamEnd::plain) {
        end_info.end = engine.last_end.end;
        end_info.stored_size = engine.last_end.stored_size;
        end_info.stored_crc = engine.last_end.stored_crc;
    }
    return result;
}

}  // namespace dova
