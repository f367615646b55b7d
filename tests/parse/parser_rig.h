#pragma once
// The optimal parser set up exactly as the compression driver sets it up
// (dictionary, model, the four finders with the driver's sizes, the carried
// match table, the node table), for tests that call parse_table() directly,
// and a second, test-side compression driver built on it.
//
// ParserRig lets a test place bytes in the window without the finders
// seeing them, craft the carried match table and the model's tables, call
// parse_table() on any lookahead and read the chosen path back.
//
// RefCompressor is the block loop of the compression driver written again
// from the required behaviour (block limit, lookahead buffer and its
// refill, rebase points, replay with the byte check, frames, header and
// terminator). Its stream must equal the program's byte for byte, which
// checks the real driver's loop against an independent one; and it hands
// every parse_table() call to a hook, so the parser's results can be
// checked over whole files. It can also cap the block length offered to
// the parser, which the real driver never does: such streams are still
// valid and must decode to the input.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "match/match_finder_bt.h"
#include "match/match_finder_ht.h"
#include "match/match_finder_rk256.h"
#include "match/match_table.h"
#include "match/ring_dictionary.h"
#include "model/model.h"
#include "parse/parser.h"

namespace dova_test {

struct ParseNodes {
    dova::ParseNode n[dova::PARSE_TABLE_SIZE + 1];
};

// One command of a chosen path, as the driver reads it from the nodes.
struct PathStep {
    uint32_t pos;    // block position where the command starts
    uint8_t kind;    // 0 literal, 1 match, 2 repeat match
    uint32_t len;    // 1 for a literal
    uint32_t delta;  // distance, or history slot for a repeat match
    uint32_t cost;   // node cost: path cost up to the end of this command
};

struct ParserRig {
    uint32_t hist_bits;
    std::unique_ptr<uint8_t[]> ring;
    dova::RingDictionary dict{};
    dova::Model model{};
    dova::MatchFinderHT ht2{};
    dova::MatchFinderHT ht3{};
    dova::MatchFinderBT bt{};
    dova::MatchFinderRK256 rk{};
    dova::MatchTable table{};
    std::unique_ptr<ParseNodes> nodes;
    uint64_t finder_bytes = 0;  // what the four Init calls reported

    explicit ParserRig(uint32_t hist_bits);
    ~ParserRig();
    ParserRig(const ParserRig&) = delete;
    ParserRig& operator=(const ParserRig&) = delete;

    uint32_t window() const { return dict.hist_mask + 1; }

    // Appends bytes to the window as if they had been coded, without the
    // finders or the model seeing them.
    void AddHistory(const std::vector<uint8_t>& bytes);

    // parse_table() on `len` bytes at `ahead` (which stay the caller's).
    uint32_t Parse(const uint8_t* ahead, uint32_t len, uint32_t max_parse_len);

    // The path the last Parse left, from node 0; empty (and a failure
    // recorded through gtest) when the links do not form a path ending at
    // parse_len.
    std::vector<PathStep> Path(uint32_t parse_len) const;

    // Rebases the dictionary and every finder by one window.
    void Shift();
};

// The bytes the lookahead and window hold at absolute position q (the
// dictionary's own reading rule, written again).
uint8_t byte_at(const dova::RingDictionary& dict, uint32_t q);

// What one parse_table() call saw and left, for the hook.
struct ParseCall {
    const ParserRig& rig;          // dictionary as the call saw it, nodes as it left them
    const dova::Model& model;      // the model the call priced with
    uint32_t max_parse_len;        // as offered (before the cap at 4096)
    uint32_t parse_len;            // what it returned
    uint64_t input_offset;         // offset in the input of block position 0
};

// Every rule the driver relies on for a finished call: kinds 0..2 only, the
// steps add up to parse_len, lengths codable and at most MATCH_MAX, no
// command past max_parse_len, distances inside the window and reaching
// real equal bytes, the end marker all ones, each node's cost the running
// sum of the commands' prices (with the history followed along the path),
// and a total no dearer than all literals. Empty when all hold.
std::string check_parse_call(const ParseCall& call);

using ParseHook = std::function<void(const ParseCall&)>;

// The hist_bits the compressor chooses for an input of `size` bytes.
uint32_t expected_hist_bits(uint32_t window_bits, uint64_t size);

class RefCompressor {
public:
    // `parse_cap` limits the block length offered to each parse_table()
    // call (0: no limit beyond the driver's own).
    RefCompressor(uint32_t window_bits, uint64_t input_size, uint32_t parse_cap = 0);

    // Compresses `input` (its size must be the one given above) into a
    // complete stream; calls `hook` after every parse_table() call, before
    // its path is replayed.
    std::vector<uint8_t> Run(const std::vector<uint8_t>& input, const ParseHook& hook = {});

    ParserRig& rig() { return *rig_; }
    uint32_t hist_bits() const { return hist_bits_; }
    uint32_t frame_bits() const { return frame_bits_; }
    uint32_t rebases() const { return rebases_; }

private:
    uint32_t hist_bits_;
    uint32_t frame_bits_;
    uint32_t parse_cap_;
    uint32_t rebases_ = 0;
    std::unique_ptr<ParserRig> rig_;
};

}  // namespace dova_test
