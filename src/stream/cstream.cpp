// The fed encoder (see cstream.h) over the encoder's core.

#include "stream/cstream.h"

#include <cstring>

#include "stream/encode_core.h"
#include "stream/encoder.h"
#include "stream/finder_thread.h"
#include "stream/input_reader.h"
#include "stream/segment_engine.h"
#include "stream/trailer.h"
#include "support/clock.h"
#include "support/crc32.h"
#include "support/memory.h"

namespace dova {

// The stage thread of a cstream asked for two threads, and what the parser
// reads its tables through. Destroyed before the core (declared after it in
// CStream), so the thread is joined before the finders it uses are freed.
struct CStreamStage {
    MatchTable table{};
    FinderStage stage{};
    FinderThread thread;
    TableQueueReader reader;
    TableFeed feed{};
    uint64_t chunks = 0;      // handed to the stage thread
    bool primed = false;      // the first chunk is handed over
    bool filling = false;     // the next block's chunk is being gathered
    uint32_t chunk_got = 0;
};

CStream::CStream() = default;
CStream::~CStream() {
    // The stage thread first: it uses the core's finders.
    stage.reset();
}

void CStream::Init(const EncodeParams& p, const StreamEvents& ev, uint64_t mem_limit,
                   uint64_t out_limit) {
    params = p;
    events = ev;
    memory_limit = mem_limit;
    output_limit = out_limit;
}

uint32_t CStream::HistBits() const {
    if (seg != nullptr) return seg->g.hist_bits;
    return core != nullptr ? core->hist_bits : 0;
}
uint32_t CStream::FrameBits() const {
    if (seg != nullptr) return seg->g.frame_bits;
    return core != nullptr ? core->frame_bits : 0;
}

bool CStream::SetupSegmented(uint32_t hist_bits) {
    // A default count is lowered to fit the caller's limit, a count asked
    // for that does not fit (or one thread that does not) is refused
    // before anything is allocated; then the default count stays within a
    // quarter of the memory there is, a count asked for within all of it.
    // (Allocations that overcommit do not fail at set-up, so dropping a
    // worker that cannot get its memory is not enough.)
    uint32_t threads = Max<uint32_t>(params.threads, 1);
    if (memory_limit != 0) {
        if (!params.threads_chosen)
            threads = segment_threads_within(hist_bits, params.segment_bytes, threads, memory_limit);
        memory_bytes = segment_memory(hist_bits, params.segment_bytes, threads);
        if (memory_bytes > memory_limit) return false;
    }
    {
        const uint64_t total = memory_available_total();
        const uint64_t share = params.threads_chosen ? total : total / 4;
        if (share != 0)
            threads = segment_threads_within(hist_bits, params.segment_bytes, threads, share);
    }
    memory_bytes = segment_memory(hist_bits, params.segment_bytes, threads);
    SegmentSetup setup;
    setup.hist_bits = hist_bits;
    setup.threads = threads;
    setup.segment_bytes = params.segment_bytes;
    if (known_size >= 0) setup.input_size = static_cast<uint64_t>(known_size);
    seg = std::make_unique<SegmentEngine>();
    seg->yield_frames = true;
    seg->Start(setup);
    const SegmentGeometry& g = seg->g;
    seg_out = alloc_array<uint8_t>(g.frame_size + STREAM_TERMINATOR_SIZE + TRAILER_SIZE);
    threads_used = seg->parsers;
    // What was held back while the window was chosen goes in first.
    ahead_view = ahead.get();
    {
        StreamEvent ev;
        ev.kind = StreamEventKind::memory;
        ev.model_kb = 2;
        ev.parser_kb = 65;
        ev.dictionary_kb = (g.window - 1 + 1024) >> 10;
        ev.frame_kb = (g.frame_size + 1023) >> 10;
        ev.search_kb = static_cast<uint32_t>((Finders::Bytes(hist_bits) + 1023) >> 10);
        ev.hist_bits = hist_bits;
        ev.frame_bits = g.frame_bits;
        ev.threads = seg->parsers;
        ev.workers = seg->parsers;
        ev.worker_kb = static_cast<uint32_t>((seg->WorkerBytes() + 1023) >> 10);
        events.Emit(ev);
    }
    start_ms = clock_ms();
    return true;
}

bool CStream::Setup(const WindowChoice& choice) {
    // A default thread count falls back to one when two do not fit; what
    // does not fit then stops the call.
    chosen = choice;
    const uint32_t hist_bits = choice.hist_bits;
    uint32_t threads = params.threads >= 2 ? 2 : 1;
    if (memory_limit != 0) {
        if (threads == 2 && !params.threads_chosen &&
            encoder_memory_bytes(hist_bits, 2) > memory_limit)
            threads = 1;
        memory_bytes = encoder_memory_bytes(hist_bits, threads);
        if (memory_bytes > memory_limit) return false;
    }
    core = std::make_unique<EncodeCore>();
    // The input held back becomes the ring, and is served from there.
    ahead_view = ahead.get();
    core->Setup(choice, std::move(ahead));
    memory_bytes = encoder_memory_bytes(hist_bits, threads);
    in_buf = alloc_array<uint8_t>(core->input_capacity);
    container_write_header(core->out_buf.get(), core->hist_bits, core->frame_bits);
    out_begin = 0;
    out_end = STREAM_HEADER_SIZE;
    if (threads >= 2) {
        stage = std::make_unique<CStreamStage>();
        CStreamStage& st = *stage;
        Finders& f = core->finders;
        st.table.max_len = 0;
        st.stage = FinderStage{&f.ht2, &f.ht3, &f.bt, &f.rk, &st.table};
        if (st.thread.Start(core->hist_bits, core->block_limit, core->input_capacity, st.stage)) {
            st.thread.AttachReader(st.reader);
            st.feed = TableFeed{nullptr, &st.reader};
            threads_used = 2;
        } else {
            stage.reset();
        }
    }
    core->ReportMemory(events, threads_used);
    start_ms = clock_ms();
    return true;
}

namespace {

// The segment engine's frames go to the cstream's buffer; the engine hands
// out one per step, which is at most a frame's size.
struct SegmentFrameSink {
    CStream* s;
    uint8_t* buf;
    uint32_t limit;

    static bool Put(void* ctx, const uint8_t* data, size_t n) {
        SegmentFrameSink& k = *static_cast<SegmentFrameSink*>(ctx);
        CHECK(k.s->out_end + n <= k.limit);
        std::memcpy(k.buf + k.s->out_end, data, n);
        k.s->out_end += static_cast<uint32_t>(n);
        return true;
    }
};

}  // namespace

bool CStream::Flush(CStreamStatus& status) {
    if (out_begin == out_end) {
        out_begin = out_end = 0;
        return true;
    }
    if (sink != nullptr) {
        if (!sink->Write(out_from + out_begin, out_end - out_begin)) {
            status = CStreamStatus::write_failed;
            return false;
        }
        bytes_out += out_end - out_begin;
        out_begin = out_end = 0;
        return true;
    }
    size_t n = Min<size_t>(out_end - out_begin, call.room - call.out);
    if (output_limit != 0 && bytes_out + n > output_limit)
        n = static_cast<size_t>(output_limit - bytes_out);
    std::memcpy(call.dst + call.out, out_from + out_begin, n);
    out_begin += static_cast<uint32_t>(n);
    call.out += n;
    bytes_out += n;
    *call.dst_size = call.out;
    if (out_begin != out_end) {
        status = output_limit != 0 && bytes_out == output_limit ? CStreamStatus::outlimit
                                                                : CStreamStatus::more;
        return false;
    }
    out_begin = out_end = 0;
    return true;
}

size_t CStream::Fetch(uint8_t* to, size_t want) {
    if (want == 0) return 0;
    if (reader != nullptr) {
        // The reader holds the input to its promise itself.
        const size_t got = reader->Read(to, want);
        if (got < want) source_ended = true;
        return got;
    }
    size_t take = Min<size_t>(want, call.avail - call.in);
    if (params.size_hint >= 0) {
        const uint64_t left = static_cast<uint64_t>(params.size_hint) - bytes_in;
        if (take > left) take = static_cast<size_t>(left);
    }
    std::memcpy(to, call.src + call.in, take);
    call.in += take;
    *call.src_size = call.in;
    return take;
}

size_t CStream::Take(uint8_t* to, size_t want) {
    size_t got = 0;
    if (ahead_pos < ahead_len) {
        got = Min<uint64_t>(want, ahead_len - ahead_pos);
        std::memcpy(to, ahead_view + ahead_pos, got);
        ahead_pos += got;
        if (ahead_pos == ahead_len) {
            ahead_view = nullptr;
            ahead_len = ahead_pos = 0;
        }
    }
    // Bytes are held back only without a promise, so the caller's bytes
    // are bounded by bytes_in alone.
    if (got < want && ahead_len == 0) got += Fetch(to + got, want - got);
    crc = crc32_calc(to, static_cast<long long>(got), crc);
    bytes_in += got;
    return got;
}

bool CStream::CallerEnded() const {
    if (reader != nullptr) return source_ended;
    return call.finish && call.in == call.avail;
}

bool CStream::Broken(CStreamStatus& status) const {
    if (reader != nullptr) {
        if (!reader->Failed()) return false;
        status = reader->source->failed ? CStreamStatus::read_failed
                 : reader->shrank       ? CStreamStatus::size_shrank
                                        : CStreamStatus::size_grew;
        return true;
    }
    if (params.size_hint < 0) return false;
    const uint64_t promise = static_cast<uint64_t>(params.size_hint);
    if (bytes_in == promise && call.in < call.avail) {
        status = CStreamStatus::size_grew;
        return true;
    }
    if (InputEnded() && bytes_in < promise) {
        status = CStreamStatus::size_shrank;
        return true;
    }
    return false;
}

void CStream::Progress(uint64_t done) {
    const uint64_t produced = bytes_out + (out_end - out_begin);
    if (produced - last_report < ENCODE_PROGRESS_STEP) return;
    StreamEvent ev;
    ev.kind = StreamEventKind::progress;
    ev.bytes_in = done;
    ev.bytes_out = produced;
    ev.elapsed_ms = clock_ms() - start_ms;
    const int64_t secs = ev.elapsed_ms / 1000;
    if (secs != 0 && known_size >= 0 && done != 0) {
        const uint64_t left =
            (static_cast<uint64_t>(known_size) - done) * static_cast<uint64_t>(secs) / done;
        ev.seconds_left = Max<uint32_t>(static_cast<uint32_t>(left), 2);
    }
    events.Emit(ev);
    last_report = produced;
}

CStreamStatus CStream::RunSegmented() {
    SegmentEngine& e = *seg;
    out_from = seg_out.get();
    SegmentFrameSink frames_to{this, seg_out.get(), e.g.frame_size};
    for (;;) {
        CStreamStatus status = CStreamStatus::more;
        if (!Flush(status)) return status;
        if (wrote_end) {
            done = true;
            return CStreamStatus::ended;
        }
        if (seg_coded) {
            e.Stop();
            out_end = encode_write_end(seg_out.get(), 0, params.write_trailer, bytes_in, crc);
            wrote_end = true;
            continue;
        }
        // Fed: all the caller's bytes that fit. Pulling: one read of at
        // most a segment, then a step, so that reading and parsing take
        // turns.
        bool space_full = false;
        while (!seg_input_ended) {
            size_t space = 0;
            uint8_t* to = e.InputSpace(space);
            if (space == 0) {
                space_full = true;
                break;
            }
            if (reader != nullptr) space = static_cast<size_t>(Min<uint64_t>(space, e.g.segment));
            const size_t got = Take(to, space);
            if (Broken(status)) return status;
            // The bytes held back are all in the engine once they were served.
            if (ahead != nullptr && ahead_len == 0) ahead.reset();
            if (got != 0) e.InputCommit(got);
            if (got == 0 || reader != nullptr) break;
        }
        if (Broken(status)) return status;
        if (!seg_input_ended && InputEnded()) {
            e.InputEnd();
            seg_input_ended = true;
        }
        // Waits only when the input cannot go on: it has ended, or the
        // engine holds all it can until a segment is coded.
        const bool wait = seg_input_ended || space_full;
        bool out_failed = false;
        const uint32_t before = out_end;
        const bool last = e.Step(wait, SegmentFrameSink::Put, &frames_to, out_failed);
        CHECK(!out_failed);
        frames = e.frames;
        if (last) {
            seg_coded = true;
            continue;
        }
        if (out_end != before) {
            // Pulling, the frame is out before its report.
            if (sink != nullptr && !Flush(status)) return status;
            Progress(e.coded_bytes);
            continue;
        }
        // Nothing was ready: more input is needed, or the workers go on.
        if (!wait && reader == nullptr) return CStreamStatus::more;
    }
}

bool CStream::Begin(CStreamStatus& status) {
    const uint32_t window_bits = params.window_bits;
    const bool promised = params.size_hint >= 0;
    const uint64_t promise = promised ? static_cast<uint64_t>(params.size_hint) : 0;
    status = CStreamStatus::memlimit;
    known_size = params.size_hint;
    if (promised || params.force_window) {
        // A promised length of more than one segment is parsed in segments
        // unless the one-segment stream was asked for.
        bool one_segment = params.exact;
        if (!one_segment && promised && params.segment_bytes == 0)
            one_segment = promise <= segment_size(container_choose_hist_bits(window_bits, promise));
        if (params.force_window) {
            if (!one_segment) return SetupSegmented(window_bits);
            return Setup(window_choose(window_bits, window_read_ahead(window_bits), false));
        }
        if (!one_segment)
            return SetupSegmented(container_choose_hist_bits(window_bits, promise));
        return Setup(window_choose(window_bits, promise, true));
    }
    // Held until the length decides the window or the window can no longer
    // shrink: in a buffer that doubles as it fills and becomes the ring, so
    // a short input takes memory sized to it and a long one no more than
    // its window costs anyway. Under a memory limit the input stops as soon
    // as what was held needs more.
    const uint64_t limit = window_read_ahead(window_bits);
    for (;;) {
        if (ahead == nullptr) {
            ahead_capacity = uint64_t(1) << HIST_BITS_MIN;
            ahead = alloc_array<uint8_t>(static_cast<size_t>(ahead_capacity));
        }
        ahead_len +=
            Fetch(ahead.get() + ahead_len, static_cast<size_t>(ahead_capacity - ahead_len));
        if (memory_limit != 0) {
            const uint64_t least =
                encoder_memory_bytes(container_choose_hist_bits(window_bits, ahead_len), 1);
            if (least > memory_limit) {
                memory_bytes = least;
                return false;
            }
        }
        if (ahead_len < ahead_capacity || ahead_capacity >= limit) break;
        std::unique_ptr<uint8_t[]> larger =
            alloc_array<uint8_t>(static_cast<size_t>(2 * ahead_capacity));
        std::memcpy(larger.get(), ahead.get(), ahead_len);
        ahead = std::move(larger);
        ahead_capacity *= 2;
    }
    if (Broken(status)) return false;
    const bool input_end = CallerEnded();
    if (ahead_len < limit && !input_end) {
        status = CStreamStatus::more;
        return false;
    }
    const WindowChoice choice = window_choose(window_bits, ahead_len, input_end);
    CHECK(choice.decided);
    // An input that ended within the read-ahead has the length of a file,
    // estimates included, unless the one-segment stream was asked for; and
    // it takes the path a file of that length takes (segments are shorter
    // than the read-ahead, so it may still be more than one).
    if (!params.exact && ahead_len < limit) known_size = static_cast<int64_t>(ahead_len);
    if (!params.exact && (ahead_len == limit || params.segment_bytes != 0 ||
                          ahead_len > segment_size(choice.hist_bits))) {
        // Not known to end within one segment: the segment engine.
        return SetupSegmented(choice.hist_bits);
    }
    const uint64_t fitted = uint64_t(1) << choice.hist_bits;
    CHECK(ahead_len <= fitted);
    if (fitted != ahead_capacity) {
        std::unique_ptr<uint8_t[]> ring = alloc_array<uint8_t>(static_cast<size_t>(fitted));
        std::memcpy(ring.get(), ahead.get(), ahead_len);
        ahead = std::move(ring);
    }
    return Setup(choice);
}

CStreamStatus CStream::Run(const uint8_t* src, size_t* src_size, uint8_t* dst, size_t* dst_size,
                           bool finish) {
    call = Call{src, *src_size, 0, src_size, dst, *dst_size, 0, dst_size, finish};
    *src_size = 0;
    *dst_size = 0;
    return Go();
}

CStreamStatus CStream::Pull(InputReader& input, StreamSink& out) {
    reader = &input;
    sink = &out;
    call = Call{};
    return Go();
}

CStreamStatus CStream::Go() {
    if (seg == nullptr && core == nullptr) {
        CStreamStatus status;
        if (!Begin(status)) return status;
    }
    return seg != nullptr ? RunSegmented() : RunCore();
}

CStreamStatus CStream::RunCore() {
    EncodeCore& c = *core;
    CStreamStage* st = stage.get();
    out_from = c.out_buf.get();
    for (;;) {
        CStreamStatus status = CStreamStatus::more;
        // Pulling, the header goes out with the first frame.
        if ((sink == nullptr || wrote_end) && !Flush(status)) return status;
        if (wrote_end) {
            if (st != nullptr) st->thread.Finish();
            done = true;
            return CStreamStatus::ended;
        }
        // The block's bytes and its lookahead (one thread: topped up before
        // every block; two: only before the first, the chunks do the rest).
        if (st == nullptr || !st->primed) {
            held += static_cast<uint32_t>(Take(in_buf.get() + held, c.input_capacity - held));
            if (Broken(status)) return status;
            // Pulling, the clock starts once the first block is read.
            if (reader != nullptr && frames == 0) start_ms = clock_ms();
            if (held < c.input_capacity && !InputEnded()) return CStreamStatus::more;
        } else if (Broken(status)) {
            return status;
        }
        if (st != nullptr && !st->primed) {
            std::memcpy(st->thread.chunk.get(), in_buf.get(), held);
            st->thread.Publish(held);
            st->chunks++;
            st->primed = true;
        }
        if (held == 0) {
            out_end = encode_write_end(c.out_buf.get(), out_end, params.write_trailer, bytes_in,
                                       crc);
            wrote_end = true;
            continue;
        }
        const uint32_t p_end = Min(c.block_limit, held);
        // Pulling, a read that fails while the stage thread's next chunk is
        // gathered is reported after this block's frame, where one thread
        // would meet it.
        CStreamStatus deferred = CStreamStatus::more;
        if (st != nullptr) {
            // What the next block adds goes to the stage thread before this
            // block is parsed.
            const uint32_t next_want = p_end < held ? p_end : c.input_capacity;
            if (!st->filling) {
                st->thread.WaitTaken(st->chunks);
                st->filling = true;
                st->chunk_got = 0;
            }
            st->chunk_got += static_cast<uint32_t>(
                Take(st->thread.chunk.get() + st->chunk_got, next_want - st->chunk_got));
            if (Broken(status)) {
                if (reader == nullptr) return status;
                deferred = status;
            } else {
                if (st->chunk_got < next_want && !InputEnded()) return CStreamStatus::more;
                st->thread.Publish(st->chunk_got);
                st->chunks++;
            }
            st->filling = false;
        }
        out_end = c.CodeBlock(in_buf.get(), held, p_end, block_abs, out_end,
                              st != nullptr ? st->feed : c.local_feed,
                              st != nullptr ? &st->reader : nullptr);
        if (sink != nullptr && !Flush(status)) return status;
        frames++;
        if (p_end < held) std::memmove(in_buf.get(), in_buf.get() + p_end, held - p_end);
        held -= p_end;
        block_abs += p_end;
        // The input the report counts is what the coded blocks and the
        // lookahead held, not the chunk read ahead for the stage thread.
        uint64_t done_in = bytes_in;
        if (st != nullptr) {
            std::memcpy(in_buf.get() + held, st->thread.chunk.get(), st->chunk_got);
            held += st->chunk_got;
            done_in -= st->chunk_got;
        }
        Progress(done_in);
        if (deferred != CStreamStatus::more) return deferred;
    }
}

}  // namespace dova
