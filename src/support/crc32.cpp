#include "support/crc32.h"

#include <cstring>

#include "support/memory.h"

namespace dova {

uint32_t crc32_table[16][256];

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
    constexpr size_t BLOCK = size_t(1) << 20;
    std::unique_ptr<unsigned char[]> buffer = alloc_array<unsigned char>(BLOCK);
    uint32_t c = 0;
    for (;;) {
        size_t n = std::fread(buffer.get(), 1, BLOCK, f);
        if (n == 0) break;
        c = crc32_calc(buffer.get(), static_cast<long long>(n), c);
    }
    if (std::ferror(f)) return false;
    crc = c;
    return true;
}

}  // namespace dova
