// The fed encoder (see cstream.h) over the encoder's core.

#include "stream/cstream.h"

#include <cstring>

#include "stream/encode_core.h"
#include "stream/encoder.h"
#include "stream/finder_thread.h"
#include "stream/input_reader.h"
#include "support/clock.h"
#include "support/crc32.h"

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

uint32_t CStream::HistBits() const { return core != nullptr ? core->hist_bits : 0; }
uint32_t CStream::FrameBits() const { return core != nullptr ? core->frame_bits : 0; }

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
        EncodeFinders& f = core->finders;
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

    if (core == nullptr) {
        if (promised) {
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
    for (;;) {
        if (out_begin != out_end) {
            size_t n = Min<size_t>(out_end - out_begin, room - out);
            if (output_limit != 0 && bytes_out + n > output_limit)
                n = static_cast<size_t>(output_limit - bytes_out);
            std::memcpy(dst + out, c.out_buf.get() + out_begin, n);
            out_begin += static_cast<uint32_t>(n);
            out += n;
            bytes_out += n;
            *dst_size = out;
            if (out_begin != out_end) {
                if (output_limit != 0 && bytes_out == output_limit) return CStreamStatus::outlimit;
                return CStreamStatus::more;
            }
            out_begin = out_end = 0;
        }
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
