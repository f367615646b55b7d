#pragma once
// The one-segment encoder's core, as the encoder's state machine
// (stream/cstream.h) runs it for both the fed and the pulling calls: the
// finders, the window, the model and the frame of one stream, set up once,
// and the coding of one block into one frame.
//
// A block is at most B = F * 15/16 - 512 input bytes, which keeps its frame
// within the frame buffer of F bytes; the caller holds 265 bytes beyond a
// full block so that a match starting near the block's end can still be
// measured to its longest length. CodeBlock parses and codes a block
// (stream/block_parse.h), moving the coded bytes into the ring and
// verifying every matched byte against the input. When the window's
// position reaches two windows, the dictionary and (without a stage
// thread) every finder are rebased by one window together.

#include <cstdint>
#include <cstring>
#include <memory>

#include "entropy/code_frame.h"
#include "match/match_table.h"
#include "match/ring_dictionary.h"
#include "model/model.h"
#include "parse/finder_stage.h"
#include "parse/parser.h"
#include "stream/block_parse.h"
#include "stream/container.h"
#include "stream/finders.h"
#include "stream/stream_io.h"
#include "stream/trailer.h"
#include "stream/window_choice.h"
#include "support/bits.h"
#include "support/check.h"
#include "support/memory.h"

namespace dova {

// Progress after a frame only once this many compressed bytes were written.
constexpr uint64_t ENCODE_PROGRESS_STEP = uint64_t(1) << 17;
// Bytes beyond a full block kept in the lookahead buffer.
constexpr uint32_t ENCODE_LOOKAHEAD_EXTRA = MATCH_MAX + 1;

// The parser's node table, reused for every call (the "Parser: 65 KB").
struct ParseNodes {
    ParseNode nodes[PARSE_TABLE_SIZE + 1];
};

// The terminator and, unless a plain stream was asked for, the trailer,
// behind the out_pending bytes of out; returns the bytes now in out.
inline uint32_t encode_write_end(uint8_t* out, uint32_t out_pending, bool write_trailer,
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

// The one-segment core's part of each command: with a stage thread, where
// each parser call starts; every matched byte verified against the input
// as it goes into the ring, before the next command.
struct BlockChecker {
    TableQueueReader* queue_reader;  // null: no stage thread
    uint64_t block_abs;

    void CallStart(uint32_t p) {
        if (queue_reader != nullptr) queue_reader->call_start = block_abs + p;
    }
    void Literal() {}
    void Match(uint32_t, uint8_t, uint32_t, uint32_t) {}
    void Copy(RingDictionary& dict, uint32_t distance, uint32_t len) {
        for (uint32_t i = 0; i < len; i++) {
            uint8_t y = dict.hist_buf[(dict.hist_pos - distance) & dict.hist_mask];
            CHECK(y == *dict.lookahead);
            dict.hist_buf[dict.hist_pos & dict.hist_mask] = *dict.lookahead;
            dict.hist_pos++;
            dict.lookahead++;
        }
    }
};

// Everything the coding of blocks needs, sized once for the stream's window
// and owned here.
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

    // Allocates for a stream of the chosen sizes. `ring_in`, when given, is
    // the window's ring already (2^hist_bits bytes), holding the input read
    // ahead at its start: the ring is written only behind the input already
    // served, so those bytes stay intact until they are served.
    void Setup(const WindowChoice& choice, std::unique_ptr<uint8_t[]> ring_in) {
        hist_bits = choice.hist_bits;
        frame_bits = choice.frame_bits;
        window = 1u << hist_bits;
        frame_size = 1u << frame_bits;
        block_limit = container_block_limit(frame_bits);
        input_capacity = block_limit + ENCODE_LOOKAHEAD_EXTRA;
        max_rans_syms = 4 * frame_size;
        rans_syms = alloc_array<uint32_t>(max_rans_syms);
        ring = ring_in != nullptr ? std::move(ring_in) : alloc_array<uint8_t>(window);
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
    }

    // The memory set-up as reported, once the threads are known.
    void ReportMemory(const StreamEvents& events, uint32_t threads) const {
        StreamEvent ev;
        ev.kind = StreamEventKind::memory;
        ev.model_kb = 2;
        ev.parser_kb = 65;
        ev.dictionary_kb = (dict.hist_mask + 1024) >> 10;
        ev.frame_kb = (frame_size + 1023) >> 10;
        ev.search_kb = static_cast<uint32_t>((search_bytes + 1023) >> 10);
        ev.hist_bits = hist_bits;
        ev.frame_bits = frame_bits;
        ev.threads = threads;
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

        BlockChecker rec{queue_reader, block_abs};
        block_parse_code(nodes, model, dict, feed, frame, in, held, p_end, rec);

        CHECK(!frame.NeedsFlush());
        return out_pending + frame.Flush();
    }
};

}  // namespace dova
