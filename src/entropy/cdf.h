#pragma once
// Adaptive cumulative distributions over 2, 4, 8 and 16 symbols.
//
// Every table sums to 2^14 so the rANS coder can use it directly. After a
// symbol is coded, every cumulative value moves 1/128 of the way toward the
// coded symbol's row of a mixin table: entries at or below the symbol are
// pulled toward their lowest legal value j, entries above it toward
// 16384 - N + j. The targets above the symbol lie 127 past that limit, so the
// arithmetic shift (rounding toward minus infinity) turns every step into a
// rounded-up one that lands exactly on the limit: every symbol keeps a
// frequency of at least 1, whatever the sequence of symbols.
//
// Coding through a frame never adapts a table; the model calls cdf_update()
// itself after each symbol, in the same order on both sides.

#include <cstdint>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The 256-bit form is built, whatever the build's target, on compilers that
// build one function for another target; only code chosen at run time on a
// processor with AVX2 calls it.
#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define DOVA_CDF_AVX2 1
#else
#define DOVA_CDF_AVX2 0
#endif

#include "support/log2_table.h"

namespace dova {

constexpr int32_t CDF_ADAPT_BITS = 7;
constexpr int32_t CDF_ADAPT_TOTAL = 1 << CDF_ADAPT_BITS;
constexpr int32_t CDF_SCALE_BITS = 14;
constexpr int32_t CDF_SCALE_TOTAL = 1 << CDF_SCALE_BITS;
constexpr int32_t CDF_SCALE_TOTAL_MASK = CDF_SCALE_TOTAL - 1;

struct CDF1 {
    uint16_t c[3];
};
struct CDF2 {
    uint16_t c[5];
};
// The 8- and 16-symbol tables are aligned to a power of two past their
// size: the decoder's vector loads of c[1..] then never cross a cache line,
// and the table of symbol h in an array lies h << k bytes in.
struct alignas(32) CDF3 {
    uint16_t c[9];
};
struct alignas(64) CDF4 {
    uint16_t c[17];
};

extern const uint16_t cdf_initial1[3];
extern const uint16_t cdf_initial2[5];
extern const uint16_t cdf_initial3[9];
extern const uint16_t cdf_initial4[17];

// Adaptation targets: row s is where the table moves after symbol s.
extern const int16_t cdf_mixin1[2];
extern int16_t cdf_mixin2[4][4];
extern int16_t cdf_mixin3[8][8];
extern int16_t cdf_mixin4[16][16];

// Fills an N x N mixin table: row i holds j for j <= i and
// SCALE_TOTAL + (2^ADAPT_BITS - N - 1) + j above the diagonal.
template <int N, int ADAPT_BITS, int SCALE_TOTAL>
void init_mixin_table(int16_t (&table)[N][N]) {
    for (int i = 0; i < N; i++) {
        for (int j = 0; j <= i; j++) table[i][j] = static_cast<int16_t>(j);
        for (int j = i + 1; j < N; j++)
            table[i][j] = static_cast<int16_t>(SCALE_TOTAL + ((1 << ADAPT_BITS) - N - 1) + j);
    }
}

// Builds cdf_mixin2, cdf_mixin3 and cdf_mixin4; called once at start-up.
void cdf_init_mixins();

inline void cdf_init(CDF1& cdf) {
    for (int i = 0; i < 3; i++) cdf.c[i] = cdf_initial1[i];
}
inline void cdf_init(CDF2& cdf) {
    for (int i = 0; i < 5; i++) cdf.c[i] = cdf_initial2[i];
}
inline void cdf_init(CDF3& cdf) {
    for (int i = 0; i < 9; i++) cdf.c[i] = cdf_initial3[i];
}
inline void cdf_init(CDF4& cdf) {
    for (int i = 0; i < 17; i++) cdf.c[i] = cdf_initial4[i];
}

// One step toward the target. The difference is formed in signed 32-bit
// arithmetic and shifted arithmetically (C++20 defines >> on negative values
// as a shift that rounds toward minus infinity), as the format requires.
inline uint16_t cdf_step(uint16_t value, int16_t target) {
    int32_t diff = int32_t(target) - int32_t(value);
    return static_cast<uint16_t>(int32_t(value) + (diff >> CDF_ADAPT_BITS));
}

template <int N>
inline void cdf_update_n(uint16_t (&c)[N + 1], const int16_t (&row)[N]) {
    // c[N] is never written: the total stays 16384.
#if defined(__SSE2__)
    if constexpr (N % 8 == 0) {
        // Eight lanes at a time with the same arithmetic: entries lie in
        // 0..16384 and targets in 0..16510, so the difference fits in 16
        // signed bits and the 16-bit arithmetic shift equals the 32-bit one.
        for (int i = 0; i < N; i += 8) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
            __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
            __m128i step = _mm_srai_epi16(_mm_sub_epi16(t, v), CDF_ADAPT_BITS);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(c + i), _mm_add_epi16(v, step));
        }
        return;
    }
#endif
    for (int i = 0; i < N; i++) c[i] = cdf_step(c[i], row[i]);
}

inline void cdf_update(CDF1& cdf, int32_t sym) { cdf.c[1] = cdf_step(cdf.c[1], cdf_mixin1[sym]); }
inline void cdf_update(CDF2& cdf, int32_t sym) { cdf_update_n<4>(cdf.c, cdf_mixin2[sym]); }
inline void cdf_update(CDF3& cdf, int32_t sym) { cdf_update_n<8>(cdf.c, cdf_mixin3[sym]); }
inline void cdf_update(CDF4& cdf, int32_t sym) { cdf_update_n<16>(cdf.c, cdf_mixin4[sym]); }

// The symbol s with c[s] <= x < c[s+1], by a fixed descent without a loop.
inline int32_t cdf_lookup(const CDF1& cdf, int32_t x) { return x >= int32_t(cdf.c[1]) ? 1 : 0; }

inline int32_t cdf_lookup(const CDF2& cdf, int32_t x) {
    int32_t b = x >= int32_t(cdf.c[2]) ? 2 : 0;
    return x >= int32_t(cdf.c[b + 1]) ? b + 1 : b;
}

#if defined(__SSE2__)
// Every frequency is at least 1, so the entries strictly increase and the
// symbol owning x is the number of entries c[1..N-1] at or below x: one
// comparison of all entries at once instead of a chain of dependent loads.
// Entries and x lie in 0..16384, so signed 16-bit comparison is exact.
inline int32_t cdf_count_above(__m128i entries_gt_x) {
    // Each lane is 0 or -1; the byte sums of the packed mask count them.
    __m128i bytes = _mm_and_si128(entries_gt_x, _mm_set1_epi8(1));
    __m128i sums = _mm_sad_epu8(bytes, _mm_setzero_si128());
    return _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums));
}

inline int32_t cdf_lookup(const CDF3& cdf, int32_t x) {
    __m128i xv = _mm_set1_epi16(static_cast<int16_t>(x));
    __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cdf.c));
    __m128i gt = _mm_packs_epi16(_mm_cmpgt_epi16(c0, xv), _mm_setzero_si128());
    return 7 - cdf_count_above(gt);
}

inline int32_t cdf_lookup(const CDF4& cdf, int32_t x) {
    __m128i xv = _mm_set1_epi16(static_cast<int16_t>(x));
    __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cdf.c));
    __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cdf.c + 8));
    __m128i gt = _mm_packs_epi16(_mm_cmpgt_epi16(c0, xv), _mm_cmpgt_epi16(c1, xv));
    return 15 - cdf_count_above(gt);
}
#else
inline int32_t cdf_lookup(const CDF3& cdf, int32_t x) {
    int32_t b = x >= int32_t(cdf.c[4]) ? 4 : 0;
    if (x >= int32_t(cdf.c[b + 2])) b += 2;
    return x >= int32_t(cdf.c[b + 1]) ? b + 1 : b;
}

inline int32_t cdf_lookup(const CDF4& cdf, int32_t x) {
    int32_t b = x >= int32_t(cdf.c[8]) ? 8 : 0;
    if (x >= int32_t(cdf.c[b + 4])) b += 4;
    if (x >= int32_t(cdf.c[b + 2])) b += 2;
    return x >= int32_t(cdf.c[b + 1]) ? b + 1 : b;
}
#endif

// A decoded symbol and its interval [start, start + freq).
struct CdfHit {
    int32_t sym;
    uint32_t start;
    uint32_t freq;
    uint32_t at;  // 2 * sym: the byte offset of c[sym] in the table
};

// The decoder's lookup and adaptation in one: the symbol owning x, its
// interval in the table as it stood, and the table moved as cdf_update(sym)
// moves it. The portable form is the plain composition of the two; the
// vector forms below must give exactly its results (tests compare them).
// The instruction sets a decoding loop may be built for. Each tag selects
// one form of cdf_decode_adapt; every form gives the same results.
struct CdfIsaPortable {};  // plain C++, for any machine
struct CdfIsaSse2 {};      // the x86-64 baseline
struct CdfIsaAvx2 {};      // processors with AVX2 and BMI2 (see DOVA_CDF_AVX2)

template <class Cdf>
inline CdfHit cdf_decode_adapt_portable(Cdf& cdf, int32_t x) {
    int32_t s = cdf_lookup(cdf, x);
    CdfHit hit{s, cdf.c[s], uint32_t(cdf.c[s + 1]) - cdf.c[s], 2 * uint32_t(s)};
    cdf_update(cdf, s);
    return hit;
}

#if defined(__SSE2__)
// Every frequency is at least 1, so the entries strictly increase: the
// comparison "entry > x" holds exactly for the entries above the symbol s,
// and its mask is the part of mixin row s above the diagonal. So the
// adaptation target is j + (mask & (16384 + 127 - N + j - j)), formed from
// the mask already computed for the lookup, with no dependent load of the
// mixin row. The vectors hold the entries c[1..N], the total included: the
// total is always above x, so the mask is never empty, and the position of
// its lowest set bit is the symbol itself, in the units the mask counts
// (one bit or two per entry), with no bit to add and nothing to subtract.
// The total moves toward 16384 + 127, a step of 127 >> 7 = 0: it is
// stored back unchanged. Entry 0 is 0, never above x, and never moves, so
// it is left out. Entries lie in 0..16384 and x in 0..16383: signed 16-bit
// comparison is exact, and the update arithmetic is cdf_update_n's.
namespace cdf_detail {

template <int N>
inline __m128i above_target() {
    return _mm_set1_epi16(static_cast<int16_t>(CDF_SCALE_TOTAL + CDF_ADAPT_TOTAL - 1 - N));
}

inline __m128i adapt8(__m128i c, __m128i gt, __m128i iota, __m128i above) {
    __m128i target = _mm_add_epi16(iota, _mm_and_si128(gt, above));
    return _mm_add_epi16(c, _mm_srai_epi16(_mm_sub_epi16(target, c), CDF_ADAPT_BITS));
}

// The hit for the symbol whose entry c[s] lies `at` = 2 * s bytes into the
// table: a byte offset, which the two-bits-per-entry masks give directly,
// so the loads do not wait on a shift. Two 16-bit loads, not one of the
// pair: the table was stored a few symbols ago, and a load across two
// stores (or a store and bytes not stored) cannot take its bytes from the
// pending stores; it waits until they are written.
inline CdfHit hit_at(const uint16_t* c, uint32_t at) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(c);
    uint16_t start, next;
    std::memcpy(&start, bytes + at, 2);
    std::memcpy(&next, bytes + at + 2, 2);
    return CdfHit{int32_t(at >> 1), start, uint32_t(next) - start, at};
}

}  // namespace cdf_detail

inline CdfHit cdf_decode_adapt(CDF2& cdf, int32_t x, CdfIsaSse2) {
    using namespace cdf_detail;
    __m128i xv = _mm_set1_epi16(static_cast<int16_t>(x));
    __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cdf.c + 1));
    __m128i gt = _mm_cmpgt_epi16(c, xv);  // lanes 4..7 are 0 > x: clear
    // Two mask bits per entry; the total's are always set.
    CdfHit hit = hit_at(cdf.c, uint32_t(__builtin_ctz(uint32_t(_mm_movemask_epi8(gt)))));
    c = adapt8(c, gt, _mm_setr_epi16(1, 2, 3, 4, 0, 0, 0, 0), above_target<4>());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cdf.c + 1), c);
    return hit;
}

inline CdfHit cdf_decode_adapt(CDF3& cdf, int32_t x, CdfIsaSse2) {
    using namespace cdf_detail;
    __m128i xv = _mm_set1_epi16(static_cast<int16_t>(x));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cdf.c + 1));
    __m128i gt = _mm_cmpgt_epi16(c, xv);
    CdfHit hit = hit_at(cdf.c, uint32_t(__builtin_ctz(uint32_t(_mm_movemask_epi8(gt)))));
    c = adapt8(c, gt, _mm_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8), above_target<8>());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cdf.c + 1), c);
    return hit;
}

inline CdfHit cdf_decode_adapt(CDF4& cdf, int32_t x, CdfIsaSse2) {
    using namespace cdf_detail;
    __m128i xv = _mm_set1_epi16(static_cast<int16_t>(x));
    __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cdf.c + 1));
    __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cdf.c + 9));
    __m128i g0 = _mm_cmpgt_epi16(c0, xv);
    __m128i g1 = _mm_cmpgt_epi16(c1, xv);
    // One mask bit per entry here.
    uint32_t m = uint32_t(_mm_movemask_epi8(_mm_packs_epi16(g0, g1)));
    CdfHit hit = hit_at(cdf.c, uint32_t(__builtin_ctz(m)) * 2);
    __m128i above = above_target<16>();
    c0 = adapt8(c0, g0, _mm_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8), above);
    c1 = adapt8(c1, g1, _mm_setr_epi16(9, 10, 11, 12, 13, 14, 15, 16), above);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cdf.c + 1), c0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cdf.c + 9), c1);
    return hit;
}

#endif

#if DOVA_CDF_AVX2
// The 16-symbol table in one 256-bit vector: one load, compare, mask and
// store where the sse2 form takes two and a pack. Built for processors with
// AVX2 only; a caller runs it only where the processor has them (the
// decoder's avx2 form, chosen at run time). The tables of 4 and 8 symbols
// fit 128 bits and take the sse2 form, which such a caller builds with the
// same wider instruction set.
__attribute__((target("avx2"))) inline CdfHit cdf_decode_adapt(CDF4& cdf, int32_t x,
                                                               CdfIsaAvx2) {
    __m256i xv = _mm256_set1_epi16(static_cast<int16_t>(x));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cdf.c + 1));
    __m256i gt = _mm256_cmpgt_epi16(c, xv);
    CdfHit hit = cdf_detail::hit_at(cdf.c, uint32_t(__builtin_ctz(uint32_t(_mm256_movemask_epi8(gt)))));
    __m256i iota = _mm256_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    __m256i above = _mm256_set1_epi16(static_cast<int16_t>(CDF_SCALE_TOTAL + CDF_ADAPT_TOTAL - 1 - 16));
    __m256i target = _mm256_add_epi16(iota, _mm256_and_si256(gt, above));
    c = _mm256_add_epi16(c, _mm256_srai_epi16(_mm256_sub_epi16(target, c), CDF_ADAPT_BITS));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cdf.c + 1), c);
    return hit;
}

inline CdfHit cdf_decode_adapt(CDF2& cdf, int32_t x, CdfIsaAvx2) {
    return cdf_decode_adapt(cdf, x, CdfIsaSse2{});
}
inline CdfHit cdf_decode_adapt(CDF3& cdf, int32_t x, CdfIsaAvx2) {
    return cdf_decode_adapt(cdf, x, CdfIsaSse2{});
}
#endif

template <class Cdf>
inline CdfHit cdf_decode_adapt(Cdf& cdf, int32_t x, CdfIsaPortable) {
    return cdf_decode_adapt_portable(cdf, x);
}

// The form the build targets when nothing is chosen at run time.
#if defined(__SSE2__)
using CdfIsaDefault = CdfIsaSse2;
#else
using CdfIsaDefault = CdfIsaPortable;
#endif

// Cost of sym in 1/32 bits: its frequency reduced to 1/256 steps, looked up.
template <class Cdf>
inline uint16_t cdf_cost(const Cdf& cdf, int32_t sym) {
    uint32_t freq = uint32_t(cdf.c[sym + 1]) - uint32_t(cdf.c[sym]);
    return log2_lut[freq >> 6];
}

}  // namespace dova
