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
#include "stream/finders.h"
#include "stream/finder_thread.h"
#include "stream/input_reader.h"
#include "stream/segment_engine.h"
#include "stream/trailer.h"
#include "stream/window_choice.h"
#include "support/bits.h"
#include "support/check.h"
#include "support/clock.h"
#include "support/crc32.h"
#include "support/memory.h"

namespace dova {

DriverResult encode_stream_exact(const EncodeParams& params, StreamSource& source,
                                 StreamSink& sink, const StreamEvents& events);

namespace {

// Progress after a frame only once this many compressed bytes were written.
constexpr uint64_t PROGRESS_STEP = uint64_t(1) << 17;
// Bytes beyond a full block kept in the lookahead buffer.
constexpr uint32_t LOOKAHEAD_EXTRA = MATCH_MAX + 1;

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

// The segmented driver's sink for frames: writes them and reports progress.
struct FrameWriter {
    StreamSink* sink;
    const StreamEvents* events;
    const InputReader* input;
    const SegmentEngine* engine;
    uint64_t input_size;
    int64_t start_ms;
    uint64_t bytes_in = 0;  // read so far
    uint64_t bytes_out = 0;
    uint64_t last_report = 0;

    static bool Put(void* ctx, const uint8_t* data, size_t n) {
        FrameWriter& w = *static_cast<FrameWriter*>(ctx);
        if (!w.sink->Write(data, n)) return false;
        w.bytes_out += n;
        if (w.bytes_out - w.last_report >= PROGRESS_STEP) {
            StreamEvent ev;
            ev.kind = StreamEventKind::progress;
            // The input whose frames are out, not what was read ahead.
            const uint64_t done = w.engine->coded_bytes;
            ev.bytes_in = done;
            ev.bytes_out = w.bytes_out;
            ev.elapsed_ms = clock_ms() - w.start_ms;
            int64_t secs = ev.elapsed_ms / 1000;
            if (secs != 0 && w.input->measurable && done != 0) {
                uint64_t left = (w.input_size - done) * static_cast<uint64_t>(secs) / done;
                ev.seconds_left = Max<uint32_t>(static_cast<uint32_t>(left), 2);
            }
            w.events->Emit(ev);
            w.last_report = w.bytes_out;
        }
        return true;
    }
};

// Bytes already read, handed out again as an input.
struct HeldSource {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    static long long Read(void* ctx, void* buf, size_t n) {
        HeldSource& h = *static_cast<HeldSource*>(ctx);
        const size_t k = Min(n, h.size - h.at);
        std::memcpy(buf, h.data + h.at, k);
        h.at += k;
        return static_cast<long long>(k);
    }
};

// Segments parsed in parallel, coded by one serial pass: read, feed, code,
// write, until the input ends.
DriverResult encode_stream_segmented(const EncodeParams& params, StreamSource& source,
                                     StreamSink& sink, const StreamEvents& events) {
    DriverResult result;
    InputReader input;
    input.Open(source, params.size_hint);
    const uint64_t input_size = input.measured_size;
    uint32_t hist_bits;
    std::unique_ptr<uint8_t[]> ahead;
    if (params.force_window) {
        hist_bits = params.window_bits;
    } else if (input.measurable) {
        hist_bits = container_choose_hist_bits(params.window_bits, input_size);
    } else {
        // As the one-segment driver does: read ahead as far as the window
        // choice needs, so that an input that ends sooner gets the sizes,
        // and the stream, of a file of its length.
        // The buffer doubles as it fills, so a short input takes memory
        // sized to it; under a memory limit reading stops as soon as what
        // was read needs more than the limit.
        const size_t limit = static_cast<size_t>(window_read_ahead(params.window_bits));
        size_t capacity = size_t(1) << HIST_BITS_MIN;
        ahead = alloc_array<uint8_t>(capacity);
        size_t got = input.ReadAhead(ahead.get(), 0, capacity);
        for (;;) {
            if (params.memory_limit != 0) {
                const uint64_t least = encoder_memory_bytes(
                    container_choose_hist_bits(params.window_bits, got), 1);
                if (least > params.memory_limit) {
                    result.error = DriverError::memory_limit;
                    result.memory_bytes = least;
                    return result;
                }
            }
            if (got < capacity || got == limit) break;
            std::unique_ptr<uint8_t[]> larger = alloc_array<uint8_t>(2 * capacity);
            std::memcpy(larger.get(), ahead.get(), got);
            ahead = std::move(larger);
            capacity *= 2;
            got = input.ReadAhead(ahead.get(), got, capacity);
        }
        if (input_stopped(result, input)) return result;
        if (got < limit && params.segment_bytes == 0) {
            // Its length is known now, and it is less than one segment: the
            // one-segment driver, as for a file.
            HeldSource held{ahead.get(), got};
            StreamSource from_held;
            from_held.fn = HeldSource::Read;
            from_held.ctx = &held;
            EncodeParams known = params;
            known.size_hint = static_cast<int64_t>(got);
            return encode_stream_exact(known, from_held, sink, events);
        }
        hist_bits = window_choose(params.window_bits, got, got < limit).hist_bits;
        input.Hold(ahead.get());
    }

    SegmentEngine engine;
    SegmentSetup setup;
    setup.hist_bits = hist_bits;
    setup.threads = params.threads;
    setup.segment_bytes = params.segment_bytes;
    // The caller's limit: a default count is lowered to fit it, a count
    // asked for that does not fit (or one thread that does not) is refused
    // before anything is allocated.
    uint32_t threads = Max<uint32_t>(params.threads, 1);
    if (params.memory_limit != 0) {
        if (!params.threads_chosen)
            threads = segment_threads_within(hist_bits, params.segment_bytes, threads,
                                             params.memory_limit);
        const uint64_t asked = segment_memory(hist_bits, params.segment_bytes, threads);
        if (asked > params.memory_limit) {
            result.error = DriverError::memory_limit;
            result.memory_bytes = asked;
            return result;
        }
    }
    // The memory there is: the default count stays within a quarter of it,
    // a count asked for within all of it. (Allocations that overcommit do
    // not fail at set-up, so dropping a worker that cannot get its memory
    // is not enough.)
    {
        const uint64_t total = memory_available_total();
        const uint64_t share = params.threads_chosen ? total : total / 4;
        if (share != 0)
            threads = segment_threads_within(hist_bits, params.segment_bytes, threads, share);
    }
    setup.threads = threads;
    engine.Start(setup);
    const SegmentGeometry& g = engine.g;
    result.threads = engine.parsers;
    result.hist_bits = hist_bits;
    result.frame_bits = g.frame_bits;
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
        ev.threads = engine.parsers;
        ev.workers = engine.parsers;
        ev.worker_kb = static_cast<uint32_t>((engine.WorkerBytes() + 1023) >> 10);
        events.Emit(ev);
    }

    FrameWriter writer{&sink, &events, &input, &engine, input_size, clock_ms()};
    uint32_t crc = 0;
    bool input_done = false;
    bool out_failed = false;
    while (true) {
        bool wait = input_done;
        if (!input_done) {
            size_t space = 0;
            uint8_t* dst = engine.InputSpace(space);
            if (space != 0) {
                const size_t want = static_cast<size_t>(Min<uint64_t>(space, g.segment));
                const size_t got = input.Read(dst, want);
                if (input_stopped(result, input)) return result;
                // The read-ahead is served: its buffer (half a window) is
                // not kept beside the shared input for the rest of the call.
                if (ahead && input.held_len == 0) ahead.reset();
                crc = crc32_calc(dst, static_cast<long long>(got), crc);
                writer.bytes_in += got;
                engine.InputCommit(got);
                if (got < want) {
                    engine.InputEnd();
                    input_done = true;
                }
            } else {
                wait = true;
            }
        }
        if (engine.Step(wait, FrameWriter::Put, &writer, out_failed)) break;
        if (out_failed) return stop_with(result, DriverError::write_failed, sink.err);
    }
    engine.Stop();
    result.frames = engine.frames;

    uint8_t tail[STREAM_TERMINATOR_SIZE + TRAILER_SIZE] = {};
    uint32_t tail_size = STREAM_TERMINATOR_SIZE;
    if (params.write_trailer) {
        uint8_t trailer[TRAILER_SIZE];
        trailer_write(trailer, writer.bytes_in, crc);
        std::memcpy(tail + STREAM_TERMINATOR_SIZE, trailer, TRAILER_SIZE);
        tail_size += TRAILER_SIZE;
    }
    if (!sink.Write(tail, tail_size)) return stop_with(result, DriverError::write_failed, sink.err);
    writer.bytes_out += tail_size;

    result.bytes_in = writer.bytes_in;
    result.bytes_out = writer.bytes_out;
    result.crc = crc;
    result.elapsed_ms = clock_ms() - writer.start_ms;
    return result;
}

}  // namespace

uint64_t encoder_memory_bytes(uint32_t hist_bits, uint32_t threads) {
    const uint32_t frame_bits = container_choose_frame_bits(hist_bits);
    const uint64_t window = uint64_t(1) << hist_bits;
    const uint64_t frame = uint64_t(1) << frame_bits;
    const uint64_t input_capacity = container_block_limit(frame_bits) + LOOKAHEAD_EXTRA;
    uint64_t bytes = 4 * frame * sizeof(uint32_t) + window + input_capacity + frame +
                     sizeof(ParseNodes) + Finders::Bytes(hist_bits);
    if (threads >= 2)
        bytes += window + 2 * input_capacity + uint64_t(FINDER_QUEUE_WORDS) * sizeof(uint32_t);
    return bytes;
}

DriverResult encode_stream_exact(const EncodeParams& params, StreamSource& source,
                                 StreamSink& sink, const StreamEvents& events);

DriverResult encode_stream(const EncodeParams& params, StreamSource& source, StreamSink& sink,
                           const StreamEvents& events) {
    if (params.exact) return encode_stream_exact(params, source, sink, events);
    // A promised length of at most one segment gives the one-segment stream
    // either way; the two-stage pipeline makes it faster than one parser.
    if (params.size_hint >= 0 && params.segment_bytes == 0) {
        const uint32_t hist_bits =
            container_choose_hist_bits(params.window_bits, static_cast<uint64_t>(params.size_hint));
        if (static_cast<uint64_t>(params.size_hint) <= segment_size(hist_bits))
            return encode_stream_exact(params, source, sink, events);
    }
    return encode_stream_segmented(params, source, sink, events);
}

// The whole input as one segment: the reference stream.
DriverResult encode_stream_exact(const EncodeParams& params, StreamSource& source,
                                 StreamSink& sink, const StreamEvents& events) {
    DriverResult result;
    result.threads = 1;
    InputReader input;
    input.Open(source, params.size_hint);
    const uint64_t input_size = input.measured_size;
    const uint32_t window_bits = params.window_bits;

    // An input of unknown length is read ahead into a buffer that doubles
    // each time it fills, never beyond the window the bytes in it already
    // need, and becomes the ring once the window is chosen (moved into one
    // of that size unless it is that size already). So a short input takes
    // memory sized to it, and a long one no more than its window costs
    // anyway; under a memory limit, reading stops as soon as what was read
    // needs more than the limit.
    std::unique_ptr<uint8_t[]> ring;
    WindowChoice choice;
    if (params.force_window) {
        choice = window_choose(window_bits, window_read_ahead(window_bits), false);
    } else if (input.measurable) {
        choice = window_choose(window_bits, input_size, true);
    } else {
        const size_t limit = static_cast<size_t>(window_read_ahead(window_bits));
        size_t capacity = size_t(1) << HIST_BITS_MIN;
        ring = alloc_array<uint8_t>(capacity);
        size_t got = input.ReadAhead(ring.get(), 0, capacity);
        for (;;) {
            if (params.memory_limit != 0) {
                const uint64_t least =
                    encoder_memory_bytes(container_choose_hist_bits(window_bits, got), 1);
                if (least > params.memory_limit) {
                    result.error = DriverError::memory_limit;
                    result.memory_bytes = least;
                    return result;
                }
            }
            if (got < capacity || got == limit) break;
            std::unique_ptr<uint8_t[]> larger = alloc_array<uint8_t>(2 * capacity);
            std::memcpy(larger.get(), ring.get(), got);
            ring = std::move(larger);
            capacity *= 2;
            got = input.ReadAhead(ring.get(), got, capacity);
        }
        if (input_stopped(result, input)) return result;
        choice = window_choose(window_bits, got, got < limit);
        CHECK(choice.decided);
        const size_t fitted_size = size_t(1) << choice.hist_bits;
        CHECK(got <= fitted_size);
        if (fitted_size != capacity) {
            std::unique_ptr<uint8_t[]> fitted = alloc_array<uint8_t>(fitted_size);
            std::memcpy(fitted.get(), ring.get(), got);
            ring = std::move(fitted);
            input.Hold(ring.get());
        }
    }
    const uint32_t hist_bits = choice.hist_bits;
    const uint32_t frame_bits = choice.frame_bits;
    const uint32_t window = 1u << hist_bits;
    const uint32_t frame_size = 1u << frame_bits;
    const uint32_t block_limit = container_block_limit(frame_bits);
    const uint32_t input_capacity = block_limit + LOOKAHEAD_EXTRA;
    const uint32_t max_rans_syms = 4 * frame_size;
    result.hist_bits = hist_bits;
    result.frame_bits = frame_bits;

    uint32_t threads = params.threads >= 2 ? 2 : 1;
    if (params.memory_limit != 0) {
        if (threads == 2 && !params.threads_chosen &&
            encoder_memory_bytes(hist_bits, 2) > params.memory_limit)
            threads = 1;
        const uint64_t asked = encoder_memory_bytes(hist_bits, threads);
        if (asked > params.memory_limit) {
            result.error = DriverError::memory_limit;
            result.memory_bytes = asked;
            return result;
        }
    }

    std::unique_ptr<uint32_t[]> rans_syms = alloc_array<uint32_t>(max_rans_syms);
    // The bytes read ahead sit at the ring's start, where the coder would
    // write them anyway, each before it is coded; the ring is written only
    // behind the input already served, so they stay intact until then.
    if (!ring) ring = alloc_array<uint8_t>(window);
    // Written once through; large pages save a fault per 4 KB.
    advise_huge_pages(ring.get(), window);
    std::unique_ptr<uint8_t[]> in_buf = alloc_array<uint8_t>(input_capacity);
    std::unique_ptr<uint8_t[]> out_buf = alloc_array<uint8_t>(frame_size);
    // Value-initialised: the parser copies whole nodes, including fields a
    // literal arrival leaves unwritten.
    std::unique_ptr<ParseNodes[]> parse_nodes = alloc_array_zeroed<ParseNodes>(1);
    ParseNode(&nodes)[PARSE_TABLE_SIZE + 1] = parse_nodes[0].nodes;

    RingDictionary dict{};
    dict.hist_buf = ring.get();
    dict.hist_bits = hist_bits;
    dict.hist_mask = window - 1;
    dict.hist_pos = 0;
    dict.lookahead = nullptr;
    dict.lookahead_len = 0;

    Model model;
    model_init(model);

    Finders finders;
    const uint64_t search_bytes = finders.Init(hist_bits);

    // The finder stage: on its own thread when asked for and possible, else
    // in place. Declared after everything the stage thread uses, so that it
    // is joined before any of it is freed.
    MatchTable table{};
    table.max_len = 0;
    FinderStage stage{&finders.ht2, &finders.ht3, &finders.bt, &finders.rk, &table};
    FinderThread finder_thread;
    TableQueueReader queue_reader;
    TableFeed feed{&stage, nullptr};
    const bool threaded =
        threads >= 2 && finder_thread.Start(hist_bits, block_limit, input_capacity, stage);
    if (threaded) {
        finder_thread.AttachReader(queue_reader);
        feed.stage = nullptr;
        feed.queue = &queue_reader;
    }
    result.threads = threaded ? 2 : 1;

    result.hist_bits = hist_bits;
    result.frame_bits = frame_bits;
    {
        StreamEvent ev;
        ev.kind = StreamEventKind::memory;
        ev.model_kb = 2;
        ev.parser_kb = 65;
        ev.dictionary_kb = (dict.hist_mask + 1024) >> 10;
        ev.frame_kb = (frame_size + 1023) >> 10;
        ev.search_kb = static_cast<uint32_t>((search_bytes + 1023) >> 10);
        ev.hist_bits = hist_bits;
        ev.frame_bits = frame_bits;
        ev.threads = result.threads;
        events.Emit(ev);
    }


    container_write_header(out_buf.get(), hist_bits, frame_bits);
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

    CodeFrame frame;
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
            dict.lookahead = in_buf.get() + p;
            dict.lookahead_len = bytes_held - p;
            CHECK(p <= parse_end);
            if (p == parse_end) {
                queue_reader.call_start = block_abs + p;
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
        out_pending += frame.Flush();
        if (!sink.Write(out_buf.get(), out_pending))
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
    std::memset(out_buf.get() + out_pending, 0, STREAM_TERMINATOR_SIZE);
    out_pending += STREAM_TERMINATOR_SIZE;
    if (params.write_trailer) {
        uint8_t trailer[TRAILER_SIZE];
        trailer_write(trailer, bytes_in, crc);
        std::memcpy(out_buf.get() + out_pending, trailer, TRAILER_SIZE);
        out_pending += TRAILER_SIZE;
    }
    if (!sink.Write(out_buf.get(), out_pending))
        return stop_with(result, DriverError::write_failed, sink.err);
    bytes_out += out_pending;
    finder_thread.Finish();

    result.bytes_in = bytes_in;
    result.bytes_out = bytes_out;
    result.crc = crc;
    result.elapsed_ms = clock_ms() - start_ms;
    return result;
}

}  // namespace dova
