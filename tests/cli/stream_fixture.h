#pragma once
// Small facts about compressed files for the command-line tests: where
// the frames lie, and the checksum trailer built independently of the
// program (a bitwise CRC-32), so that damaged files can be made on purpose.
//
// Layout: 2 + 2 header bytes (window bits, frame bits, big-endian), then
// frames, each starting with a 12-byte head (item count, rans_offset,
// rans_size, big-endian; the frame is rans_offset + rans_size bytes long,
// head included), then a zero count as terminator, then the optional
// 20-byte trailer "DVCK", length (8), CRC-32 (4), CRC-32 of the 16 before.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "test_util.h"

namespace dova_test {

inline const std::string BANNER_LINE = "DOVA 1.03 - Written by Pemsali\n";

inline uint32_t load_be32(const std::vector<uint8_t>& s, size_t at) {
    return uint32_t(s[at]) << 24 | uint32_t(s[at + 1]) << 16 | uint32_t(s[at + 2]) << 8 |
           s[at + 3];
}

inline void store_be32(std::vector<uint8_t>& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) s[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

inline uint32_t header_window_bits(const std::vector<uint8_t>& s) {
    return s.size() < 2 ? 0 : uint32_t(s[0]) << 8 | s[1];
}

// Offsets of every frame, then of the terminator (the last element).
inline std::vector<size_t> frame_offsets(const std::vector<uint8_t>& s) {
    std::vector<size_t> at;
    size_t p = 4;
    while (p + 4 <= s.size()) {
        at.push_back(p);
        if (load_be32(s, p) == 0) break;
        p += size_t(load_be32(s, p + 4)) + load_be32(s, p + 8);
    }
    return at;
}

inline std::vector<uint8_t> make_trailer(uint64_t size, uint32_t crc) {
    std::vector<uint8_t> t = {'D', 'V', 'C', 'K'};
    for (int i = 7; i >= 0; i--) t.push_back(uint8_t(size >> (8 * i)));
    for (int i = 3; i >= 0; i--) t.push_back(uint8_t(crc >> (8 * i)));
    const uint32_t own = crc_bitwise(t);
    for (int i = 3; i >= 0; i--) t.push_back(uint8_t(own >> (8 * i)));
    return t;
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::string as_text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace dova_test
