#include "parse/parser.h"

#include <utility>

#include "support/bits.h"
#include "support/check.h"

namespace dova {

namespace {

void mark_unreached(ParseNode& node) {
    node.cost = PARSE_UNREACHED;
    node.link = PARSE_NO_LINK;
}

// Records a cheaper arrival at `node`: a command of `kind` from position
// `from`, `len` bytes long (0 for a literal), with its distance or slot.
inline void set_arrival(ParseNode& node, uint32_t cost, uint8_t kind, uint32_t from, uint32_t len,
                        uint32_t delta) {
    node.cost = cost;
    node.kind = kind;
    node.link = static_cast<uint16_t>(from);
    node.len = static_cast<uint16_t>(len);
    node.delta = delta;
}

// The parser, for either source of tables: `next_table(p)` gives the table
// of offset p. Instantiated once per source, so the in-place stage is
// inlined into the loop as it always was and the queue costs nothing there.
template <class NextTable>
DOVA_ALWAYS_INLINE uint32_t parse_with(ParseNode (&nodes)[PARSE_TABLE_SIZE + 1],
                                       const Model& model, RingDictionary& dict,
                                       NextTable next_table, uint32_t max_parse_len) {
    max_parse_len = Min(max_parse_len, PARSE_TABLE_SIZE);
    CHECK(max_parse_len <= dict.lookahead_len);

    RepModel rep_states[PARSE_REP_RING];
    nodes[0].cost = 0;
    nodes[0].kind = PARSE_KIND_NONE;
    nodes[0].len = 0;
    nodes[0].link = PARSE_NO_LINK;
    rep_states[0] = model.rep;
    nodes[1].cost = PARSE_UNREACHED;

    const uint32_t pos0 = dict.hist_pos;
    const uint8_t* const ahead = dict.lookahead;
    uint32_t reach = 1;
    // The last measured length per repeat distance (direct-mapped by its low
    // bits): one position on, a match that ended at a differing byte is one
    // byte shorter, and one that reached its limit is known to agree that
    // far, so long repeats (runs, periodic data) are not compared again
    // byte by byte at every position. The lengths are the same.
    struct RepLength {
        uint32_t delta;
        uint32_t pos;
        uint32_t len;
        bool clipped;  // len was the limit: the match may go on
    };
    RepLength rep_lengths[8];
    for (RepLength& r : rep_lengths) r = {0, 0, 0, false};
    // The model does not change during a call, so neither does the price
    // of a length: each one is worked out once per call (inside long
    // matches every position prices the same lengths again).
    uint64_t length_known[(MATCH_MAX >> 6) + 1] = {};
    uint32_t length_costs[MATCH_MAX + 1];
    const auto length_cost = [&](uint32_t lv) -> uint32_t {
        uint64_t& word = length_known[lv >> 6];
        const uint64_t bit = uint64_t(1) << (lv & 63);
        if (word & bit) return length_costs[lv];
        const uint32_t c = model_cost_length(model, lv);
        length_costs[lv] = c;
        word |= bit;
        return c;
    };
    const uint32_t cost_cmd_match = cdf_cost(model.cmd, 1);
    const uint32_t cost_cmd_rep = uint32_t(cdf_cost(model.cmd, 2)) + 64;
    for (uint32_t p = 0; p < reach; p++) {
        CHECK(p < PARSE_TABLE_SIZE);
        const RepModel& rep_here = rep_states[p % PARSE_REP_RING];
        const uint32_t cost_here = nodes[p].cost;

        // Literal.
        {
            uint32_t cost = cost_here + model_cost_literal(model, ahead[p]);
            ParseNode& next = nodes[p + 1];
            if (next.cost > cost) {
                set_arrival(next, cost, 0, p, 0, 0);
                rep_states[(p + 1) % PARSE_REP_RING] = rep_here;
            }
        }

        // This position's table: carried on, extended and completed by the
        // finders (in place or on the finder thread).
        const MatchTable& table = next_table(p);

        uint32_t u = Min<uint32_t>(table.max_len, max_parse_len - p);
        if (u < 2) u = 0;
        while (reach < p + u) mark_unreached(nodes[++reach]);

        uint32_t rep_seen = 0;
        uint32_t len_step = u >= 2 ? (u - 2) >> 4 : 0;
        if (len_step == 0) len_step = 1;

        // The prices of model_cost_match() and model_cost_rep(), taken apart:
        // the table's distances are non-decreasing in the length and repeat
        // over long runs of lengths, so everything that depends on the
        // distance alone (its minimum length, its slot, the distance price
        // per length context, its history slot) is worked out once per
        // distinct distance. The sums are the same unsigned sums.
        uint32_t cur_d = 0;
        uint32_t cur_min = 0;
        int32_t cur_slot = -1;
        DistanceSlot cur_ds{};
        uint32_t dist_cost[4] = {0, 0, 0, 0};
        uint32_t dist_known = 0;  // bit c: dist_cost[c] is computed for cur_d
        for (uint32_t len = u; len > 1; len -= Min(len, len_step)) {
            uint32_t d = table.min_delta[len];
            CHECK(d > 0);
            if (d != cur_d) {
                cur_d = d;
                cur_min = get_match_min(d);
                cur_ds = model_distance_slot(d - 1);
                cur_slot = rep_here.GetMatch(d);
                dist_known = 0;
            }
            if (len < cur_min) continue;
            const uint32_t lv = len - cur_min;
            const uint32_t c = Min<uint32_t>(lv, 3);
            if (!(dist_known & (1u << c))) {
                dist_cost[c] = model_cost_distance(model, c, cur_ds);
                dist_known |= 1u << c;
            }
            const uint32_t len_cost = length_cost(lv);
            ParseNode& target = nodes[p + len];
            uint32_t cost = cost_here + cost_cmd_match + len_cost + dist_cost[c];
            if (target.cost > cost) {
                set_arrival(target, cost, 1, p, len, d);
                RepModel& after = rep_states[(p + len) % PARSE_REP_RING];
                after = rep_here;
                after.Add(d);
            }
            if (cur_slot != -1) {
                rep_seen |= 1u << cur_slot;
                cost = cost_here + cost_cmd_rep + len_cost;
                if (target.cost > cost) {
                    set_arrival(target, cost, 2, p, len, static_cast<uint32_t>(cur_slot));
                    rep_states[(p + len) % PARSE_REP_RING] = rep_here;
                }
            }
        }

        if (rep_seen != 15) {
            for (uint32_t s = 0; s < 4; s++) {
                if (rep_seen & (1u << s)) continue;
                uint32_t d = rep_here.deltas[s];
                if (d >= pos0 + p) continue;
                // Measuring only up to MATCH_MAX gives the same clipped length.
                uint32_t limit = Min(max_parse_len - p, MATCH_MAX);
                RepLength& known = rep_lengths[d & 7];
                uint32_t r;
                if (known.delta == d && known.pos + 1 == p && known.len != 0) {
                    const uint32_t agree = Min(known.len - 1, limit);
                    r = known.clipped && agree < limit ? static_cast<uint32_t>(dict.MatchLengthSigned(
                                            pos0 + p - d, pos0 + p, static_cast<uint16_t>(limit),
                                            static_cast<uint16_t>(agree))) &
                                            0x7FFFFFFFu
                                      : agree;
                } else {
                    r = dict.MatchLength(pos0 + p - d, pos0 + p, static_cast<uint16_t>(limit));
                }
                known = {d, p, r, r == limit};
                if (r < get_match_min(d)) continue;
                while (reach < p + r) mark_unreached(nodes[++reach]);
                ParseNode& target = nodes[p + r];
                // model_cost_rep(), with the length's price from the memo.
                uint32_t cost = cost_here + cost_cmd_rep + length_cost(r - get_match_min(d));
                if (target.cost > cost) {
                    set_arrival(target, cost, 2, p, r, s);
                    rep_states[(p + r) % PARSE_REP_RING] = rep_here;
                }
            }
        }
    }

    // Backward pass: node `reach` becomes the end marker and every node on
    // the path receives the command that starts there.
    ParseNode spare;
    spare.link = 0xFFFF;
    spare.len = 0xFFFF;
    spare.cost = 0xFFFFFFFF;
    spare.delta = 0xFFFFFFFF;
    spare.kind = 0xFF;
    uint32_t running_end = PARSE_NO_LINK;
    uint32_t i = reach;
    while (i != PARSE_NO_LINK) {
        uint32_t pred = nodes[i].link;
        std::swap(nodes[i], spare);
        nodes[i].link = static_cast<uint16_t>(running_end);
        running_end = i;
        i = pred;
    }
    CHECK(running_end == 0);
    return reach;
}

}  // namespace

uint32_t parse_table(ParseNode (&nodes)[PARSE_TABLE_SIZE + 1], const Model& model,
                     RingDictionary& dict, TableFeed& feed, uint32_t max_parse_len) {
    if (feed.stage != nullptr) {
        // A local copy: its pointers provably stay put across the loop.
        FinderStage stage = *feed.stage;
        return parse_with(
            nodes, model, dict,
            [&](uint32_t p) -> const MatchTable& {
                stage.Carry(dict, p);
                stage.Ask(dict, p, p);
                return *stage.table;
            },
            max_parse_len);
    }
    TableQueueReader& queue = *feed.queue;
    return parse_with(
        nodes, model, dict, [&](uint32_t p) -> const MatchTable& { return queue.Next(p); },
        max_parse_len);
}

uint32_t parse_table(ParseNode (&nodes)[PARSE_TABLE_SIZE + 1], const Model& model,
                     RingDictionary& dict, MatchFinderHT& ht2, MatchFinderHT& ht3,
                     MatchFinderBT& bt, MatchFinderRK256& rk, MatchTable& table,
                     uint32_t max_parse_len) {
    FinderStage stage{&ht2, &ht3, &bt, &rk, &table};
    TableFeed feed{&stage, nullptr};
    return parse_table(nodes, model, dict, feed, max_parse_len);
}

}  // namespace dova
