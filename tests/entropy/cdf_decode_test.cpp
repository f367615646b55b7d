// The decoder's fused lookup and adaptation (cdf_decode_adapt) in each of
// its forms against the plain composition of cdf_lookup and cdf_update with
// the mixin rows. The vector forms rely on the entries strictly increasing
// (every frequency at least 1); long runs of one symbol drive the tables to
// their most skewed shapes, where a form built on a wrong reading of that
// property would part from the reference.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <vector>

#include "entropy/cdf.h"
#include "test_util.h"

namespace dova {
namespace {

template <class Cdf>
constexpr int symbols_of() {
    return int(sizeof(Cdf{}.c) / sizeof(Cdf{}.c[0])) - 1;
}

// x values that probe the current table: the edges of a chosen symbol's
// interval, a point inside it, or any value at all.
template <class Cdf>
int32_t probe(const Cdf& cdf, dova_test::Rng& rng, int32_t favourite) {
    constexpr int N = symbols_of<Cdf>();
    int32_t s = rng.Below(6) == 0 ? int32_t(rng.Below(N)) : favourite;
    int32_t lo = cdf.c[s], hi = int32_t(cdf.c[s + 1]) - 1;
    switch (rng.Below(4)) {
        case 0: return lo;
        case 1: return hi;
        case 2: return lo + int32_t(rng.Below(uint32_t(hi - lo + 1)));
        default: return int32_t(rng.Below(CDF_SCALE_TOTAL));
    }
}

// Runs the form Isa beside the reference over `steps` symbols; returns the
// first step where they differ (symbol, its byte offset, interval or
// table), or where a table entry fails to tell the symbol's side, or -1.
template <class Cdf, class Isa>
int64_t first_divergence(uint64_t seed, uint32_t steps) {
    constexpr int N = symbols_of<Cdf>();
    dova_test::Rng rng(seed);
    Cdf ref, fused;
    cdf_init(ref);
    cdf_init(fused);
    int32_t favourite = 0;
    for (uint32_t k = 0; k < steps; k++) {
        if (k % 2000 == 0) favourite = int32_t(rng.Below(N));
        int32_t x = probe(ref, rng, favourite);
        int32_t s = cdf_lookup(ref, x);
        uint32_t start = ref.c[s], freq = uint32_t(ref.c[s + 1]) - ref.c[s];
        // The decoder branches on "x < c[j]" for "s < j" before it reads
        // the symbol (the command's kind, a length's escape): the same
        // strict increase the fused form relies on.
        for (int32_t j = 0; j <= N; j++)
            if ((x < int32_t(ref.c[j])) != (s < j)) return k;
        cdf_update(ref, s);
        CdfHit hit = cdf_decode_adapt(fused, x, Isa{});
        if (hit.sym != s || hit.start != start || hit.freq != freq) return k;
        if (hit.at != 2 * uint32_t(s)) return k;
        if (!std::equal(std::begin(ref.c), std::end(ref.c), std::begin(fused.c))) return k;
    }
    return -1;
}

template <class Isa>
void expect_every_table_size_agrees(const char* form) {
    for (uint64_t seed = 1; seed <= 3; seed++) {
        EXPECT_EQ((first_divergence<CDF2, Isa>(seed, 60000)), -1) << form << ", 4 symbols, seed " << seed;
        EXPECT_EQ((first_divergence<CDF3, Isa>(seed, 60000)), -1) << form << ", 8 symbols, seed " << seed;
        EXPECT_EQ((first_divergence<CDF4, Isa>(seed, 60000)), -1) << form << ", 16 symbols, seed " << seed;
    }
}

TEST(cdf_decode, portable_form_equals_lookup_then_update) {
    expect_every_table_size_agrees<CdfIsaPortable>("portable");
}

#if defined(__SSE2__)
TEST(cdf_decode, sse2_form_equals_lookup_then_update) {
    expect_every_table_size_agrees<CdfIsaSse2>("sse2");
}

#endif

#if DOVA_CDF_AVX2
// The 256-bit form runs only where the processor has AVX2.
bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

TEST(cdf_decode, avx2_form_equals_lookup_then_update) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "this processor has no AVX2: the avx2 form is not run";
    expect_every_table_size_agrees<CdfIsaAvx2>("avx2");
}
#endif

// Every x of a few fixed tables, the most skewed ones included: a table after
// a long run of its first, last or a middle symbol.
template <class Cdf, class Isa>
void expect_all_x_agree(const char* form) {
    constexpr int N = symbols_of<Cdf>();
    for (int32_t run_sym : {0, N / 2, N - 1}) {
        Cdf base;
        cdf_init(base);
        for (int k = 0; k < 3000; k++) cdf_update(base, run_sym);
        for (int32_t x = 0; x < CDF_SCALE_TOTAL; x++) {
            Cdf fused = base;
            Cdf ref = base;
            int32_t s = cdf_lookup(ref, x);
            cdf_update(ref, s);
            CdfHit hit = cdf_decode_adapt(fused, x, Isa{});
            ASSERT_EQ(hit.sym, s) << form << ", " << N << " symbols, run of " << run_sym << ", x " << x;
            ASSERT_EQ(hit.start, base.c[s]) << form << ", x " << x;
            ASSERT_EQ(hit.freq, uint32_t(base.c[s + 1]) - base.c[s]) << form << ", x " << x;
            ASSERT_TRUE(std::equal(std::begin(ref.c), std::end(ref.c), std::begin(fused.c)))
                << form << ", " << N << " symbols, x " << x;
        }
    }
}

TEST(cdf_decode, every_x_of_skewed_tables_in_every_form) {
    expect_all_x_agree<CDF2, CdfIsaPortable>("portable");
    expect_all_x_agree<CDF3, CdfIsaPortable>("portable");
    expect_all_x_agree<CDF4, CdfIsaPortable>("portable");
#if defined(__SSE2__)
    expect_all_x_agree<CDF2, CdfIsaSse2>("sse2");
    expect_all_x_agree<CDF3, CdfIsaSse2>("sse2");
    expect_all_x_agree<CDF4, CdfIsaSse2>("sse2");
#endif
}

#if DOVA_CDF_AVX2
TEST(cdf_decode, every_x_of_skewed_tables_in_the_avx2_form) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "this processor has no AVX2: the avx2 form is not run";
    expect_all_x_agree<CDF2, CdfIsaAvx2>("avx2");
    expect_all_x_agree<CDF3, CdfIsaAvx2>("avx2");
    expect_all_x_agree<CDF4, CdfIsaAvx2>("avx2");
}
#endif

}  // namespace
}  // namespace dova
