// The decompression driver.
//
// The stream's unparsed bytes sit in the frame reader's buffer, which holds
// at least one frame's worth (2^frame_bits bytes, which the writer never
// exceeds) ahead of the current frame where the stream has them. Each frame
// is made current by DecodeFrame::Init in place, decoded, then dropped, and
// the reader reads ahead again, never past the stream's trailer (see
// FrameReader). Decoding runs as two stages (see
// decode_stage.h): the command stage turns the frame into chunks of
// commands, the copy stage performs them on the window ring and writes the
// output in pieces of at least 4096 bytes.
//
// On one thread the driver alternates the stages chunk by chunk while the
// frame stays in the read buffer. On two, the command stage runs on its own
// thread, and this thread reads, copies each frame into one of two frame
// slots for it, and performs the chunks it returns through a ring of four.
// Reading goes ahead exactly as on one thread (the same refills after the
// same frames), only earlier; a failure it meets there (a read error, a
// frame head Init refuses) is held back until every frame before it has
// been performed, which is where the one-thread loop would have met it. So
// the output, the events and the error of a damaged or unreadable stream do
// not depend on the thread count. The callbacks and events run on this
// thread only. The second thread is joined on every way out, a thrown
// failure included.
//
// Everything read is untrusted. The frame reader keeps every read inside
// the bytes held; the command stage rejects a distance that is 0 (dv + 1
// wrapping), beyond the window or beyond the bytes decoded so far, and the
// never-written command 3, before the command reaches the copy stage; a
// match longer than the longest the writer makes; and a frame that decodes
// to more than one block, before its excess is written. So no byte of the
// ring is read before it was written, one frame never turns into more than
// a block of output, and nothing is allocated beyond the header's window
// and two frames for the reader (at most 256 MB + 2 MB), the two-thread
// buffers (two frames and 97 KB of chunks) and 24 KB of chunk for one
// thread; with a memory limit, that sum is judged before any of it is
// allocated.
//
// The driver prints nothing: set-up and progress leave as events, and
// failed checks throw FatalStop for the library's entry point to report.

#include "stream/decoder.h"

#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "entropy/decode_frame.h"
#include "stream/container.h"
#include "stream/decode_queue.h"
#include "stream/decode_stage.h"
#include "stream/trailer.h"
#include "support/bits.h"
#include "support/check.h"
#include "support/clock.h"
#include "support/memory.h"

namespace dova {

namespace {

constexpr uint64_t PROGRESS_STEP = uint64_t(1) << 23;

// Frames held for the command thread: one it decodes, one read ahead. The
// reader copies a frame in a small fraction of the time it takes to decode,
// so a second slot already keeps the command thread fed.
constexpr uint32_t PIPE_FRAMES = 2;
// Chunks in flight from the command thread: enough to absorb the unevenness
// of either stage over a few thousand commands (literal-heavy stretches
// decode slower, long matches copy slower). Eight measured no faster.
constexpr uint32_t PIPE_CHUNKS = 4;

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

// The read buffer: the stream's unparsed bytes, in place.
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
struct FrameReader {
    StreamSource* source;
    uint8_t* buf;           // 2 * capacity + READ_SLACK bytes
    uint32_t capacity;      // 2^frame_bits
    uint64_t base = 0;      // stream offset (after the header) of buf[0]
    uint64_t pos = 0;       // start of the current frame
    uint64_t read_end = 0;  // bytes read so far
    uint64_t scan = 0;      // the next frame head the walk has not passed
    bool walk_lost = false; // a head the walk cannot follow: Init refuses it later
    bool end_known = false; // the stream's extent is known
    uint64_t extent = 0;    // once end_known: the stream's bytes after its header
    uint64_t bytes_in = 0;
    uint64_t frames = 0;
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

    // Makes the frame at the front current and returns its size, or 0 at
    // the terminator. Init sees at most 2^frame_bits bytes, and refuses a
    // head, lanes or size beyond the bytes held, including fewer than 4
    // bytes where the terminator should be.
    uint32_t Begin(DecodeFrame& frame) {
        uint64_t held = (end_known && extent < read_end ? extent : read_end) - pos;
        if (held > capacity) held = capacity;
        int32_t size = frame.Init(At(pos), At(pos) + held);
        if (size == FRAME_END_MARKER) return 0;
        CHECK_MSG(static_cast<uint32_t>(size) <= held, "consumed_frame_size <= frame_read");
        frames++;
        return static_cast<uint32_t>(size);
    }

    // Drops the current frame's size bytes and reads ahead; false when the
    // read failed.
    bool Advance(uint32_t size) {
        pos += size;
        if (pos - base >= capacity) {
            std::memmove(buf, At(pos), static_cast<size_t>(read_end - pos));
            base = pos;
        }
        ReadAhead();
        return !source->failed;
    }
};

// Buffers for one chunk's commands, from set-up.
struct ChunkStore {
    std::unique_ptr<DecodeOp[]> ops;
    std::unique_ptr<uint8_t[]> lits;

    void Allocate(DecodeChunk* chunks, uint32_t count) {
        ops = alloc_array<DecodeOp>(size_t(count) * DECODE_CHUNK_OPS);
        const size_t lits_size = DECODE_CHUNK_LITERALS + DECODE_LITERALS_SLACK;
        // Zeroed: a short literal run moves as one word, which may read the
        // slack past what was stored.
        lits = alloc_array_zeroed<uint8_t>(count * lits_size);
        for (uint32_t i = 0; i < count; i++) {
            chunks[i].ops = ops.get() + size_t(i) * DECODE_CHUNK_OPS;
            chunks[i].lits = lits.get() + i * lits_size;
        }
    }
};

// Both stages on the calling thread, one chunk at a time.
DriverError run_one_thread(FrameReader& reader, CommandStage& commands, CopyStage& copy,
                           Progress& progress) {
    DecodeChunk chunk;
    ChunkStore store;
    store.Allocate(&chunk, 1);
    DecodeFrame frame;
    for (;;) {
        uint32_t size = reader.Begin(frame);
        if (size == 0) return DriverError::none;
        commands.BeginFrame();
        do {
            commands.Fill(frame, chunk);
            if (!copy.Apply(chunk)) return DriverError::write_failed;
            if (chunk.failed) throw chunk.stop;
        } while (!chunk.frame_last);
        if (!reader.Advance(size)) return DriverError::read_failed;
        progress.AfterFrame(reader.bytes_in, copy.bytes_out);
    }
}

// What the two threads share. Each counter has one writer (named); entries
// of a ring belong to the side the counters say they belong to.
struct DecodePipeline {
    struct Slot {
        std::unique_ptr<uint8_t[]> bytes;  // 2^frame_bits
        DecodeFrame frame;
        uint64_t bytes_in_after;
    };
    Slot slots[PIPE_FRAMES];
    DecodeChunk chunks[PIPE_CHUNKS];
    ChunkStore store;
    CommandStage* commands = nullptr;

    alignas(64) std::atomic<uint32_t> frames_pushed{0};  // caller
    alignas(64) std::atomic<uint32_t> frames_taken{0};   // command thread, once decoded
    alignas(64) std::atomic<uint32_t> chunks_pushed{0};  // command thread
    alignas(64) std::atomic<uint32_t> chunks_freed{0};   // caller
    alignas(64) std::atomic<bool> stop{false};           // caller
    std::atomic<bool> broke{false};                      // command thread
    std::exception_ptr error;  // written before `broke`, read after it
    DecodeSignal command_wake;  // raised by the caller
    DecodeSignal caller_wake;   // raised by the command thread
    std::thread thread;

    DecodePipeline(CommandStage& stage, uint32_t frame_capacity) : commands(&stage) {
        for (Slot& s : slots) s.bytes = alloc_array<uint8_t>(frame_capacity);
        store.Allocate(chunks, PIPE_CHUNKS);
    }
    ~DecodePipeline() { Join(); }

    void Join() {
        if (!thread.joinable()) return;
        stop.store(true, std::memory_order_release);
        command_wake.Raise();
        thread.join();
    }

    // Command thread: waits until ready() holds; false once told to stop.
    template <class Ready>
    bool CommandWait(Ready&& ready) {
        for (;;) {
            uint32_t seen = command_wake.Prepare();
            if (stop.load(std::memory_order_acquire)) return false;
            if (ready()) return true;
            command_wake.Wait(seen);
        }
    }

    void CommandMain() {
        try {
            uint32_t taken = 0;
            uint32_t pushed = 0;
            for (;;) {
                if (!CommandWait([&] {
                        return frames_pushed.load(std::memory_order_acquire) != taken;
                    }))
                    return;
                Slot& slot = slots[taken % PIPE_FRAMES];
                commands->BeginFrame();
                bool frame_done = false;
                while (!frame_done) {
                    if (!CommandWait([&] {
                            return pushed - chunks_freed.load(std::memory_order_acquire) <
                                   PIPE_CHUNKS;
                        }))
                        return;
                    DecodeChunk& chunk = chunks[pushed % PIPE_CHUNKS];
                    commands->Fill(slot.frame, chunk);
                    frame_done = chunk.frame_last || chunk.failed;
                    if (frame_done) {
                        chunk.bytes_in_after = slot.bytes_in_after;
                        frames_taken.store(++taken, std::memory_order_release);
                    }
                    chunks_pushed.store(++pushed, std::memory_order_release);
                    caller_wake.Raise();
                    // A failed check ends the stage; the caller raises it.
                    if (chunk.failed) return;
                }
            }
        } catch (...) {
            error = std::current_exception();
            broke.store(true, std::memory_order_release);
            caller_wake.Raise();
        }
    }
};

// The calling thread's side: reading ahead into the frame slots, and
// performing the chunks in order.
DriverError run_two_threads(DecodePipeline& p, FrameReader& reader, CopyStage& copy,
                            Progress& progress) {
    uint32_t pushed = 0;
    uint32_t freed = 0;
    uint32_t frames_done = 0;
    // Once reading stopped: what stopped it, raised when every frame read
    // before it has been performed.
    bool reading_done = false;
    DriverError read_error = DriverError::none;
    bool head_failed = false;
    FatalStop head_stop;
    for (;;) {
        if (reading_done && frames_done == pushed) break;
        const uint32_t seen = p.caller_wake.Prepare();
        if (!reading_done && pushed - p.frames_taken.load(std::memory_order_acquire) < PIPE_FRAMES) {
            DecodePipeline::Slot& slot = p.slots[pushed % PIPE_FRAMES];
            try {
                uint32_t size = reader.Begin(slot.frame);
                if (size == 0) {
                    reading_done = true;
                    continue;
                }
                std::memcpy(slot.bytes.get(), reader.At(reader.pos), size);
                slot.frame.Relocate(slot.bytes.get());
                bool read_ok = reader.Advance(size);
                slot.bytes_in_after = reader.bytes_in;
                p.frames_pushed.store(++pushed, std::memory_order_release);
                p.command_wake.Raise();
                if (!read_ok) {
                    reading_done = true;
                    read_error = DriverError::read_failed;
                }
            } catch (const FatalStop& stop) {
                reading_done = true;
                head_failed = true;
                head_stop = stop;
            }
            continue;
        }
        if (freed != p.chunks_pushed.load(std::memory_order_acquire)) {
            const DecodeChunk& chunk = p.chunks[freed % PIPE_CHUNKS];
            if (!copy.Apply(chunk)) return DriverError::write_failed;
            if (chunk.failed) {
                FatalStop stop = chunk.stop;
                p.Join();
                throw stop;
            }
            const bool last = chunk.frame_last;
            const uint64_t bytes_in_after = chunk.bytes_in_after;
            p.chunks_freed.store(++freed, std::memory_order_release);
            p.command_wake.Raise();
            if (last) {
                frames_done++;
                if (reading_done && frames_done == pushed && read_error != DriverError::none)
                    return read_error;
                progress.AfterFrame(bytes_in_after, copy.bytes_out);
            }
            continue;
        }
        if (p.broke.load(std::memory_order_acquire)) {
            p.Join();
            std::rethrow_exception(p.error);
        }
        p.caller_wake.Wait(seen);
    }
    p.Join();
    if (head_failed) throw head_stop;
    return read_error;
}

// Starts the command thread; false when it could not be started.
bool pipeline_start(DecodePipeline& p, const DecodeParams& params) {
    try {
        if (params.before_thread_start != nullptr) params.before_thread_start();
        p.thread = std::thread([&p] { p.CommandMain(); });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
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
    uint64_t bytes = (uint64_t(1) << hist_bits) + 2 * frame + READ_SLACK + DECODE_STAGING_SIZE +
                     sizeof(CommandStage) + sizeof(FrameReader);
    bytes += threads >= 2 ? PIPE_FRAMES * frame + PIPE_CHUNKS * chunk : chunk;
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
    uint32_t hist_bits = 0;
    uint32_t frame_bits = 0;
    decoder_read_header(header, header_read, hist_bits, frame_bits);
    result.hist_bits = hist_bits;
    result.frame_bits = frame_bits;

    // The limit is judged before anything is allocated: with two threads
    // when they fit, else with one, else not at all.
    uint32_t threads = params.threads >= 2 ? 2 : 1;
    if (params.memory_limit != 0) {
        if (threads == 2 && decoder_memory_bytes(hist_bits, frame_bits, 2) > params.memory_limit)
            threads = 1;
        const uint64_t asked = decoder_memory_bytes(hist_bits, frame_bits, threads);
        if (asked > params.memory_limit) {
            result.error = DriverError::memory_limit;
            result.memory_bytes = asked;
            return result;
        }
    }

    const uint32_t window = 1u << hist_bits;
    std::unique_ptr<uint8_t[]> ring = alloc_array<uint8_t>(window);
    // Written once through; large pages save a fault per 4 KB.
    advise_huge_pages(ring.get(), window);
    const uint32_t frame_capacity = 1u << frame_bits;
    {
        StreamEvent ev;
        ev.kind = StreamEventKind::memory;
        ev.model_kb = 2;
        ev.dictionary_kb = (window - 1 + 1024) >> 10;
        ev.frame_kb = (frame_capacity + 1023) >> 10;
        ev.hist_bits = hist_bits;
        ev.frame_bits = frame_bits;
        ev.threads = threads;
        events.Emit(ev);
    }
    const int64_t start_ms = clock_ms();

    std::unique_ptr<uint8_t[]> frame_buf =
        alloc_array<uint8_t>(size_t(2) * frame_capacity + READ_SLACK);
    std::unique_ptr<uint8_t[]> staging = alloc_array<uint8_t>(DECODE_STAGING_SIZE);

    std::unique_ptr<FrameReader> reader_box(new (std::nothrow) FrameReader{});
    if (!reader_box) out_of_memory(sizeof(FrameReader));
    FrameReader& reader = *reader_box;
    reader.source = &source;
    reader.buf = frame_buf.get();
    reader.capacity = frame_capacity;
    if (!reader.Start()) return read_failed(result, source);
    Progress progress{&events, start_ms};
    progress.Report(reader.bytes_in, 0, true);

    CommandStage commands;
    commands.Init(hist_bits, frame_bits);
    CopyStage copy;
    copy.ring = ring.get();
    copy.window = window;
    copy.hist_mask = window - 1;
    copy.sink = sink;
    copy.staging = staging.get();

    DriverError error = DriverError::none;
    bool ran = false;
    if (threads >= 2) {
        DecodePipeline pipeline(commands, frame_capacity);
        if (pipeline_start(pipeline, params)) {
            result.threads = 2;
            error = run_two_threads(pipeline, reader, copy, progress);
            ran = true;
        }
    }
    if (!ran) error = run_one_thread(reader, commands, copy, progress);
    if (error == DriverError::read_failed) return read_failed(result, source);
    if (error == DriverError::write_failed) return write_failed(result, *sink);

    if (copy.staged != 0 && !copy.Flush()) return write_failed(result, *sink);
    result.bytes_in = reader.bytes_in;
    result.bytes_out = copy.bytes_out;
    result.crc = copy.crc;
    result.frames = reader.frames;
    result.elapsed_ms = clock_ms() - start_ms;

    // What follows the terminator: the trailer, other bytes, or nothing.
    if (!reader.Finish()) return read_failed(result, source);
    end_info = reader.end;
    if (end_info.end == StreamEnd::verified &&
        (end_info.stored_size != copy.bytes_out || end_info.stored_crc != copy.crc))
        end_info.end = StreamEnd::mismatch;
    return result;
}

}  // namespace dova
