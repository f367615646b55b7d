#pragma once
// A RingDictionary kept the way the compression driver keeps it, over an
// input held in memory, plus brute-force helpers for checking finders.
//
// The input is addressed by offsets (size_t, never rebased); the dictionary
// by absolute positions, which drop by one window at every Rebase().
// CodeTo(off) makes every byte before `off` coded: it is copied into the
// ring at (position & hist_mask), hist_pos becomes the position of `off`
// and the lookahead shows the input from `off` on (at most lookahead_cap
// bytes, like the driver's input buffer).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "match/match_table.h"
#include "match/ring_dictionary.h"

namespace dova_test {

struct DictFeed {
    std::vector<uint8_t> data;
    std::unique_ptr<uint8_t[]> ring;
    dova::RingDictionary dict{};
    uint32_t lookahead_cap;
    size_t coded = 0;     // offset of the byte at hist_pos
    uint64_t rebased = 0;  // total subtracted from positions so far

    DictFeed(std::vector<uint8_t> input, uint32_t hist_bits, uint32_t lookahead_cap = 0xFFFFFFFFu);

    uint32_t window() const { return dict.hist_mask + 1; }
    // Absolute position of input offset off (off at most one rebase behind).
    uint32_t Pos(size_t off) const { return static_cast<uint32_t>(off - rebased); }
    // Lookahead bytes readable from offset off (off at or after `coded`).
    uint32_t Left(size_t off) const {
        return static_cast<uint32_t>(coded + dict.lookahead_len - off);
    }

    void CodeTo(size_t off);
    // The driver's rule: rebase by one window once hist_pos reaches two.
    bool RebaseDue() const { return dict.hist_pos >= 2 * window(); }
    void Rebase();
};

// Equal bytes of the input at offsets a and b, at most limit.
uint32_t lcp(const std::vector<uint8_t>& d, size_t a, size_t b, uint32_t limit);

// A table with no match, entries filled with all ones so that entry 0
// (which Update reads even on an empty table) is defined.
dova::MatchTable empty_table();

// Lengths 1..max_len and their distances: what readers of a table see.
std::vector<uint32_t> table_view(const dova::MatchTable& t);

// Per length L (index L, 0..limit), the smallest distance among the
// candidates with at least L equal bytes that are codable at their own
// length; 0 where there is none.
struct ExpectedTable {
    std::vector<uint32_t> min_delta;
    uint32_t max_len = 0;
    explicit ExpectedTable(uint32_t limit) : min_delta(limit + 1, 0) {}
    void Add(uint32_t delta, uint32_t len);
    std::vector<uint32_t> View() const;  // same shape as table_view
};

// Checks every entry a finder left in `t` for offset `off` against the
// input: distance in 1..min(off, hist_mask), at least L and at least
// get_match_min(distance) real equal bytes, non-decreasing distances, and
// max_len within min(MATCH_MAX, limit). Returns an empty string when all
// hold, else a description of the first fault.
std::string check_table_real(const dova::MatchTable& t, const DictFeed& f, size_t off,
                             uint32_t limit);

// Test inputs.
enum class DataKind { random, text, runs, periodic, text_with_copies };
const char* data_kind_name(DataKind k);
std::vector<uint8_t> make_data(DataKind kind, size_t n, uint64_t seed);

// Context hashes as the parser computes them from the input.
uint32_t hash2_at(const std::vector<uint8_t>& d, size_t off);
uint32_t hash3_at(const std::vector<uint8_t>& d, size_t off);
uint32_t hash4_at(const std::vector<uint8_t>& d, size_t off);

// The rolling hash of the 256 bytes at off, from its definition
// sum b_i * M^(257 - i) modulo 2^32 (b_1 the oldest).
uint32_t span_hash_at(const std::vector<uint8_t>& d, size_t off);

}  // namespace dova_test
