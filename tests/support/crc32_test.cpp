#include "support/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_util.h"

namespace dova {
namespace {

// Bitwise reference, independent of the table method.
uint32_t crc_bitwise(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

TEST(crc32, known_vectors) {
    const char* check = "123456789";
    EXPECT_EQ(crc32_calc(reinterpret_cast<const unsigned char*>(check), 9, 0), 0xCBF43926u);
    EXPECT_EQ(crc32_calc(nullptr, 0, 0), 0u);
    EXPECT_EQ(crc32_calc(nullptr, 0, 0x12345678u), 0x12345678u);
}

TEST(crc32, independent_of_alignment_length_and_chunking) {
    std::vector<uint8_t> data = dova_test::random_bytes(4096 + 64, 7);
    for (size_t offset = 0; offset < 16; offset++) {
        for (size_t len : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(31),
                           size_t(33), size_t(1000), size_t(4096)}) {
            const uint8_t* p = data.data() + offset;
            ASSERT_EQ(crc32_calc(p, (long long)len, 0), crc_bitwise(p, len))
                << "offset " << offset << " len " << len;
        }
    }
    // Chained pieces of uneven sizes give the single-call value.
    uint32_t whole = crc32_calc(data.data(), (long long)data.size(), 0);
    uint32_t chained = 0;
    size_t pos = 0, step = 1;
    while (pos < data.size()) {
        size_t n = std::min(step, data.size() - pos);
        chained = crc32_calc(data.data() + pos, (long long)n, chained);
        pos += n;
        step = step * 3 + 1;
    }
    EXPECT_EQ(chained, whole);
}

// Every length through the folding path's thresholds (64 bytes, then each
// further 16 and 64) and both tails, for the dispatching and the table-only
// function, from a non-zero CRC so the first block's register matters.
TEST(crc32, folding_and_tables_agree_at_every_length) {
    std::vector<uint8_t> data = dova_test::random_bytes(4096 + 8, 21);
    for (size_t offset : {size_t(0), size_t(5)}) {
        for (size_t len = 0; len <= 4096; len += len < 300 ? 1 : 397) {
            const uint8_t* p = data.data() + 3 + offset;
            uint32_t head = crc_bitwise(data.data(), 3);
            uint32_t want = crc_bitwise(data.data(), 3 + offset + len);
            uint32_t mid = crc32_calc(data.data() + 3, (long long)offset, head);
            ASSERT_EQ(crc32_calc(p, (long long)len, mid), want) << "offset " << offset << " len " << len;
            ASSERT_EQ(crc32_calc_portable(p, (long long)len, mid), want)
                << "offset " << offset << " len " << len;
        }
    }
}

TEST(crc32, file_larger_than_one_read_block) {
    dova_test::TempDir dir;
    std::vector<uint8_t> data = dova_test::random_bytes((3u << 20) + 12345, 11);
    dova_test::write_file(dir / "big", data);
    FILE* f = std::fopen((dir / "big").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint32_t crc = 0;
    ASSERT_TRUE(crc32_file(f, crc));
    std::fclose(f);
    EXPECT_EQ(crc, crc_bitwise(data.data(), data.size()));
}

TEST(crc32, file_read_error_is_reported) {
    // Reading a directory stream fails with EISDIR: not the end of a file.
    FILE* f = std::fopen("/", "rb");
    ASSERT_NE(f, nullptr);
    uint32_t crc = 0;
    EXPECT_FALSE(crc32_file(f, crc));
    std::fclose(f);
}

}  // namespace
}  // namespace dova
