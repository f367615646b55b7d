#pragma once
// The coding of one block as the parser chooses it, the one loop both the
// one-segment core (stream/encode_core.h) and the segment parsers
// (stream/segment_engine.h) run.
//
// in[0, p_end) is parsed in one or more parse_table() calls with `model`;
// each call's path is replayed completely before the next call, coding
// every command into `frame`, so the next call starts from the model and
// ring those commands left. in[p_end, held) is lookahead only (it measures
// a match that starts near the block's end). What differs between the
// callers is what a command leaves besides its code, so that is `rec`'s:
//   rec.CallStart(p)            before the parse_table() call at p;
//   rec.Literal()               after a literal was coded and put in the ring;
//   rec.Match(kind, slot, d, n) after a new-distance match (kind 1) or a
//                               repeat match from history slot `slot`
//                               (kind 2) of n bytes at distance d was coded;
//   rec.Copy(dict, d, n)        puts the n matched bytes at dict.lookahead
//                               into the ring behind dict.hist_pos.

#include <cstdint>

#include "entropy/code_frame.h"
#include "match/match_table.h"
#include "match/ring_dictionary.h"
#include "model/model.h"
#include "parse/parser.h"
#include "support/check.h"

namespace dova {

template <class Rec>
inline void block_parse_code(ParseNode (&nodes)[PARSE_TABLE_SIZE + 1], Model& model,
                             RingDictionary& dict, TableFeed& feed, CodeFrame& frame,
                             const uint8_t* in, uint32_t held, uint32_t p_end, Rec& rec) {
    uint32_t parse_start = 0;
    uint32_t parse_end = 0;
    uint32_t p = 0;
    while (p < p_end) {
        dict.lookahead = in + p;
        dict.lookahead_len = held - p;
        CHECK(p <= parse_end);
        if (p == parse_end) {
            rec.CallStart(p);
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
            rec.Literal();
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
        rec.Match(pn.kind, static_cast<uint8_t>(pn.delta), distance, pn.len);
        p += pn.len;
        rec.Copy(dict, distance, pn.len);
    }
}

}  // namespace dova
