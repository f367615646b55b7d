#include "stream/dstream.h"

#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "entropy/decode_frame.h"
#include "stream/decode_queue.h"
#include "stream/decoder.h"
#include "support/bits.h"
#include "support/check.h"
#include "support/clock.h"
#include "support/crc32.h"
#include "support/memory.h"

namespace dova {

namespace {

constexpr uint64_t PROGRESS_STEP = uint64_t(1) << 23;
constexpr uint32_t FRAME_COUNT_SIZE = 4;
constexpr uint32_t FRAME_HEAD_SIZE = 12;

uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Whether 4 bytes are a header the decoder accepts, without failing.
bool header_acceptable(const uint8_t* h) {
    const uint32_t hist = uint32_t(h[0]) << 8 | h[1];
    const uint32_t frame = uint32_t(h[2]) << 8 | h[3];
    return hist >= HIST_BITS_MIN && hist <= HIST_BITS_MAX && frame >= FRAME_BITS_READ_MIN &&
           frame <= FRAME_BITS_READ_MAX;
}

int append_pending(void* ctx, const void* data, size_t n) {
    DStream& s = *static_cast<DStream*>(ctx);
    CHECK(n <= s.pending_capacity - s.pending_end);
    std::memcpy((s.out_to != nullptr ? s.out_to : s.pending.get()) + s.pending_end, data, n);
    s.pending_end += static_cast<uint32_t>(n);
    return 0;
}

// The first n bytes of `a` (held) followed by `b`, copied to out.
void join_view(uint8_t* out, size_t n, const uint8_t* a, size_t a_len, const uint8_t* b) {
    size_t from_a = n < a_len ? n : a_len;
    std::memcpy(out, a, from_a);
    if (n > from_a) std::memcpy(out + from_a, b, n - from_a);
}

}  // namespace

// The command thread and what it shares with the caller. Each counter has
// one writer (named); an entry of a ring belongs to the side the counters
// say it belongs to.
struct DStreamPipe {
    static constexpr uint32_t FRAMES = DSTREAM_PIPE_FRAMES;
    static constexpr uint32_t CHUNKS = DSTREAM_PIPE_CHUNKS;
    struct Slot {
        std::unique_ptr<uint8_t[]> bytes;
        dova::DecodeFrame frame;
    };
    Slot slots[FRAMES];
    uint32_t slot_capacity = 0;
    DecodeChunk chunks[CHUNKS];
    std::unique_ptr<DecodeOp[]> ops;
    std::unique_ptr<uint8_t[]> lits;
    CommandStage* commands = nullptr;

    alignas(64) std::atomic<uint32_t> frames_pushed{0};  // caller
    alignas(64) std::atomic<uint32_t> frames_taken{0};   // command thread, once decoded
    alignas(64) std::atomic<uint32_t> chunks_pushed{0};  // command thread
    alignas(64) std::atomic<uint32_t> chunks_freed{0};   // caller
    alignas(64) std::atomic<bool> stop{false};           // caller
    std::atomic<bool> broke{false};                      // command thread
    std::exception_ptr error;  // written before `broke`, read after it
    DecodeSignal command_wake;
    DecodeSignal caller_wake;
    std::thread thread;
    // The caller's own counts.
    uint32_t pushed = 0;
    uint32_t freed = 0;

    explicit DStreamPipe(CommandStage& stage) : commands(&stage) {
        ops = alloc_array<DecodeOp>(size_t(CHUNKS) * DECODE_CHUNK_OPS);
        const size_t lits_size = DECODE_CHUNK_LITERALS + DECODE_LITERALS_SLACK;
        // Zeroed: a short literal run moves as one word, which may read the
        // slack past what was stored.
        lits = alloc_array_zeroed<uint8_t>(CHUNKS * lits_size);
        for (uint32_t i = 0; i < CHUNKS; i++) {
            chunks[i].ops = ops.get() + size_t(i) * DECODE_CHUNK_OPS;
            chunks[i].lits = lits.get() + i * lits_size;
        }
    }
    ~DStreamPipe() { Join(); }

    // Slots of at least `capacity` bytes; only while no frame is in flight.
    void Size(uint32_t capacity) {
        if (capacity <= slot_capacity) return;
        for (Slot& s : slots) {
            s.bytes.reset();
            s.bytes = alloc_array<uint8_t>(capacity);
        }
        slot_capacity = capacity;
    }

    bool Start(void (*before_start)()) {
        try {
            if (before_start != nullptr) before_start();
            thread = std::thread([this] { CommandMain(); });
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    void Join() {
        if (!thread.joinable()) return;
        stop.store(true, std::memory_order_release);
        command_wake.Raise();
        thread.join();
    }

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
            uint32_t out = 0;
            for (;;) {
                if (!CommandWait([&] {
                        return frames_pushed.load(std::memory_order_acquire) != taken;
                    }))
                    return;
                Slot& slot = slots[taken % FRAMES];
                commands->BeginFrame();
                bool frame_done = false;
                while (!frame_done) {
                    if (!CommandWait([&] {
                            return out - chunks_freed.load(std::memory_order_acquire) < CHUNKS;
                        }))
                        return;
                    DecodeChunk& chunk = chunks[out % CHUNKS];
                    commands->Fill(slot.frame, chunk);
                    frame_done = chunk.frame_last || chunk.failed;
                    if (frame_done) frames_taken.store(++taken, std::memory_order_release);
                    chunks_pushed.store(++out, std::memory_order_release);
                    caller_wake.Raise();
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

DStream::DStream() = default;
DStream::~DStream() { pipe.reset(); }

bool DStream::HeadSound(const uint8_t* head) const {
    // What the frame reader checks of a head before it reads the lanes: the
    // raw-bit area's least size, the lanes' least size, and a frame within
    // the reader's buffer.
    const uint32_t rans_offset = load_be32(head + 4);
    const uint32_t rans_size = load_be32(head + 8);
    return rans_offset >= 16 && rans_size >= 16 &&
           uint64_t(rans_offset) + rans_size <= (uint64_t(1) << frame_bits);
}

uint32_t DStream::DataCrc() const {
    return stream_index == 0 ? copy.crc : crc32_combine(done_crc, copy.crc, copy.bytes_out);
}

uint32_t DStream::InFlight() const { return pipe != nullptr ? pipe->pushed - frames_done : 0; }

bool DStream::PushFrame(const uint8_t* bytes, uint32_t size) {
    DStreamPipe& p = *pipe;
    if (p.pushed - p.frames_taken.load(std::memory_order_acquire) >= DStreamPipe::FRAMES)
        return false;
    DStreamPipe::Slot& slot = p.slots[p.pushed % DStreamPipe::FRAMES];
    std::memcpy(slot.bytes.get(), bytes, size);
    int32_t taken = slot.frame.Init(slot.bytes.get(), slot.bytes.get() + size);
    CHECK(taken > 0 && static_cast<uint32_t>(taken) == size);
    p.frames_pushed.store(++p.pushed, std::memory_order_release);
    p.command_wake.Raise();
    return true;
}

void DStream::DeliverBeforeFailure(uint8_t* dst, size_t room, size_t& out) {
    if (params.pull) return;  // the output went to the sink already
    if (out_to != nullptr) {
        TakeDirect(out);
        return;
    }
    HandOutPending(dst, room, out);
}

void DStream::HandOutPending(uint8_t* dst, size_t room, size_t& out) {
    size_t n = Min<size_t>(pending_end - pending_begin, room - out);
    if (params.output_limit != 0 && total_out + n > params.output_limit)
        n = static_cast<size_t>(params.output_limit - total_out);
    std::memcpy(dst + out, pending.get() + pending_begin, n);
    pending_begin += static_cast<uint32_t>(n);
    out += n;
    total_out += n;
}

bool DStream::ApplyChunk(uint8_t* dst, size_t room, size_t& out, size_t* dst_size) {
    DStreamPipe& p = *pipe;
    for (;;) {
        const uint32_t seen = p.caller_wake.Prepare();
        if (p.freed != p.chunks_pushed.load(std::memory_order_acquire)) break;
        if (p.broke.load(std::memory_order_acquire)) {
            p.Join();
            std::rethrow_exception(p.error);
        }
        p.caller_wake.Wait(seen);
    }
    const DecodeChunk& chunk = p.chunks[p.freed % DStreamPipe::CHUNKS];
    out_to = !params.pull && params.output_limit == 0 && room - out >= pending_capacity
                 ? dst + out
                 : nullptr;
    // The pending buffer takes a frame's output; only the pull driver's
    // sink can fail.
    if (!copy.Apply(chunk)) {
        CHECK(params.pull);
        return false;
    }
    if (chunk.failed) {
        FatalStop stop = chunk.stop;
        DeliverBeforeFailure(dst, room, out);
        *dst_size = out;
        p.Join();
        throw stop;
    }
    const bool last = chunk.frame_last;
    p.chunks_freed.store(++p.freed, std::memory_order_release);
    p.command_wake.Raise();
    TakeDirect(out);
    *dst_size = out;
    if (last) {
        frames_done++;
        FrameDone();
    }
    return true;
}

bool DStream::Drain() {
    size_t out = 0;
    size_t dst_size = 0;
    while (InFlight() != 0)
        if (!ApplyChunk(nullptr, 0, out, &dst_size)) return false;
    return true;
}

void DStream::FrameDone() {
    stream_frames++;
    total_frames++;
    if (params.pull) {
        if (frame_done_fn != nullptr) frame_done_fn(frame_done_ctx, copy.bytes_out);
        return;
    }
    if (copy.bytes_out + copy.staged - last_report >= PROGRESS_STEP) {
        last_report = copy.bytes_out + copy.staged;
        ReportProgress(false);
    }
}

void DStream::Init(const DStreamParams& p, const StreamEvents& ev) {
    params = p;
    events = ev;
    sink.fn = &append_pending;
    sink.ctx = this;
}

void DStream::ReportProgress(bool first) {
    StreamEvent ev;
    ev.kind = StreamEventKind::progress;
    ev.bytes_in = total_in;
    ev.bytes_out = total_out + (pending_end - pending_begin);
    ev.elapsed_ms = clock_ms() - start_ms;
    ev.first = first;
    events.Emit(ev);
}

bool DStream::StartStream() {
    decoder_read_header(head, head_held, hist_bits, frame_bits);
    const uint32_t window = 1u << hist_bits;
    const uint32_t frame_capacity = 1u << frame_bits;
    const uint32_t lits_size = DECODE_CHUNK_LITERALS + DECODE_LITERALS_SLACK;
    // The pull driver's rule and measure: two threads when they fit, else
    // one, else the call stops before allocating.
    uint32_t threads = params.threads >= 2 ? 2 : 1;
    if (params.memory_limit != 0) {
        if (threads == 2 && decoder_memory_bytes(hist_bits, frame_bits, 2) > params.memory_limit)
            threads = 1;
        memory_bytes = decoder_memory_bytes(hist_bits, frame_bits, threads);
        if (memory_bytes > params.memory_limit) return false;
    }
    memory_bytes = decoder_memory_bytes(hist_bits, frame_bits, threads);
    if (hist_bits != alloc_hist_bits) {
        ring.reset();
        ring = alloc_array<uint8_t>(decode_ring_size(window));
        advise_huge_pages(ring.get(), decode_ring_size(window));
        alloc_hist_bits = hist_bits;
    }
    if (frame_bits != alloc_frame_bits) {
        frame_buf.reset();
        pending.reset();
        // The pull driver hands whole frames, which are decoded in place, and
        // copies nothing here but a terminator.
        frame_buf = alloc_array<uint8_t>(params.pull ? FRAME_HEAD_SIZE : frame_capacity);
        pending_capacity = frame_capacity + DECODE_STAGING_SIZE;
        // The pull driver's output goes to its sink.
        if (!params.pull) pending = alloc_array<uint8_t>(pending_capacity);
        alloc_frame_bits = frame_bits;
    }
    if (ops == nullptr) {
        ops = alloc_array<DecodeOp>(DECODE_CHUNK_OPS);
        // Zeroed: a short literal run moves as one word, which may read the
        // slack past what was stored.
        lits = alloc_array_zeroed<uint8_t>(lits_size);
        chunk.ops = ops.get();
        chunk.lits = lits.get();
    }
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
    if (!started) {
        start_ms = clock_ms();
        started = true;
    }
    if (threads == 1) pipe.reset();  // idle between streams
    if (threads >= 2 && pipe == nullptr) {
        pipe = std::make_unique<DStreamPipe>(commands);
        if (!pipe->Start(params.before_thread_start)) pipe.reset();
    }
    if (pipe != nullptr) pipe->Size(frame_capacity);
    // The command thread is idle here: every frame of a stream before this
    // one is out, and the next frame's hand-over publishes this set-up.
    commands.Init(hist_bits, frame_bits);
    // The streams before this one: their data's CRC, for the result.
    if (stream_index != 0) done_crc = crc32_combine(done_crc, copy.crc, copy.bytes_out);
    copy.Init(ring.get(), window, params.pull ? params.sink : &sink);
    frame_held = 0;
    frame_need = FRAME_COUNT_SIZE;
    stream_out = 0;
    stream_frames = 0;
    phase = Phase::frame;
    if (stream_index == 0 && !params.pull) ReportProgress(true);
    return true;
}

void DStream::TakeDirect(size_t& out) {
    if (out_to == nullptr) return;
    out += pending_end;
    total_out += pending_end;
    pending_begin = pending_end = 0;
    out_to = nullptr;
}

bool DStream::DecodeFrame(const uint8_t* bytes, uint32_t size) {
    dova::DecodeFrame frame;
    int32_t taken = frame.Init(bytes, bytes + size);
    CHECK(taken > 0 && static_cast<uint32_t>(taken) == size);
    commands.BeginFrame();
    do {
        commands.Fill(frame, chunk);
        // The pending buffer takes a frame's output; only the pull driver's
        // sink can fail.
        if (!copy.Apply(chunk)) {
            CHECK(params.pull);
            return false;
        }
        if (chunk.failed) throw chunk.stop;
    } while (!chunk.frame_last);
    return true;
}

bool DStream::JudgeTail(const uint8_t* src, size_t avail, bool finish, size_t& used,
                        DStreamStatus& status) {
    const size_t n = tail_held + avail;
    if (n < TRAILER_SIZE && !finish) {
        std::memcpy(tail + tail_held, src, avail);
        tail_held += static_cast<uint32_t>(avail);
        used = avail;
        return false;
    }
    const size_t k = n < TRAILER_SIZE ? n : TRAILER_SIZE;
    uint8_t view[TRAILER_SIZE];
    join_view(view, k, tail, tail_held, src);
    last_end = DStreamEnd{};
    // A trailer, whole or cut: three of the four magic bytes, or its own CRC,
    // or (1 to 3 bytes ending the input) the start of the magic. So no
    // single damaged byte turns a trailer into foreign bytes.
    uint32_t matches = 0;
    for (size_t i = 0; i < 4 && i < k; i++) matches += view[i] == TRAILER_MAGIC[i];
    const bool whole = k == TRAILER_SIZE;
    const bool own_crc = whole && crc32_calc(view, 16, 0) == load_be32(view + 16);
    const bool recognised =
        (k >= 4 && matches >= 3) || own_crc || (k >= 1 && k < 4 && matches == k);
    if (recognised) {
        used = k - tail_held;
        stream_in += k;
        total_in += k;
        tail_held = 0;
        if (!whole || !trailer_parse(view, last_end.stored_size, last_end.stored_crc)) {
            last_end.end = StreamEnd::trailer_corrupt;
            status = DStreamStatus::damaged;
            return true;
        }
        if (last_end.stored_size != stream_out || last_end.stored_crc != copy.crc) {
            last_end.end = StreamEnd::mismatch;
            status = DStreamStatus::damaged;
            return true;
        }
        last_end.end = StreamEnd::verified;
        if (stream_end_fn != nullptr) stream_end_fn(stream_end_ctx, *this, last_end);
        if (params.joined) {
            phase = Phase::next_header;
            return true;
        }
        phase = Phase::done;
        bytes_after = UINT64_MAX;  // nothing after the trailer looked at
        status = DStreamStatus::ended;
        return true;
    }
    // No trailer. The bytes looked at stay unused; at the input's end, a
    // trailer in its last 20 bytes means the stream stopped short of it
    // (unless another stream's header follows).
    used = 0;
    const bool header_follows = k >= 4 && header_acceptable(view);
    if (finish && n >= TRAILER_SIZE && !header_follows) {
        uint8_t last[TRAILER_SIZE];
        for (size_t i = 0; i < TRAILER_SIZE; i++) {
            size_t at = n - TRAILER_SIZE + i;
            last[i] = at < tail_held ? tail[at] : src[at - tail_held];
        }
        if (trailer_parse(last, last_end.stored_size, last_end.stored_crc)) {
            last_end.end = StreamEnd::ends_early;
            status = DStreamStatus::damaged;
            return true;
        }
    }
    last_end.end = StreamEnd::plain;
    if (stream_end_fn != nullptr) stream_end_fn(stream_end_ctx, *this, last_end);
    // With finish every byte after the terminator is in view.
    bytes_after = finish ? n : UINT64_MAX;
    phase = Phase::done;
    status = DStreamStatus::ended;
    return true;
}

bool DStream::JudgeNext(const uint8_t* src, size_t avail, bool finish, size_t& used,
                        DStreamStatus& status) {
    const size_t n = tail_held + avail;
    if (n < STREAM_HEADER_SIZE && !finish) {
        std::memcpy(tail + tail_held, src, avail);
        tail_held += static_cast<uint32_t>(avail);
        used = avail;
        return false;
    }
    uint8_t view[STREAM_HEADER_SIZE];
    if (n >= STREAM_HEADER_SIZE) {
        join_view(view, STREAM_HEADER_SIZE, tail, tail_held, src);
        if (header_acceptable(view)) {
            used = STREAM_HEADER_SIZE - tail_held;
            tail_held = 0;
            std::memcpy(head, view, STREAM_HEADER_SIZE);
            head_held = STREAM_HEADER_SIZE;
            stream_index++;
            stream_in = STREAM_HEADER_SIZE;
            total_in += STREAM_HEADER_SIZE;
            if (!StartStream()) status = DStreamStatus::memlimit;
            return true;
        }
    }
    // Not a stream: the input's streams have ended. Fewer than 4 bytes end
    // the input; 4 that are no header leave its end unknown.
    used = 0;
    bytes_after = n < STREAM_HEADER_SIZE ? n : UINT64_MAX;
    phase = Phase::done;
    status = DStreamStatus::ended;
    return true;
}

DStreamStatus DStream::Run(const uint8_t* src, size_t* src_size, uint8_t* dst, size_t* dst_size,
                           bool finish) {
    if (deferring) {
        // Nothing more is decoded or used: the rest of what preceded the
        // failure goes out, then the failure.
        const size_t room = *dst_size;
        size_t out = 0;
        *src_size = 0;
        HandOutPending(dst, room, out);
        *dst_size = out;
        const bool below_limit = params.output_limit == 0 || total_out < params.output_limit;
        if (pending_begin != pending_end && below_limit) return DStreamStatus::more;
        deferring = false;
        throw deferred_stop;
    }
    try {
        return RunSteps(src, src_size, dst, dst_size, finish);
    } catch (const FatalStop& stop) {
        // The room ran out before all that decoded ahead of the failure was
        // handed out (the pull driver's sink took it all already).
        const bool below_limit = params.output_limit == 0 || total_out < params.output_limit;
        if (params.pull || pending_begin == pending_end || !below_limit) throw;
        deferred_stop = stop;
        deferring = true;
        return DStreamStatus::more;
    }
}

DStreamStatus DStream::RunSteps(const uint8_t* src, size_t* src_size, uint8_t* dst,
                                size_t* dst_size, bool finish) {
    const size_t avail_in = *src_size;
    const size_t room = *dst_size;
    // Kept current on every step, so that a check that throws leaves the
    // counts of what was really used and written.
    *src_size = 0;
    *dst_size = 0;
    size_t in = 0;
    size_t out = 0;
    for (;;) {
        if (pending_begin != pending_end) {
            HandOutPending(dst, room, out);
            *dst_size = out;
            if (pending_begin != pending_end) {
                if (params.output_limit != 0 && total_out == params.output_limit)
                    return DStreamStatus::outlimit;
                return DStreamStatus::more;
            }
            pending_begin = pending_end = 0;
        }
        const uint8_t* s = src + in;
        const size_t avail = avail_in - in;
        switch (phase) {
            case Phase::done:
                return DStreamStatus::ended;
            case Phase::header: {
                size_t take = Min<size_t>(STREAM_HEADER_SIZE - head_held, avail);
                std::memcpy(head + head_held, s, take);
                head_held += static_cast<uint32_t>(take);
                in += take;
                total_in += take;
                stream_in = head_held;
                *src_size = in;
                if (head_held < STREAM_HEADER_SIZE) {
                    if (finish) decoder_read_header(head, head_held, hist_bits, frame_bits);
                    return DStreamStatus::more;
                }
                if (!StartStream()) return DStreamStatus::memlimit;
                break;
            }
            case Phase::frame: {
                // Output the command thread has ready goes first, so that it
                // never waits on a full ring while input is taken. The pull
                // driver hands in one frame per call and leaves the rest of
                // the work to the next call, after its read.
                if (InFlight() != 0 &&
                    pipe->freed != pipe->chunks_pushed.load(std::memory_order_acquire) &&
                    !(params.pull && avail == 0 && !finish)) {
                    if (!ApplyChunk(dst, room, out, dst_size)) return DStreamStatus::write_failed;
                    break;
                }
                // A whole frame in src is decoded, or handed to the command
                // thread, where it lies.
                const uint8_t* frame_at = nullptr;
                uint32_t frame_size = 0;
                if (frame_held == 0 && avail >= FRAME_HEAD_SIZE && load_be32(s) != 0 &&
                    HeadSound(s)) {
                    const uint64_t size = uint64_t(load_be32(s + 4)) + load_be32(s + 8);
                    if (size <= avail) {
                        frame_at = s;
                        frame_size = static_cast<uint32_t>(size);
                    }
                }
                if (frame_at == nullptr && params.pull && finish) {
                    // The pull driver's input ends, or a head cannot be
                    // followed, at this frame: after the frames before it,
                    // the frame reader's own check names it, over the bytes
                    // held (at most 2^frame_bits).
                    CHECK(frame_held == 0);
                    if (InFlight() != 0) {
                        if (!ApplyChunk(dst, room, out, dst_size))
                            return DStreamStatus::write_failed;
                        break;
                    }
                    dova::DecodeFrame frame;
                    frame.Init(s, s + avail);
                    CHECK_MSG(false, "consumed_frame_size <= frame_read");
                }
                if (frame_at == nullptr) {
                    size_t take = Min<size_t>(frame_need - frame_held, avail);
                    CHECK(!params.pull || frame_held + take <= FRAME_HEAD_SIZE);
                    std::memcpy(frame_buf.get() + frame_held, s, take);
                    frame_held += static_cast<uint32_t>(take);
                    in += take;
                    stream_in += take;
                    total_in += take;
                    *src_size = in;
                    // With frames on the command thread, an end, a failure or
                    // a wait for input comes after their output: this call's
                    // input is decoded and out before it returns for more
                    // (the pull driver's calls excepted, see above).
                    if (InFlight() != 0) {
                        bool wait = frame_held < frame_need && (finish || !params.pull);
                        if (!wait && frame_held == frame_need && frame_need == FRAME_COUNT_SIZE)
                            wait = load_be32(frame_buf.get()) == 0;
                        if (!wait && frame_held == frame_need && frame_need == FRAME_HEAD_SIZE)
                            wait = !HeadSound(frame_buf.get());
                        if (wait) {
                            if (!ApplyChunk(dst, room, out, dst_size))
                                return DStreamStatus::write_failed;
                            break;
                        }
                    }
                    if (frame_held < frame_need) {
                        if (finish) {
                            // The input ends inside a frame: the frame
                            // reader's own check names it.
                            dova::DecodeFrame frame;
                            frame.Init(frame_buf.get(), frame_buf.get() + frame_held);
                            CHECK_MSG(false, "consumed_frame_size <= frame_read");
                        }
                        return DStreamStatus::more;
                    }
                    if (frame_need == FRAME_COUNT_SIZE) {
                        if (load_be32(frame_buf.get()) == 0) {
                            if (copy.staged != 0 && !copy.Flush()) {
                                CHECK(params.pull);
                                return DStreamStatus::write_failed;
                            }
                            stream_out = copy.bytes_out;
                            tail_held = 0;
                            phase = Phase::tail;
                        } else {
                            frame_need = FRAME_HEAD_SIZE;
                        }
                        break;
                    }
                    if (frame_need == FRAME_HEAD_SIZE) {
                        const uint32_t rans_offset = load_be32(frame_buf.get() + 4);
                        const uint32_t rans_size = load_be32(frame_buf.get() + 8);
                        const uint64_t size = uint64_t(rans_offset) + rans_size;
                        if (!HeadSound(frame_buf.get())) {
                            dova::DecodeFrame frame;
                            frame.Init(frame_buf.get(), frame_buf.get() + frame_held);
                            CHECK_MSG(false, "consumed_frame_size <= frame_read");
                        }
                        frame_need = static_cast<uint32_t>(size);
                        if (frame_need > frame_held) break;
                    }
                    frame_at = frame_buf.get();
                    frame_size = frame_held;
                }
                const bool in_place = frame_at != frame_buf.get();
                if (pipe != nullptr) {
                    if (!PushFrame(frame_at, frame_size)) {
                        if (!ApplyChunk(dst, room, out, dst_size))
                            return DStreamStatus::write_failed;
                        break;
                    }
                } else {
                    // With room for all a frame can decode to, the output
                    // goes straight to dst, saving a copy.
                    out_to = !params.pull && params.output_limit == 0 &&
                                     room - out >= pending_capacity
                                 ? dst + out
                                 : nullptr;
                    bool written;
                    try {
                        written = DecodeFrame(frame_at, frame_size);
                    } catch (const FatalStop&) {
                        if (in_place) {
                            in += frame_size;
                            stream_in += frame_size;
                            total_in += frame_size;
                            *src_size = in;
                        }
                        DeliverBeforeFailure(dst, room, out);
                        *dst_size = out;
                        throw;
                    }
                    if (!written) return DStreamStatus::write_failed;
                    TakeDirect(out);
                    *dst_size = out;
                }
                if (in_place) {
                    in += frame_size;
                    stream_in += frame_size;
                    total_in += frame_size;
                    *src_size = in;
                }
                frame_held = 0;
                frame_need = FRAME_COUNT_SIZE;
                if (pipe == nullptr) FrameDone();
                break;
            }
            case Phase::tail:
            case Phase::next_header: {
                size_t used = 0;
                DStreamStatus status = DStreamStatus::more;
                bool decided = phase == Phase::tail ? JudgeTail(s, avail, finish, used, status)
                                                    : JudgeNext(s, avail, finish, used, status);
                in += used;
                *src_size = in;
                if (!decided) return DStreamStatus::more;
                if (status != DStreamStatus::more) return status;
                break;
            }
        }
    }
}

}  // namespace dova
