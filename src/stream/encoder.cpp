// The compression driver.
//
// The input runs through a lookahead buffer block by block. A block is at
// most B = F * 15/16 - 512 input bytes, which keeps its frame within the
// frame buffer of F bytes; the buffer holds 265 bytes beyond a full block so
// that a match starting near the block's end can still be measured to its
// longest length. Each block is parsed in one or more parse_table() calls;
// the driver replays each call's path completely before the next call,
// coding every command into the block's frame, moving the coded bytes into
// the ring and verifying every matched byte against the input. When the
// window's position reaches two windows, the dictionary and every finder are
// rebased by one window together.
//
// All memory is allocated once at set-up, sized from the input length, and
// owned here; nothing is allocated per block or per position.

#include "stream/encoder.h"

#include <memory>

#include <cstring>

#include "entropy/code_frame.h"
#include "match/match_finder_bt.h"
#include "match/match_finder_ht.h"
#include "match/match_finder_rk256.h"
#include "match/match_table.h"
#include "match/ring_dictionary.h"
#include "model/model.h"
#include "parse/parser.h"
#include "stream/container.h"
#include "stream/cstream.h"
#include "stream/finder_thread.h"
#include "stream/input_reader.h"
#include "stream/trailer.h"
#include "support/bits.h"
#include "support/check.h"
#include "support/clock.h"
#include "support/crc32.h"
#include "support/memory.h"

namespace dova {

namespace {

// Progress after a frame only once this many compressed bytes were written.
constexpr uint64_t PROGRESS_STEP = uint64_t(1) << 17;
// Bytes beyond a full block kept in the lookahead buffer.
constexpr uint32_t LOOKAHEAD_EXTRA = MATCH_MAX + 1;

struct Finders {
    MatchFinderHT ht2{};
    MatchFinderHT ht3{};
    MatchFinderBT bt{};
    MatchFinderRK256 rk{};

    uint64_t Init(uint32_t hist_bits) {
        uint64_t total = ht2.Init(12, 1, hist_bits);
        total += ht3.Init(Clamp<uint32_t>(hist_bits, 15, 17) - 3, 2, hist_bits);
        total += bt.Init(Clamp<uint32_t>(hist_bits, 16, 20) - 3, hist_bits);
        total += rk.Init(Clamp<uint32_t>(hist_bits, 16, 22) - 1, hist_bits);
        return total;
    }

    void Shift(uint32_t shift) {
        ht2.Shift(shift);
        ht3.Shift(shift);
        bt.Shift(shift);
        rk.Shift(shift);
    }

    void Release() {
        ht2.Release();
        ht3.Release();
        bt.Release();
        rk.Release();
    }
};

// The parser's node table, reused for every call (the "Parser: 65 KB").
struct ParseNodes {
    ParseNode nodes[PARSE_TABLE_SIZE + 1];
};

DriverResult stop_with(DriverResult& result, DriverError error, int sys_errno) {
    result.error = error;
    result.sys_errno = sys_errno;
    return result;
}

// The reason reading stopped early, when it did.
bool input_stopped(DriverResult& result, const InputReader& input) {
    if (input.source->failed) stop_with(result, DriverError::read_failed, input.source->err);
    else if (input.shrank) stop_with(result, DriverError::size_shrank, 0);
    else if (input.grew) stop_with(result, DriverError::size_grew, 0);
    else return false;
    return true;
}


}  // namespace

// The terminator and, unless a plain stream was asked for, the trailer,
// behind the out_pending bytes of out; returns the bytes now in out.
static uint32_t encode_write_end(uint8_t* out, uint32_t out_pending, bool write_trailer,
                                 uint64_t size, uint32_t crc) {
    std::memset(out + out_pending, 0, STREAM_TERMINATOR_SIZE);
    out_pending += STREAM_TERMINATOR_SIZE;
    if (write_trailer) {
        uint8_t trailer[TRAILER_SIZE];
        trailer_write(trailer, size, crc);
        std::memcpy(out + out_pending, trailer, TRAILER_SIZE);
        out_pending += TRAILER_SIZE;
    }
    return out_pending;
}

// Everything the coding of blocks needs, sized once for the stream's window
// and owned here. The pull driver and the fed encoder (cstream) both code
// their blocks through CodeBlock, so there is one encoder.
struct EncodeCore {
    uint32_t hist_bits = 0;
    uint32_t frame_bits = 0;
    uint32_t window = 0;
    uint32_t frame_size = 0;
    uint32_t block_limit = 0;
    uint32_t input_capacity = 0;
    uint32_t max_rans_syms = 0;
    std::unique_ptr<uint32_t[]> rans_syms;
    std::unique_ptr<uint8_t[]> ring;
    std::unique_ptr<uint8_t[]> out_buf;
    std::unique_ptr<ParseNodes[]> parse_nodes;
    RingDictionary dict{};
    Model model;
    Finders finders;
    uint64_t search_bytes = 0;
    CodeFrame frame;
    // The finder stage in place, for callers without a stage thread.
    MatchTable local_table{};
    FinderStage local_stage{};
    TableFeed local_feed{};

    // Allocates for a stream of input_size bytes (INPUT_SIZE_UNKNOWN: the
    // full window) and reports the memory set-up.
    void Setup(uint32_t window_bits, uint64_t input_size, const StreamEvents& events) {
        hist_bits = container_choose_hist_bits(window_bits, input_size);
        frame_bits = container_choose_frame_bits(hist_bits);
        window = 1u << hist_bits;
        frame_size = 1u << frame_bits;
        block_limit = container_block_limit(frame_bits);
        input_capacity = block_limit + LOOKAHEAD_EXTRA;
        max_rans_syms = 4 * frame_size;
        rans_syms = alloc_array<uint32_t>(max_rans_syms);
        ring = alloc_array<uint8_t>(window);
        // Written once through; large pages save a fault per 4 KB.
        advise_huge_pages(ring.get(), window);
        out_buf = alloc_array<uint8_t>(frame_size);
        // Value-initialised: the parser copies whole nodes, including fields
        // a literal arrival leaves unwritten.
        parse_nodes = alloc_array_zeroed<ParseNodes>(1);
        dict.hist_buf = ring.get();
        dict.hist_bits = hist_bits;
        dict.hist_mask = window - 1;
        dict.hist_pos = 0;
        dict.lookahead = nullptr;
        dict.lookahead_len = 0;
        model_init(model);
        search_bytes = finders.Init(hist_bits);
        local_table.max_len = 0;
        local_stage =
            FinderStage{&finders.ht2, &finders.ht3, &finders.bt, &finders.rk, &local_table};
        local_feed = TableFeed{&local_stage, nullptr};

        StreamEvent ev;
        ev.kind = StreamEventKind::memory;
        ev.model_kb = 2;
        ev.parser_kb = 65;
        ev.dictionary_kb = (dict.hist_mask + 1024) >> 10;
        ev.frame_kb = (frame_size + 1023) >> 10;
        ev.search_kb = static_cast<uint32_t>((search_bytes + 1023) >> 10);
        ev.hist_bits = hist_bits;
        ev.frame_bits = frame_bits;
        events.Emit(ev);
    }

    // Codes in[0, p_end) as one frame behind the out_pending bytes already
    // in out_buf; in[p_end, held) is lookahead only. Returns the bytes now in
    // out_buf. With `threaded` the finders live on the stage thread, which
    // rebases them itself.
    uint32_t CodeBlock(const uint8_t* in, uint32_t held, uint32_t p_end, uint64_t block_abs,
                       uint32_t out_pending, TableFeed& feed, TableQueueReader* queue_reader) {
        const bool threaded = queue_reader != nullptr;
        ParseNode(&nodes)[PARSE_TABLE_SIZE + 1] = parse_nodes[0].nodes;
        frame.Init(out_buf.get() + out_pending, out_buf.get() + frame_size, rans_syms.get(),
                   max_rans_syms);
        if (dict.hist_pos >= 2 * window) {
            dict.Shift(window);
            if (!threaded) finders.Shift(window);
        }

        uint32_t parse_start = 0;
        uint32_t parse_end = 0;
        uint32_t p = 0;
        while (p < p_end) {
            dict.lookahead = in + p;
            dict.lookahead_len = held - p;
            CHECK(p <= parse_end);
            if (p == parse_end) {
                if (threaded) queue_reader->call_start = block_abs + p;
                uint32_t parse_len = parse_table(nodes, model, dict, feed, p_end - p);
                CHECK(parse_len > 0);
                CHECK(p + parse_len <= p_end);
                parse_start = p;
                parse_end = p + parse_len;
            }
            const ParseNode& pn = nodes[p - parse_start];
            uint32_t distance;
            if (pn.kind == 0) {
                uint8_t c = dict.lookahead[0];
                dict.hist_buf[dict.hist_pos & dict.hist_mask] = c;
                dict.hist_pos++;
                model_encode_literal(frame, model, c);
                p++;
                continue;
            } else if (pn.kind == 1) {
                model_encode_match(frame, model, pn.delta, pn.len);
                CHECK_MSG(dict.hist_pos >= pn.delta, "dict.hist_pos >= pn.delta");
                model.rep.Add(pn.delta);
                distance = pn.delta;
            } else if (pn.kind == 2) {
                model_encode_rep(frame, model, static_cast<uint8_t>(pn.delta), pn.len);
                uint32_t delta = model.rep.deltas[pn.delta];
                CHECK(dict.hist_pos >= delta);
                model.rep.Add(delta);
                distance = delta;
            } else {
                CHECK(false);
            }
            p += pn.len;
            // Every matched byte is verified against the input before the
            // next command.
            for (uint32_t i = 0; i < pn.len; i++) {
                uint8_t y = dict.hist_buf[(dict.hist_pos - distance) & dict.hist_mask];
                CHECK(y == *dict.lookahead);
                dict.hist_buf[dict.hist_pos & dict.hist_mask] = *dict.lookahead;
                dict.hist_pos++;
                dict.lookahead++;
            }
        }

        CHECK(!frame.NeedsFlush());
        return out_pending + frame.Flush();
    }
};


DriverResult encode_stream(const EncodeParams& params, StreamSource& source, StreamSink& sink,
                           const StreamEvents& events) {
    DriverResult result;
    result.threads = 1;
    InputReader input;
    input.Open(source, params.size_hint);
    const uint64_t input_size = input.measured_size;

    EncodeCore core;
    core.Setup(params.window_bits, input_size, events);
    const uint32_t hist_bits = core.hist_bits;
    const uint32_t block_limit = core.block_limit;
    const uint32_t input_capacity = core.input_capacity;
    std::unique_ptr<uint8_t[]> in_buf = alloc_array<uint8_t>(input_capacity);
    result.hist_bits = hist_bits;
    result.frame_bits = core.frame_bits;

    // The finder stage: on its own thread when asked for and possible, else
    // in place. Declared after everything the stage thread uses, so that it
    // is joined before any of it is freed.
    MatchTable table{};
    table.max_len = 0;
    Finders& finders = core.finders;
    FinderStage stage{&finders.ht2, &finders.ht3, &finders.bt, &finders.rk, &table};
    FinderThread finder_thread;
    TableQueueReader queue_reader;
    TableFeed feed{&stage, nullptr};
    const bool threaded =
        params.threads >= 2 && finder_thread.Start(hist_bits, block_limit, input_capacity, stage);
    if (threaded) {
        finder_thread.AttachReader(queue_reader);
        feed.stage = nullptr;
        feed.queue = &queue_reader;
    }
    result.threads = threaded ? 2 : 1;

    uint8_t* const out_buf = core.out_buf.get();
    container_write_header(out_buf, hist_bits, core.frame_bits);
    uint32_t out_pending = STREAM_HEADER_SIZE;

    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    uint64_t last_report = 0;

    uint32_t bytes_held = static_cast<uint32_t>(input.Read(in_buf.get(), input_capacity));
    if (input_stopped(result, input)) return result;
    bytes_in += bytes_held;
    uint32_t crc = crc32_calc(in_buf.get(), bytes_held, 0);
    const int64_t start_ms = clock_ms();
    uint64_t chunks = 0;  // handed to the finder thread
    if (threaded) {
        std::memcpy(finder_thread.chunk.get(), in_buf.get(), bytes_held);
        finder_thread.Publish(bytes_held);
        chunks++;
    }

    uint64_t block_abs = 0;  // stream position of in_buf[0]
    while (bytes_held != 0) {
        const uint32_t p_end = Min(block_limit, bytes_held);
        // What the next block adds, read here rather than after this
        // block's frame when the finder thread needs it early; the same
        // reads, in the same order and sizes. A failure is acted on where
        // the single thread would meet it.
        const uint32_t next_want = p_end < bytes_held ? p_end : input_capacity;
        size_t ahead_got = 0;
        bool ahead_stopped = false;
        if (threaded) {
            finder_thread.WaitTaken(chunks);
            ahead_got = input.Read(finder_thread.chunk.get(), next_want);
            ahead_stopped = input.Failed();
            crc = crc32_calc(finder_thread.chunk.get(), static_cast<long long>(ahead_got), crc);
            if (!ahead_stopped) {
                finder_thread.Publish(static_cast<uint32_t>(ahead_got));
                chunks++;
            }
        }
        out_pending = core.CodeBlock(in_buf.get(), bytes_held, p_end, block_abs, out_pending, feed,
                                     threaded ? &queue_reader : nullptr);
        if (!sink.Write(out_buf, out_pending))
            return stop_with(result, DriverError::write_failed, sink.err);
        bytes_out += out_pending;
        out_pending = 0;
        result.frames++;

        if (bytes_out - last_report >= PROGRESS_STEP) {
            StreamEvent ev;
            ev.kind = StreamEventKind::progress;
            ev.bytes_in = bytes_in;
            ev.bytes_out = bytes_out;
            ev.elapsed_ms = clock_ms() - start_ms;
            int64_t secs = ev.elapsed_ms / 1000;
            if (secs != 0 && input.measurable) {
                uint64_t left = (input_size - bytes_in) * static_cast<uint64_t>(secs) / bytes_in;
                ev.seconds_left = Max<uint32_t>(static_cast<uint32_t>(left), 2);
            }
            events.Emit(ev);
            last_report = bytes_out;
        }

        size_t got;
        if (p_end < bytes_held) {
            std::memmove(in_buf.get(), in_buf.get() + p_end, bytes_held - p_end);
            bytes_held -= p_end;
        } else {
            bytes_held = 0;
        }
        block_abs += p_end;
        if (threaded) {
            if (ahead_stopped) {
                input_stopped(result, input);
                return result;
            }
            got = ahead_got;
            std::memcpy(in_buf.get() + bytes_held, finder_thread.chunk.get(), got);
        } else {
            got = input.Read(in_buf.get() + bytes_held, next_want);
            crc = crc32_calc(in_buf.get() + bytes_held, static_cast<long long>(got), crc);
            if (input_stopped(result, input)) return result;
        }
        bytes_in += got;
        bytes_held += static_cast<uint32_t>(got);
    }

    // The terminator, then the checksum trailer unless a plain stream was
    // asked for.
    out_pending = encode_write_end(out_buf, out_pending, params.write_trailer, bytes_in, crc);
    if (!sink.Write(out_buf, out_pending))
        return stop_with(result, DriverError::write_failed, sink.err);
    bytes_out += out_pending;
    finder_thread.Finish();

    result.bytes_in = bytes_in;
    result.bytes_out = bytes_out;
    result.crc = crc;
    result.elapsed_ms = clock_ms() - start_ms;
    return result;
}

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

bool CStream::Setup(uint64_t input_size) {
    const uint32_t hist_bits = container_choose_hist_bits(params.window_bits, input_size);
    const uint32_t frame_bits = container_choose_frame_bits(hist_bits);
    const uint64_t frame_size = uint64_t(1) << frame_bits;
    const uint64_t need = (uint64_t(1) << hist_bits) + frame_size * 5 + sizeof(ParseNodes) +
                          container_block_limit(frame_bits) + LOOKAHEAD_EXTRA + ahead_capacity;
    if (memory_limit != 0 && need > memory_limit) return false;
    core = std::make_unique<EncodeCore>();
    core->Setup(params.window_bits, input_size, events);
    memory_bytes = need + core->search_bytes;
    in_buf = alloc_array<uint8_t>(core->input_capacity);
    container_write_header(core->out_buf.get(), core->hist_bits, core->frame_bits);
    out_begin = 0;
    out_end = STREAM_HEADER_SIZE;
    if (params.threads >= 2) {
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
        std::memcpy(to, ahead.get() + ahead_pos, got);
        ahead_pos += got;
        if (ahead_pos == ahead_len) {
            ahead.reset();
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
            if (!Setup(promise)) return CStreamStatus::memlimit;
        } else {
            // Held until the length decides the window, or the window can
            // no longer shrink (more than half of it is held).
            if (ahead == nullptr) {
                ahead_capacity = (uint64_t(1) << (params.window_bits - 1)) + 1;
                if (memory_limit != 0 && ahead_capacity > memory_limit)
                    return CStreamStatus::memlimit;
                ahead = alloc_array<uint8_t>(static_cast<size_t>(ahead_capacity));
            }
            size_t take = Min<uint64_t>(avail, ahead_capacity - ahead_len);
            std::memcpy(ahead.get() + ahead_len, src, take);
            ahead_len += take;
            in += take;
            *src_size = in;
            const bool input_end = finish && in == avail;
            if (ahead_len < ahead_capacity && !input_end) return CStreamStatus::more;
            if (!Setup(input_end ? ahead_len : INPUT_SIZE_UNKNOWN)) return CStreamStatus::memlimit;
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
        if (bytes_out + out_end - last_report >= PROGRESS_STEP) {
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
