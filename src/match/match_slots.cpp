/*
 * Rebases slots in place in one pass; an entry exactly at shift survives and moves to position 0.
 */
#include "match/match_slots.h"

namespace dova {

void match_slots_shift(uint32_t* slots, size_t count, uint32_t pos_mask, uint32_t shift) {
    for (size_t i = 0; i < count; i++) {
        const uint32_t e = slots[i];
        if (e == MATCH_EMPTY_SLOT) continue;
        slots[i] = (e & pos_mask) < shift ? MATCH_EMPTY_SLOT : e - shift;
    }
}

}  // namespace dova
