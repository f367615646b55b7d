#include "entropy/cdf.h"

namespace dova {

const uint16_t cdf_initial1[3] = {0, 8192, 16384};
const uint16_t cdf_initial2[5] = {0, 4096, 8192, 12288, 16384};
const uint16_t cdf_initial3[9] = {0, 2048, 4096, 6144, 8192, 10240, 12288, 14336, 16384};
const uint16_t cdf_initial4[17] = {0,    1024, 2048,  3072,  4096,  5120,  6144,  7168, 8192,
                                   9216, 10240, 11264, 12288, 13312, 14336, 15360, 16384};

// The two-symbol table moves its single split between 129 and 16128; these
// targets do not follow the general formula.
const int16_t cdf_mixin1[2] = {16255, 129};
int16_t cdf_mixin2[4][4];
int16_t cdf_mixin3[8][8];
int16_t cdf_mixin4[16][16];

void cdf_init_mixins() {
    init_mixin_table<4, CDF_ADAPT_BITS, CDF_SCALE_TOTAL>(cdf_mixin2);
    init_mixin_table<8, CDF_ADAPT_BITS, CDF_SCALE_TOTAL>(cdf_mixin3);
    init_mixin_table<16, CDF_ADAPT_BITS, CDF_SCALE_TOTAL>(cdf_mixin4);
}

}  // namespace dova
