#pragma once
// The optimal parser: the cheapest sequence of literals, new-distance matches
// and repeat matches for the next stretch of input.
//
// Nodes are input positions, edges are commands, and a forward pass keeps
// for every position the cheapest known arrival (a shortest path; all
// candidates of a call are priced with the model as it stands when the call
// begins). The repeat history depends on the path, so each position carries
// the history its cheapest arrival leaves behind. The call ends at the first
// position that no candidate crosses: every path passes through it, so the
// path up to it is settled and the next call starts there. A backward pass
// then turns the predecessor links into successor links so the driver can
// replay the path from the front.
//
// The parser takes each position's match table from the finder stage
// (parse/finder_stage.h): each position is registered with the finders
// exactly once, in order, unless the skip rule for long matches applies
// (from a known length of 64 on, the finders run only at every eighth
// position of the call and the binary tree not at all).
//
// Ties: an arrival is replaced only by a strictly cheaper one. Candidates
// come in order of start position; at one position the literal, then the
// match lengths from the longest down (new distance before repeat at each
// length), then the remaining repeat slots 0..3.

#include <cstdint>

#include "match/match_finder_bt.h"
#include "match/match_finder_ht.h"
#include "match/match_finder_rk256.h"
#include "match/match_table.h"
#include "match/ring_dictionary.h"
#include "model/model.h"
#include "parse/finder_stage.h"

namespace dova {

constexpr uint32_t PARSE_TABLE_SIZE = 4096;
// Histories kept per position; commands are at most MATCH_MAX long, so the
// entries of positions p .. p + MATCH_MAX never collide.
constexpr uint32_t PARSE_REP_RING = 512;
static_assert(PARSE_REP_RING > MATCH_MAX && (PARSE_REP_RING & (PARSE_REP_RING - 1)) == 0);

constexpr uint16_t PARSE_NO_LINK = 0xFFFF;
constexpr uint32_t PARSE_UNREACHED = 0xFFFFFFFF;
constexpr uint8_t PARSE_KIND_NONE = 0xFF;

struct ParseNode {
    uint16_t link;   // forward pass: predecessor; after it: next command's start
    uint16_t len;    // command length: 0 for a literal, 2..264 otherwise
    uint32_t cost;   // 1/32 bits from position 0; PARSE_UNREACHED while unreached
    uint32_t delta;  // distance of a match, slot (0..3) of a repeat match
    uint8_t kind;    // 0 literal, 1 match, 2 repeat match, 0xFF none
};

// Worst-case path cost over one call: every position at most three symbols
// of 255 units and 22 raw bits; far below 2^32.
static_assert(uint64_t(PARSE_TABLE_SIZE) * (6 * 255 + 32 * 24) < 0xFFFFFFFFull);

// Parses at most max_parse_len positions (capped at PARSE_TABLE_SIZE) from
// dict.lookahead, taking each position's match table from `feed`; returns
// how many it covered (1..max_parse_len). The model is only read.
uint32_t parse_table(ParseNode (&nodes)[PARSE_TABLE_SIZE + 1], const Model& model,
                     RingDictionary& dict, TableFeed& feed, uint32_t max_parse_len);

// The same with the finder stage run in place on these finders (tests and
// benchmarks). `table` holds the match table of the position before the
// block on entry and of the block's last position on return.
uint32_t parse_table(ParseNode (&nodes)[PARSE_TABLE_SIZE + 1], const Model& model,
                     RingDictionary& dict, MatchFinderHT& ht2, MatchFinderHT& ht3,
                     MatchFinderBT& bt, MatchFinderRK256& rk, MatchTable& table,
                     uint32_t max_parse_len);

}  // namespace dova
