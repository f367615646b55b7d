#pragma once
// Packed position slots shared by the hash-table and rolling-hash finders,
// and the rebasing rule every finder table follows.
//
// A slot is one 32-bit word: the low hist_bits + 2 bits hold an absolute
// position, the high 30 - hist_bits bits hold a check tag taken from the
// low bits of the hash the entry was stored under. Positions handed to a
// finder stay below 2^(hist_bits + 1) plus one block, because the drivers
// rebase by one window once hist_pos reaches two windows, so hist_bits + 2
// bits hold every position that occurs with room to spare; the position
// part is therefore never all ones, and the all-ones word can mark an
// empty slot without colliding with any entry. The tag rejects nearly all
// entries of other hashes before a byte is compared; its width is fixed by
// the layout, and a different width would admit different candidates and
// so change the compressed bytes.
//
// The binary-tree finder stores bare positions; it uses the same rebasing
// rule with a position mask of all ones.

#include <cstddef>
#include <cstdint>

#include "support/check.h"

namespace dova {

// The value of an empty slot or an empty tree link.
constexpr uint32_t MATCH_EMPTY_SLOT = 0xFFFFFFFFu;

// Window exponents the finders accept: the range of the dictionary. The
// upper end is also what the slot layout allows (the tag keeps 2 bits).
constexpr uint32_t MATCH_HIST_BITS_MIN = 12;
constexpr uint32_t MATCH_HIST_BITS_MAX = 28;
static_assert(MATCH_HIST_BITS_MAX + 2 < 32, "a packed slot needs at least one tag bit");

// Table exponents the finders accept; hash >> (32 - hash_bits) needs a
// shift below 32, and the driver asks for 12 to 21.
constexpr uint32_t MATCH_HASH_BITS_MIN = 1;
constexpr uint32_t MATCH_HASH_BITS_MAX = 30;

// Bits of a slot that hold the position.
inline uint32_t match_slot_pos_bits(uint32_t hist_bits) { return hist_bits + 2; }

inline uint32_t match_slot_pos_mask(uint32_t hist_bits) {
    return (1u << match_slot_pos_bits(hist_bits)) - 1;
}

// Mask for the tag bits of a hash (the tag is hash & mask).
inline uint32_t match_slot_tag_mask(uint32_t hist_bits) { return (1u << (30 - hist_bits)) - 1; }

// An entry for position pos, stored under a hash whose tag is tag.
// pos must be below the position mask (it always is, see above).
inline uint32_t match_slot_pack(uint32_t tag, uint32_t pos, uint32_t hist_bits) {
    DCHECK(pos < match_slot_pos_mask(hist_bits));
    return (tag << match_slot_pos_bits(hist_bits)) | pos;
}

// Rebases `count` slots by `shift`: an empty slot stays empty, an entry
// whose position (slot & pos_mask) is below shift becomes empty, any other
// entry keeps its tag and its position drops by shift. The subtraction
// cannot borrow from the tag because the position is at least shift.
void match_slots_shift(uint32_t* slots, size_t count, uint32_t pos_mask, uint32_t shift);

}  // namespace dova
