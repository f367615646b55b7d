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
    // The pull driver's rules: a default count is lowered to fit the
    // caller's limit, a count asked for that does not fit (or one thread
    // that does not) is refused before anything is allocated; then the
    // default count stays within a quarter of the memory there is, a count
    // asked for within all of it.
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

namespace {

// The segment engine's frames go to the cstream's buffer; the engine hands
// out one per step, which is at most a frame's size.
struct SegmentFrameSink {
    CStream* s;
    uint8_t* buf;

    static bool Put(void* ctx, const uint8_t* data, size_t n) {
        SegmentFrameSink& k = *static_cast<SegmentFrameSink*>(ctx);
        CHECK(k.s->out_end + n <= k.s->seg->g.frame_size);
        std::memcpy(k.buf + k.s->out_end, data, n);
        k.s->out_end += static_cast<uint32_t>(n);
        return true;
    }
};

}  // namespace

bool CStream::Flush(uint8_t* dst, size_t room, size_t& out, size_t* dst_size,
                    CStreamStatus& status) {
    if (out_begin == out_end) {
        out_begin = out_end = 0;
        return true;
    }
    size_t n = Min<size_t>(out_end - out_begin, room - out);
    if (output_limit != 0 && bytes_out + n > output_limit)
        n = static_cast<size_t>(output_limit - bytes_out);
    std::memcpy(dst + out, out_from + out_begin, n);
    out_begin += static_cast<uint32_t>(n);
    out += n;
    bytes_out += n;
    *dst_size = out;
    if (out_begin != out_end) {
        status = output_limit != 0 && bytes_out == output_limit ? CStreamStatus::outlimit
                                                                : CStreamStatus::more;
        return false;
    }
    out_begin = out_end = 0;
    return true;
}

CStreamStatus CStream::RunSegmented(const uint8_t* src, size_t avail, size_t& in,
                                    size_t* src_size, uint8_t* dst, size_t room, size_t& out,
                                    size_t* dst_size, bool finish) {
    SegmentEngine& e = *seg;
    const bool promised = params.size_hint >= 0;
    const uint64_t promise = promised ? static_cast<uint64_t>(params.size_hint) : 0;
    out_from = seg_out.get();
    SegmentFrameSink sink{this, seg_out.get()};
    for (;;) {
        CStreamStatus status = CStreamStatus::more;
        if (!Flush(dst, room, out, dst_size, status)) return status;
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
        bool space_full = false;
        while (!seg_input_ended) {
            size_t space = 0;
            uint8_t* to = e.InputSpace(space);
            if (space == 0) {
                space_full = true;
                break;
            }
            const size_t got = Take(to, space, src, avail, in);
            *src_size = in;
            if (got == 0) break;
            e.InputCommit(got);
        }
        // The bytes held back are all in the engine once they were served.
        if (ahead != nullptr && ahead_len == 0) ahead.reset();
        if (promised && bytes_in == promise && in < avail) return CStreamStatus::size_grew;
        const bool input_end = finish && in == avail && ahead_len == 0;
        if (!seg_input_ended && input_end) {
            if (promised && bytes_in < promise) return CStreamStatus::size_shrank;
            e.InputEnd();
            seg_input_ended = true;
        }
        // Waits only when the input cannot go on: it has ended, or the
        // engine holds all it can until a segment is coded.
        const bool wait = seg_input_ended || space_full;
        bool out_failed = false;
        const uint32_t before = out_end;
        const bool last = e.Step(wait, SegmentFrameSink::Put, &sink, out_failed);
        CHECK(!out_failed);
        frames = e.frames;
        if (last) {
            seg_coded = true;
            continue;
        }
        if (out_end != before) {
            if (bytes_out + out_end - last_report >= ENCODE_PROGRESS_STEP) {
                StreamEvent ev;
                ev.kind = StreamEventKind::progress;
                ev.bytes_in = e.coded_bytes;
                ev.bytes_out = bytes_out + out_end;
                ev.elapsed_ms = clock_ms() - start_ms;
                events.Emit(ev);
                last_report = bytes_out + out_end;
            }
            continue;
        }
        // Nothing was ready: more input is needed, or the workers go on.
        if (!wait) return CStreamStatus::more;
    }
}

bool CStream::Setup(const WindowChoice& choice) {
    // The pull driver's rule: a default thread count falls back to one when
    // two do not fit; what does not fit then stops the call.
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
    core->Setup(choice, std::move(ahead), events);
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
    start_ms = clock_ms();
    return true;
}

size_t CStream::Take(uint8_t* to, size_t want, const uint8_t* src, size_t avail, size_t& in) {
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
    if (got < want && ahead_len == 0 && in < avail) {
        size_t take = Min<size_t>(want - got, avail - in);
        if (params.size_hint >= 0) {
            const uint64_t left = static_cast<uint64_t>(params.size_hint) - bytes_in - got;
            if (take > left) take = static_cast<size_t>(left);
        }
        std::memcpy(to + got, src + in, take);
        in += take;
        got += take;
    }
    crc = crc32_calc(to, static_cast<long long>(got), crc);
    bytes_in += got;
    return got;
}

CStreamStatus CStream::Run(const uint8_t* src, size_t* src_size, uint8_t* dst, size_t* dst_size,
                           bool finish) {
    const size_t avail = *src_size;
    const size_t room = *dst_size;
    *src_size = 0;
    *dst_size = 0;
    size_t in = 0;
    size_t out = 0;
    const bool promised = params.size_hint >= 0;
    const uint64_t promise = promised ? static_cast<uint64_t>(params.size_hint) : 0;

    if (seg != nullptr)
        return RunSegmented(src, avail, in, src_size, dst, room, out, dst_size, finish);
    if (core == nullptr) {
        if (promised) {
            // A promised length of more than one segment is parsed in
            // segments unless the one-segment stream was asked for.
            const uint32_t hist_bits = container_choose_hist_bits(params.window_bits, promise);
            if (!params.exact && promise > segment_size(hist_bits)) {
                if (!SetupSegmented(hist_bits)) return CStreamStatus::memlimit;
                return RunSegmented(src, avail, in, src_size, dst, room, out, dst_size, finish);
            }
            if (!Setup(window_choose(params.window_bits, promise, true)))
                return CStreamStatus::memlimit;
        } else {
            // Held, as the pull driver holds it, until the length decides
            // the window or the window can no longer shrink: in a buffer that
            // doubles as it fills and becomes the ring. Under a memory limit
            // the input stops as soon as what was held needs more.
            const uint64_t limit = window_read_ahead(params.window_bits);
            for (;;) {
                if (ahead == nullptr) {
                    ahead_capacity = uint64_t(1) << HIST_BITS_MIN;
                    ahead = alloc_array<uint8_t>(static_cast<size_t>(ahead_capacity));
                }
                size_t take = Min<uint64_t>(avail - in, ahead_capacity - ahead_len);
                std::memcpy(ahead.get() + ahead_len, src + in, take);
                ahead_len += take;
                in += take;
                *src_size = in;
                if (memory_limit != 0) {
                    const uint64_t least = encoder_memory_bytes(
                        container_choose_hist_bits(params.window_bits, ahead_len), 1);
                    if (least > memory_limit) {
                        memory_bytes = least;
                        return CStreamStatus::memlimit;
                    }
                }
                if (ahead_len < ahead_capacity || ahead_capacity >= limit) break;
                std::unique_ptr<uint8_t[]> larger =
                    alloc_array<uint8_t>(static_cast<size_t>(2 * ahead_capacity));
                std::memcpy(larger.get(), ahead.get(), ahead_len);
                ahead = std::move(larger);
                ahead_capacity *= 2;
            }
            const bool input_end = finish && in == avail;
            if (ahead_len < limit && !input_end) return CStreamStatus::more;
            const WindowChoice choice = window_choose(params.window_bits, ahead_len, input_end);
            CHECK(choice.decided);
            if (!params.exact && ahead_len == limit) {
                // Not known to end within one segment: the segment engine,
                // as the pull driver chooses it.
                if (!SetupSegmented(choice.hist_bits)) return CStreamStatus::memlimit;
                return RunSegmented(src, avail, in, src_size, dst, room, out, dst_size, finish);
            }
            const uint64_t fitted = uint64_t(1) << choice.hist_bits;
            if (fitted != ahead_capacity) {
                std::unique_ptr<uint8_t[]> ring = alloc_array<uint8_t>(static_cast<size_t>(fitted));
                std::memcpy(ring.get(), ahead.get(), ahead_len);
                ahead = std::move(ring);
            }
            if (!Setup(choice)) return CStreamStatus::memlimit;
        }
    }

    EncodeCore& c = *core;
    CStreamStage* st = stage.get();
    out_from = c.out_buf.get();
    for (;;) {
        CStreamStatus status = CStreamStatus::more;
        if (!Flush(dst, room, out, dst_size, status)) return status;
        if (wrote_end) {
            if (st != nullptr) st->thread.Finish();
            done = true;
            return CStreamStatus::ended;
        }
        // The block's bytes and its lookahead (one thread: topped up before
        // every block; two: only before the first, the chunks do the rest).
        if (st == nullptr || !st->primed) {
            held += static_cast<uint32_t>(
                Take(in_buf.get() + held, c.input_capacity - held, src, avail, in));
            *src_size = in;
        }
        if (promised && bytes_in == promise && in < avail) return CStreamStatus::size_grew;
        const bool input_end = finish && in == avail && ahead_len == 0;
        if (input_end && promised && bytes_in < promise) return CStreamStatus::size_shrank;
        if (held < c.input_capacity && !input_end && (st == nullptr || !st->primed))
            return CStreamStatus::more;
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
        if (st != nullptr) {
            // What the next block adds goes to the stage thread before this
            // block is parsed, as the pull driver hands it over.
            const uint32_t next_want = p_end < held ? p_end : c.input_capacity;
            if (!st->filling) {
                st->thread.WaitTaken(st->chunks);
                st->filling = true;
                st->chunk_got = 0;
            }
            st->chunk_got += static_cast<uint32_t>(Take(st->thread.chunk.get() + st->chunk_got,
                                                        next_want - st->chunk_got, src, avail,
                                                        in));
            *src_size = in;
            if (promised && bytes_in == promise && in < avail) return CStreamStatus::size_grew;
            const bool end_now = finish && in == avail && ahead_len == 0;
            if (end_now && promised && bytes_in < promise) return CStreamStatus::size_shrank;
            if (st->chunk_got < next_want && !end_now) return CStreamStatus::more;
            st->thread.Publish(st->chunk_got);
            st->chunks++;
            st->filling = false;
        }
        out_end = c.CodeBlock(in_buf.get(), held, p_end, block_abs, out_end,
                              st != nullptr ? st->feed : c.local_feed,
                              st != nullptr ? &st->reader : nullptr);
        frames++;
        if (p_end < held) std::memmove(in_buf.get(), in_buf.get() + p_end, held - p_end);
        held -= p_end;
        block_abs += p_end;
        if (st != nullptr) {
            std::memcpy(in_buf.get() + held, st->thread.chunk.get(), st->chunk_got);
            held += st->chunk_got;
        }
        if (bytes_out + out_end - last_report >= ENCODE_PROGRESS_STEP) {
            StreamEvent ev;
            ev.kind = StreamEventKind::progress;
            ev.bytes_in = bytes_in;
            ev.bytes_out = bytes_out + out_end;
            ev.elapsed_ms = clock_ms() - start_ms;
            events.Emit(ev);
            last_report = bytes_out + out_end;
        }
    }
}

}  // namespace dova
