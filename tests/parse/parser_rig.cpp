/*
 * Runs the parser outside the real driver and checks what it returns. The rig owns a ring of
 * history, a model, four match finders and a node array, and each parse reads and writes that
 * shared state. One checker replays a returned path against the dictionary bytes and recomputes
 * its cost. The reference compressor loops over blocks, parses, hands each result to a hook, then
 * encodes the commands while it updates model and history, so every parse sees the state left by
 * the commands before it.
 */
#include "parse/parser_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "entropy/code_frame.h"
#include "model/model_equal.h"
#include "support/bits.h"

namespace dova_test {

using dova::ParseNode;

ParserRig::ParserRig(uint32_t hist_bits_in) : hist_bits(hist_bits_in) {
    const uint32_t w = 1u << hist_bits;
    ring.reset(new uint8_t[w]());
    dict.hist_buf = ring.get();
    dict.lookahead = nullptr;
    dict.hist_bits = hist_bits;
    // The window is a power of two, so masking a growing position gives its ring index.
    dict.hist_mask = w - 1;
    dict.hist_pos = 0;
    dict.lookahead_len = 0;
    dova::model_init(model);
    // The driver's sizes, in the driver's order.
    finder_bytes = ht2.Init(12, 1, hist_bits);
    // The clamp bounds the table size whatever the window: hist_bits 12 is raised to 15 and gives
    // 12, while 20 is lowered to 17 and gives 14.
    finder_bytes += ht3.Init(dova::Clamp<uint32_t>(hist_bits, 15, 17) - 3, 2, hist_bits);
    finder_bytes += bt.Init(dova::Clamp<uint32_t>(hist_bits, 16, 20) - 3, hist_bits);
    finder_bytes += rk.Init(dova::Clamp<uint32_t>(hist_bits, 16, 22) - 1, hist_bits);
    table.max_len = 0;
    nodes.reset(new ParseNodes());
}

ParserRig::~ParserRig() {
    ht2.Release();
    ht3.Release();
    bt.Release();
    rk.Release();
}

// Changes just the ring and hist_pos; the finders are not told about these bytes. Input longer
// than the window overwrites its own oldest bytes.
void ParserRig::AddHistory(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) dict.hist_buf[dict.hist_pos++ & dict.hist_mask] = b;
}

// The dictionary keeps the pointer, so the bytes must outlive any later check that reads the
// lookahead.
uint32_t ParserRig::Parse(const uint8_t* ahead, uint32_t len, uint32_t max_parse_len) {
    dict.lookahead = ahead;
    dict.lookahead_len = len;
    return dova::parse_table(nodes->n, model, dict, ht2, ht3, bt, rk, table, max_parse_len);
}

namespace {

// The path from node 0, or an error text.
std::vector<PathStep> walk(const ParseNode* n, uint32_t parse_len, std::string* err) {
    std::vector<PathStep> steps;
    uint32_t i = 0;
    while (i != parse_len) {
        // Tested before the node is read, so a bad link cannot lead past parse_len. The step count
        // stops a match of length 0 that links to itself, which would pass the link test below and
        // loop forever.
        if (i > parse_len || steps.size() > dova::PARSE_TABLE_SIZE) {
            *err = "the path passes its end " + std::to_string(parse_len);
            return {};
        }
        const ParseNode& node = n[i];
        // A literal covers one position whatever its len field holds.
        PathStep s{i, node.kind, node.kind == 0 ? 1u : node.len, node.delta, node.cost};
        if (node.kind > 2) {
            *err = "kind " + std::to_string(node.kind) + " at node " + std::to_string(i);
            return {};
        }
        if (node.link != i + s.len) {
            *err = "node " + std::to_string(i) + " links to " + std::to_string(node.link) +
                   " but its command covers " + std::to_string(s.len);
            return {};
        }
        steps.push_back(s);
        i = node.link;
    }
    return steps;
}

}  // namespace

// A broken path is reported as a test failure and comes back empty.
std::vector<PathStep> ParserRig::Path(uint32_t parse_len) const {
    std::string err;
    std::vector<PathStep> steps = walk(nodes->n, parse_len, &err);
    if (!err.empty()) ADD_FAILURE() << err;
    return steps;
}

// The dictionary and all four finders must move by the same amount, or they would disagree about
// positions.
void ParserRig::Shift() {
    const uint32_t w = window();
    dict.Shift(w);
    ht2.Shift(w);
    ht3.Shift(w);
    bt.Shift(w);
    rk.Shift(w);
}

// Takes an absolute position. Those from hist_pos on are still in the lookahead, which is what an
// overlapping match needs: with hist_pos 100 and distance 1, a match at 100 reads 99 from the
// ring, then 100 from lookahead[0].
uint8_t byte_at(const dova::RingDictionary& dict, uint32_t q) {
    if (q >= dict.hist_pos) return dict.lookahead[q - dict.hist_pos];
    return dict.hist_buf[q & dict.hist_mask];
}

// Returns an empty string when the parse holds up, otherwise the first problem found. The rig must
// still hold the nodes, lookahead and hist_pos of that call, so check before anything is encoded.
std::string check_parse_call(const ParseCall& call) {
    const dova::RingDictionary& dict = call.rig.dict;
    const ParseNode* n = call.rig.nodes->n;
    const uint32_t limit = std::min(call.max_parse_len, dova::PARSE_TABLE_SIZE);
    std::string where = "call at input offset " + std::to_string(call.input_offset) + ": ";
    if (call.parse_len < 1 || call.parse_len > limit)
        return where + "returned " + std::to_string(call.parse_len) + " for a limit of " +
               std::to_string(limit);
    std::string err;
    std::vector<PathStep> steps = walk(n, call.parse_len, &err);
    if (!err.empty()) return where + err;

    // A copy, so that the slots can evolve along the path while the caller's model stays as it
    // was. Prices all come from that unchanged model.
    dova::RepModel rep = call.model.rep;
    uint32_t cost = 0;
    uint32_t literal_cost = 0;
    for (const PathStep& s : steps) {
        const uint32_t pos = dict.hist_pos + s.pos;
        std::string at = where + "command at " + std::to_string(s.pos) + ": ";
        if (s.kind == 0) {
            cost += dova::model_cost_literal(call.model, dict.lookahead[s.pos]);
        } else {
            uint32_t d = s.delta;
            if (s.kind == 2) {
                if (s.delta > 3) return at + "slot " + std::to_string(s.delta);
                d = rep.deltas[s.delta];
            }
            // The shortest length allowed depends on the distance, so a slot has to be resolved to
            // its distance first.
            if (s.len > dova::MATCH_MAX || s.len < dova::get_match_min(d))
                return at + "length " + std::to_string(s.len) + " at distance " + std::to_string(d);
            // The largest distance is the window size less one, and a match may not reach back
            // before position 0.
            if (d == 0 || d > dict.hist_mask || d > pos)
                return at + "distance " + std::to_string(d) + " at position " + std::to_string(pos);
            for (uint32_t k = 0; k < s.len; k++)
                if (byte_at(dict, pos + k - d) != dict.lookahead[s.pos + k])
                    return at + "byte " + std::to_string(k) + " of the match differs";
            if (s.kind == 1) {
                cost += dova::model_cost_match(call.model, d, static_cast<uint16_t>(s.len));
                rep.Add(d);
            } else {
                // No Add here: the distance is already held, and adding a held value leaves the
                // slots in place.
                cost += dova::model_cost_rep(call.model, s.delta, d, static_cast<uint16_t>(s.len));
            }
        }
        // A node on the path carries the running total including its own command, so commands
        // costing 10, 20 and 5 must show 10, 30 and 35.
        if (n[s.pos].cost != cost)
            return at + "node cost " + std::to_string(n[s.pos].cost) + ", the commands sum to " +
                   std::to_string(cost);
    }
    for (uint32_t i = 0; i < call.parse_len; i++)
        literal_cost += dova::model_cost_literal(call.model, dict.lookahead[i]);
    // Coding each byte as a literal is always an available path, so the chosen one may not cost
    // more.
    if (cost > literal_cost)
        return where + "path cost " + std::to_string(cost) + " exceeds all literals, " +
               std::to_string(literal_cost);
    const ParseNode& end = n[call.parse_len];
    if (end.link != 0xFFFF || end.kind != 0xFF || end.len != 0xFFFF || end.cost != 0xFFFFFFFFu ||
        end.delta != 0xFFFFFFFFu)
        return where + "the end marker is not all ones";
    return "";
}

uint32_t expected_hist_bits(uint32_t window_bits, uint64_t size) {
    // The bit length of the size, within 12..window_bits.
    uint32_t bits = 0;
    while (bits < 64 && (size >> bits) != 0) bits++;
    // Size 4095 has 12 bits and 4096 has 13. An empty input counts 0 bits and is raised to 12.
    return std::max<uint32_t>(12, std::min(window_bits, bits));
}

namespace {

using dova_test::same_model;

}  // namespace

RefCompressor::RefCompressor(uint32_t window_bits, uint64_t input_size, uint32_t parse_cap)
    : hist_bits_(expected_hist_bits(window_bits, input_size)),
      frame_bits_(std::min<uint32_t>(17, std::max<uint32_t>(14, hist_bits_ - 2))),
      parse_cap_(parse_cap),
      rig_(new ParserRig(hist_bits_)) {}

// Returns the whole stream, or an empty vector after reporting a failure. Model, history and
// finders live in the rig and are not reset here.
std::vector<uint8_t> RefCompressor::Run(const std::vector<uint8_t>& input, const ParseHook& hook) {
    const uint32_t w = 1u << hist_bits_;
    const uint32_t f = 1u << frame_bits_;
    const uint32_t block = f * 15 / 16 - 512;
    // The 265 bytes beyond a block let the parser look past its end. With f at 16384, block is
    // 14848 and cap is 15113.
    const uint32_t cap = block + 265;
    std::vector<uint32_t> syms(4 * size_t(f));
    std::vector<uint8_t> in_buf(cap);
    std::vector<uint8_t> out_buf(f);
    ParserRig& r = *rig_;
    dova::RingDictionary& dict = r.dict;

    std::vector<uint8_t> stream;
    out_buf[0] = static_cast<uint8_t>(hist_bits_ >> 8);
    out_buf[1] = static_cast<uint8_t>(hist_bits_);
    out_buf[2] = static_cast<uint8_t>(frame_bits_ >> 8);
    out_buf[3] = static_cast<uint8_t>(frame_bits_);
    // The four header bytes wait at the front of out_buf, so the first frame is written behind
    // them and both go out together.
    uint32_t pending = 4;

    size_t next_in = 0;
    auto read = [&](uint8_t* dst, uint32_t n) {
        uint32_t k = static_cast<uint32_t>(std::min<size_t>(n, input.size() - next_in));
        if (k != 0) std::memcpy(dst, input.data() + next_in, k);
        next_in += k;
        return k;
    };
    uint32_t held = read(in_buf.data(), cap);
    uint64_t block_offset = 0;

    dova::CodeFrame frame;
    while (held != 0) {
        const uint32_t p_end = std::min(block, held);
        frame.Init(out_buf.data() + pending, out_buf.data() + f, syms.data(), 4 * f);
        // Done between blocks, when no parsed path is outstanding. Shifting by a whole window
        // leaves each position's ring index unchanged.
        if (dict.hist_pos >= 2 * w) {
            r.Shift();
            rebases_++;
        }
        uint32_t parse_start = 0;
        uint32_t parse_end = 0;
        uint32_t p = 0;
        while (p < p_end) {
            dict.lookahead = in_buf.data() + p;
            dict.lookahead_len = held - p;
            // Both start at 0, so the first pass parses; later passes parse again once the
            // previous path is used up.
            if (p == parse_end) {
                // The offer stops at the block end, so no command crosses into the next frame,
                // though lookahead_len still covers the bytes after it.
                uint32_t offer = p_end - p;
                if (parse_cap_ != 0) offer = std::min(offer, parse_cap_);
                const dova::Model before = r.model;
                uint32_t len = dova::parse_table(r.nodes->n, r.model, dict, r.ht2, r.ht3, r.bt,
                                                 r.rk, r.table, offer);
                if (!same_model(before, r.model)) {
                    ADD_FAILURE() << "parse_table changed the model at offset " << block_offset + p;
                    return {};
                }
                // Runs before encoding, while model and history are still those the parse saw, and
                // before the length is checked, so a hook can meet a bad length.
                if (hook) hook(ParseCall{r, r.model, offer, len, block_offset + p});
                // Zero would make no progress and loop forever; a larger length would run over the
                // block end.
                if (len == 0 || len > p_end - p) {
                    ADD_FAILURE() << "parse_table returned " << len << " with " << p_end - p
                                  << " positions left";
                    return {};
                }
                parse_start = p;
                parse_end = p + len;
            }
            // Nodes count from the start of the parse. Since p jumps by whole commands, only nodes
            // that begin a command are read.
            const ParseNode& pn = r.nodes->n[p - parse_start];
            uint32_t d;
            if (pn.kind == 0) {
                uint8_t c = dict.lookahead[0];
                dict.hist_buf[dict.hist_pos++ & dict.hist_mask] = c;
                dova::model_encode_literal(frame, r.model, c);
                p++;
                continue;
            } else if (pn.kind == 1) {
                dova::model_encode_match(frame, r.model, pn.delta, pn.len);
                d = pn.delta;
            } else if (pn.kind == 2 && pn.delta < 4) {
                dova::model_encode_rep(frame, r.model, static_cast<uint8_t>(pn.delta), pn.len);
                d = r.model.rep.deltas[pn.delta];
            } else {
                ADD_FAILURE() << "kind " << int(pn.kind) << " at offset " << block_offset + p;
                return {};
            }
            if (d > dict.hist_pos) {
                ADD_FAILURE() << "distance " << d << " before the first byte";
                return {};
            }
            // Serves both kinds: a new distance is shifted in, a held one changes nothing.
            r.model.rep.Add(d);
            p += pn.len;
            for (uint32_t i = 0; i < pn.len; i++) {
                // Copying byte by byte lets a match read what it has just written, as with
                // distance 1 and length 5, which repeats one byte.
                uint8_t y = dict.hist_buf[(dict.hist_pos - d) & dict.hist_mask];
                if (y != *dict.lookahead) {
                    ADD_FAILURE() << "matched byte differs at offset " << block_offset + p;
                    return {};
                }
                dict.hist_buf[dict.hist_pos++ & dict.hist_mask] = *dict.lookahead++;
            }
        }
        EXPECT_FALSE(frame.NeedsFlush()) << "block at offset " << block_offset;
        pending += frame.Flush();
        stream.insert(stream.end(), out_buf.begin(), out_buf.begin() + pending);
        pending = 0;
        // The tail is the next block's beginning: from 15113 held bytes, 265 move to the front and
        // up to 14848 are read behind them.
        if (p_end < held) {
            std::memmove(in_buf.data(), in_buf.data() + p_end, held - p_end);
            held -= p_end;
            held += read(in_buf.data() + held, p_end);
            block_offset += p_end;
        } else {
            block_offset += held;
            // Reached when at most one block was held, which means the input had run out, so this
            // read yields 0 and ends the loop.
            held = read(in_buf.data(), cap);
        }
    }
    // Matters for empty input, where no frame carried the header out; otherwise pending is 0. With
    // the four closing zeros, empty input gives 8 bytes.
    stream.insert(stream.end(), out_buf.begin(), out_buf.begin() + pending);
    stream.insert(stream.end(), 4, 0);
    return stream;
}

}  // namespace dova_test
