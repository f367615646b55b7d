#pragma once
// CRC-32 of the uncompressed data (reflected polynomial 0xEDB88320, initial
// value all ones, final complement: the CRC of zlib, gzip and PNG).
//
// A CRC value passed between calls is the finished CRC of the bytes so far,
// so 0 is the value for no bytes and calls chain: the CRC of a followed by b
// is crc32_calc(b, crc32_calc(a, 0)).

#include <cstdint>
#include <cstdio>

namespace dova {

constexpr uint32_t POLY = 0xEDB88320u;

// Sixteen tables: table 0 is the byte-at-a-time table, table j gives the
// effect of a byte followed by j zero bytes.
extern uint32_t crc32_table[16][256];

// Builds crc32_table; must run before any other function here.
void crc32_init();

// CRC of the bytes covered by `crc` followed by `length` bytes at `data`.
// length must not be negative; crc is a 32-bit CRC value, zero-extended.
// Folds with carry-less multiplication where the processor has it, else
// uses the tables; both give the same value.
uint32_t crc32_calc(const unsigned char* data, long long length, unsigned long long crc);

// The same CRC by the tables alone (slicing by sixteen), on every processor.
uint32_t crc32_calc_portable(const unsigned char* data, long long length, unsigned long long crc);

// The CRC of a followed by b from crc_a = CRC(a), crc_b = CRC(b) and b's
// length, without the bytes: crc_a is carried over length_b bytes as a
// product in GF(2) modulo the polynomial.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

// CRC of everything from the stream's position to its end, read in large
// blocks. Returns false (crc unspecified) when a read fails before the end.
bool crc32_file(FILE* f, uint32_t& crc);

}  // namespace dova
