#pragma once
// Binary-tree match finder: matches of every length up to MATCH_MAX.
//
// The positions whose first four bytes fall into one hash bucket form a
// binary search tree, ordered by the strings that start there (bytes as
// unsigned values, first difference deciding, at most `limit` bytes
// looked at; strings equal for `limit` bytes count as the same key). The
// newest position of a bucket is its root. Inserting p walks down from the
// old root: every node on the way is compared with p's string, reported
// when the match is codable, and hung either into p's left (smaller)
// subtree or into its right (larger) one, so the old tree is split around
// p's string and p becomes the root with the two halves as its children.
// A node equal to p's key is replaced by p, which inherits its subtrees.
//
// Invariants. Each node is newer than every node below it, and the tree
// is sorted by key. Together these put on the walk, for every length L,
// the newest (nearest) position that shares at least L bytes with p: the
// keys sharing L bytes with p form one interval of the sorted order around
// p's key, and the newest key of any interval containing the search key is
// on the search path. The walk also descends into ever older nodes, so
// when it meets one outside the window nothing below is inside it, and it
// cuts the tree there. The cut keeps the walk from following a link to a
// node whose slot (its position modulo the window size) now belongs to a
// newer position. The walk is bounded at BT_MAX_CANDIDATES nodes.
//
// Layout. One allocation: 2^hash_bits roots followed by two links per
// window slot; the node of position q is at 2 * (q & hist_mask), link 0
// to the smaller side, link 1 to the larger. Links and roots hold full
// absolute positions or MATCH_EMPTY_SLOT, and rebasing by a multiple of
// the window leaves every node in its slot.
//
// Comparisons resume at the length that all strings on the current side
// are known to share with p (the smaller of the two sides' last lengths),
// so each step compares only bytes not yet known to agree.

#include <cstdint>
#include <memory>

#include "match/match_slots.h"
#include "match/match_table.h"
#include "match/ring_dictionary.h"

namespace dova {

// Most nodes one walk compares. Deep walks happen on highly repetitive
// data where the nearest long matches come early anyway; the bound keeps
// the cost per position at 256 comparisons of at most MATCH_MAX bytes.
constexpr uint32_t BT_MAX_CANDIDATES = 256;
// The same-key length of FindAndUpdateNice, which the compressor's
// every-position form uses (parse/finder_stage.h): there every position of a
// long repeat walks the tree (the skip rule only spares the asking), and
// with full walks that cost about half as much again on logs and tar files;
// ending them at 64 shared bytes, where the skip rule starts, brings them
// back to about the one-segment encoder's speed for about 0.2 % of size on
// a log against full walks (still smaller than the one-segment stream,
// which leaves those positions out of the tree).
constexpr uint32_t BT_NICE_LENGTH = 64;

struct MatchFinderBT {
    uint32_t hash_bits;
    uint32_t hist_bits;
    uint32_t hash_shift;  // 32 - hash_bits: bucket = h4 >> hash_shift
    std::unique_ptr<uint32_t[]> buf;  // 2^hash_bits + 2 * 2^hist_bits words
    uint32_t* heads;  // the roots, at the start of buf
    uint32_t* tree;   // the links, right after the roots

    // Bytes the finder takes for these dimensions (what Init returns):
    // 4 * 2^hash_bits + 8 * 2^hist_bits, which exceeds 2^31 at hist_bits 28.
    static uint64_t TableBytes(uint32_t hash_bits, uint32_t hist_bits);

    // Sets the dimensions and allocates roots and links, all empty.
    // hash_bits 1..30, hist_bits 12..28 (the dictionary's window exponent).
    // Returns the bytes allocated.
    // With fill false the words are left as allocated: Clear() must come
    // before the first use.
    uint64_t Init(uint32_t hash_bits, uint32_t hist_bits, bool fill = true);

    // Reports into `mt` the codable matches of the nodes on p's walk and
    // makes p the root of h4's bucket. h4 is the hash of the four bytes at
    // p; p is at least dict.hist_pos, below dict.hist_pos +
    // dict.lookahead_len, and larger than every position inserted before.
    // Reported lengths are in get_match_min(distance)..MATCH_MAX and within
    // the lookahead; distances are at most dict.hist_mask.
    void FindAndUpdate(MatchTable& mt, uint32_t h4, uint32_t p, const RingDictionary& dict);

    // The same with a node that shares at least BT_NICE_LENGTH bytes with
    // p's string counting as the same key: p replaces it and takes both of
    // its subtrees, which ends the walk early inside long repeats. The
    // order below p is then only approximate for strings that share that
    // many bytes with it, which costs some long matches, never correctness.
    void FindAndUpdateNice(MatchTable& mt, uint32_t h4, uint32_t p, const RingDictionary& dict);

    // The walk of FindAndUpdateNice without reporting anything: the tree
    // ends exactly as after FindAndUpdateNice with the same arguments.
    void InsertNice(uint32_t h4, uint32_t p, const RingDictionary& dict);

    // Starts fetching the root a later call with this hash will read.
    void Prefetch(uint32_t h4) const { __builtin_prefetch(heads + (h4 >> hash_shift)); }

    // Lowers every root and link by shift (a multiple of the window, the
    // same amount as the dictionary's Shift); positions below it become
    // empty.
    void Shift(uint32_t shift);

    // Empties every root and link again, as Init leaves them.
    void Clear();

    // Frees the roots and links, if any.
    void Release();

private:
    template <bool kReport, bool kNice>
    void Walk(MatchTable* mt, uint32_t h4, uint32_t p, const RingDictionary& dict);
};

}  // namespace dova
