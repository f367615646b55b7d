#include "support/crc32.h"

#include <cstring>

#include "support/memory.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <emmintrin.h>
#include <wmmintrin.h>
#define DOVA_CRC32_CLMUL 1
#endif

namespace dova {

uint32_t crc32_table[16][256];

namespace {

#if defined(DOVA_CRC32_CLMUL)
// x^n modulo the polynomial, in the reflected representation (x^0 is bit
// 31; multiplying by x is a right shift with the polynomial folded in).
uint32_t crc32_xpow(uint32_t n) {
    uint32_t v = 0x80000000u;
    while (n-- != 0) v = (v >> 1) ^ ((v & 1) ? POLY : 0);
    return v;
}

// Carry-less multiplication folding, used when the processor has it.
//
// Sixteen bytes loaded little-endian are a 128-bit polynomial of the
// reflected domain (the first byte's low bit is its highest term). Moving
// such a block D bits further along the message multiplies it by x^D; in
// two 64-bit halves that is the low half times x^(D+32) and the high half
// times x^(D-32), both reduced modulo the polynomial and shifted up by one
// bit for the reflected product, which makes 33-bit constants. The fold
// keeps four blocks in flight 512 bits apart, merges them 128 bits apart,
// then takes the remaining whole blocks one by one. What is left is a
// 128-bit value congruent to everything consumed; its CRC register is
// that of its 16 bytes run through the table from a zero register, so no
// final reduction step is needed, and the result equals the table method
// bit for bit.
bool crc32_clmul_ok = false;
uint64_t crc32_k512[2];  // lo, hi factors for 512 bits
uint64_t crc32_k128[2];  // lo, hi factors for 128 bits

__attribute__((target("pclmul"))) inline __m128i crc32_fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

inline __m128i crc32_load(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Consumes the largest multiple of 16 bytes from data (length >= 64) and
// returns the CRC register after them; r is the register before them.
__attribute__((target("pclmul"))) uint64_t crc32_clmul(const unsigned char*& data,
                                                       long long& length, uint64_t r) {
    const __m128i k512 = _mm_set_epi64x(static_cast<long long>(crc32_k512[1]),
                                        static_cast<long long>(crc32_k512[0]));
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(crc32_k128[1]),
                                        static_cast<long long>(crc32_k128[0]));
    __m128i x1 = _mm_xor_si128(crc32_load(data), _mm_cvtsi32_si128(static_cast<int>(r)));
    __m128i x2 = crc32_load(data + 16);
    __m128i x3 = crc32_load(data + 32);
    __m128i x4 = crc32_load(data + 48);
    data += 64;
    length -= 64;
    while (length >= 64) {
        x1 = _mm_xor_si128(crc32_fold(x1, k512), crc32_load(data));
        x2 = _mm_xor_si128(crc32_fold(x2, k512), crc32_load(data + 16));
        x3 = _mm_xor_si128(crc32_fold(x3, k512), crc32_load(data + 32));
        x4 = _mm_xor_si128(crc32_fold(x4, k512), crc32_load(data + 48));
        data += 64;
        length -= 64;
    }
    x2 = _mm_xor_si128(x2, crc32_fold(x1, k128));
    x3 = _mm_xor_si128(x3, crc32_fold(x2, k128));
    x4 = _mm_xor_si128(x4, crc32_fold(x3, k128));
    while (length >= 16) {
        x4 = _mm_xor_si128(crc32_fold(x4, k128), crc32_load(data));
        data += 16;
        length -= 16;
    }
    unsigned char rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x4);
    r = 0;
    for (unsigned char b : rest) r = crc32_table[0][(r ^ b) & 0xFF] ^ (r >> 8);
    return r;
}
#endif

}  // namespace

void crc32_init() {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ POLY : c >> 1;
        crc32_table[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = crc32_table[0][i];
        for (int j = 1; j < 16; j++) {
            c = crc32_table[0][c & 0xFF] ^ (c >> 8);
            crc32_table[j][i] = c;
        }
    }
#if defined(DOVA_CRC32_CLMUL)
    crc32_k512[0] = uint64_t(crc32_xpow(512 + 32)) << 1;
    crc32_k512[1] = uint64_t(crc32_xpow(512 - 32)) << 1;
    crc32_k128[0] = uint64_t(crc32_xpow(128 + 32)) << 1;
    crc32_k128[1] = uint64_t(crc32_xpow(128 - 32)) << 1;
    crc32_clmul_ok = __builtin_cpu_supports("pclmul");
#endif
}

static inline uint64_t load_le64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

uint32_t crc32_calc(const unsigned char* data, long long length, unsigned long long crc) {
#if defined(DOVA_CRC32_CLMUL)
    // Shaped for speed: folding runs several times faster than the tables
    // (the decoder checksums every byte it writes; `h` is all checksum).
    if (crc32_clmul_ok && length >= 64) {
        uint64_t r = crc32_clmul(data, length, crc ^ 0xFFFFFFFFu);
        return crc32_calc_portable(data, length, r ^ 0xFFFFFFFFu);
    }
#endif
    return crc32_calc_portable(data, length, crc);
}

uint32_t crc32_calc_portable(const unsigned char* data, long long length, unsigned long long crc) {
    uint64_t r = crc ^ 0xFFFFFFFFu;
    // Head: bring the pointer to a 16-byte boundary so the body's loads are
    // aligned; the result does not depend on the alignment.
    while (length != 0 && (reinterpret_cast<uintptr_t>(data) & 15) != 0) {
        r = crc32_table[0][(r ^ *data++) & 0xFF] ^ (r >> 8);
        length--;
    }
    // Body: sixteen table lookups per 16 bytes, no per-byte branch.
    while (length > 15) {
        r ^= load_le64(data);
        uint64_t n = load_le64(data + 8);
        r = crc32_table[15][r & 0xFF] ^ crc32_table[14][(r >> 8) & 0xFF] ^
            crc32_table[13][(r >> 16) & 0xFF] ^ crc32_table[12][(r >> 24) & 0xFF] ^
            crc32_table[11][(r >> 32) & 0xFF] ^ crc32_table[10][(r >> 40) & 0xFF] ^
            crc32_table[9][(r >> 48) & 0xFF] ^ crc32_table[8][r >> 56] ^
            crc32_table[7][n & 0xFF] ^ crc32_table[6][(n >> 8) & 0xFF] ^
            crc32_table[5][(n >> 16) & 0xFF] ^ crc32_table[4][(n >> 24) & 0xFF] ^
            crc32_table[3][(n >> 32) & 0xFF] ^ crc32_table[2][(n >> 40) & 0xFF] ^
            crc32_table[1][(n >> 48) & 0xFF] ^ crc32_table[0][n >> 56];
        data += 16;
        length -= 16;
    }
    while (length != 0) {
        r = crc32_table[0][(r ^ *data++) & 0xFF] ^ (r >> 8);
        length--;
    }
    return uint32_t(r ^ 0xFFFFFFFFu);
}

bool crc32_file(FILE* f, uint32_t& crc) {
    // Shaped for speed: the kernel fills a page-aligned buffer about three
    // times faster than one at malloc's 16-byte alignment, and a block of
    // 128 KB is still in the cache when the checksum reads it.
    constexpr size_t BLOCK = size_t(1) << 17;
    constexpr size_t PAGE = 4096;
    std::unique_ptr<unsigned char[]> storage = alloc_array<unsigned char>(BLOCK + PAGE);
    const size_t skip = (PAGE - (reinterpret_cast<uintptr_t>(storage.get()) & (PAGE - 1))) & (PAGE - 1);
    unsigned char* const buffer = storage.get() + skip;
    uint32_t c = 0;
    for (;;) {
        size_t n = std::fread(buffer, 1, BLOCK, f);
        if (n == 0) break;
        c = crc32_calc(buffer, static_cast<long long>(n), c);
    }
    if (std::ferror(f)) return false;
    crc = c;
    return true;
}

namespace {

// a * b modulo the polynomial, both in the reflected bit order (the
// highest bit is x^0).
uint32_t crc32_multiply(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t bit = 0x80000000u; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) product ^= b;
        b = (b & 1) != 0 ? (b >> 1) ^ POLY : b >> 1;
    }
    return product;
}

}  // namespace

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
    // x^(8 * length_b) by squaring, starting from x^8.
    uint32_t power = 0x80000000u;  // x^0
    uint32_t square = 0x00800000u;  // x^8
    for (uint64_t n = length_b; n != 0; n >>= 1) {
        if ((n & 1) != 0) power = crc32_multiply(power, square);
        square = crc32_multiply(square, square);
    }
    return crc32_multiply(crc_a, power) ^ crc_b;
}

}  // namespace dova
