#include "support/log2_table.h"

#include "support/bits.h"

namespace dova {

uint16_t log2_lut[1u << LOG2_LUT_SIZE_BITS];

// Each entry counts the halvings needed to keep (i/256)^32 normalised in a
// 16-bit fixed-point running product: after 32 rounds the count S satisfies
// 2^S * i^32 < 2^256 <= 2^(S+1) * i^32.
void log2_init() {
    for (uint32_t i = 1; i < (1u << LOG2_LUT_SIZE_BITS); i++) {
        uint32_t a = 1u << LOG2_LUT_PRECISION;
        uint16_t s = 0;
        for (uint32_t round = 0; round < (1u << LOG2_LUT_SCALE_BITS); round++) {
            uint32_t t = (i * a) >> LOG2_LUT_SIZE_BITS;
            uint32_t e = 16u - uint32_t(clz32(t));
            s = uint16_t(s + e - 1);
            a = t << (e - 1);
        }
        log2_lut[i] = s;
    }
    log2_lut[0] = log2_lut[1];
}

}  // namespace dova
