// An opt-in round trip of about 4.1 GiB through the program (set
// DOVA_BIG_TEST=1; it takes the better part of an hour and needs about
// 9 GB of free space in the temporary directory). Past 2^32 bytes the
// positions have been rebased thousands of times and the byte counters
// need all 64 bits. Nothing is held in memory: the input is generated
// into a file with its CRC computed on the way, then `h`, `c` and `t` run
// on files, and the stream's frames are walked on disk.

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stream/compressor_util.h"
#include "stream/stream_builder.h"
#include "test_util.h"

namespace dova_test {
namespace {

constexpr uint64_t BIG_SIZE = 4402341478ull;  // 4.1 * 2^30

// Byte-at-a-time table CRC-32, independent of the program's method.
struct CrcTable {
    uint32_t t[256];
    CrcTable() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[i] = c;
        }
    }
    uint32_t Update(uint32_t crc, const uint8_t* p, size_t n) const {
        uint32_t c = ~crc;
        for (size_t i = 0; i < n; i++) c = t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
        return ~c;
    }
};

// Writes `size` bytes: copies of earlier stretches at distances up to 8 MB
// (inside and beyond the 4 MB window), random stretches, word-like text and
// runs of one byte. Returns the CRC-32 of what it wrote.
bool generate(const std::string& path, uint64_t size, uint32_t* crc_out) {
    static const char* const WORDS[] = {"the ",  "of ",     "and ",    "window ", "frame ",
                                        "match ", "stream ", "symbol ", "a ",      "to "};
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    constexpr size_t RING = size_t(1) << 23;
    std::vector<uint8_t> ring(RING);
    std::vector<uint8_t> chunk;
    chunk.reserve(1 << 21);
    CrcTable crc;
    uint32_t c = 0;
    Rng rng(2026);
    uint64_t made = 0;
    bool ok = true;
    while (made < size && ok) {
        chunk.clear();
        while (chunk.size() < (1u << 20)) {
            uint32_t kind = rng.Below(10);
            uint64_t at = made + chunk.size();
            if (kind < 4 && at > 64) {
                uint32_t bits = 1 + rng.Below(23);
                uint64_t d = 1 + (rng.Next() & ((uint64_t(1) << bits) - 1));
                if (d > at) d = at;
                size_t len = 16 + rng.Below(4096);
                for (size_t k = 0; k < len; k++) {
                    uint64_t src = at + k - d;
                    uint8_t b = src >= made ? chunk[size_t(src - made)] : ring[src & (RING - 1)];
                    chunk.push_back(b);
                }
            } else if (kind < 7) {
                size_t len = 16 + rng.Below(2048);
                for (size_t k = 0; k < len; k += 8) {
                    uint64_t v = rng.Next();
                    for (size_t b = 0; b < 8 && k + b < len; b++) chunk.push_back(uint8_t(v >> (8 * b)));
                }
            } else if (kind < 9) {
                size_t words = 4 + rng.Below(200);
                for (size_t w = 0; w < words; w++)
                    for (const char* s = WORDS[rng.Below(10)]; *s; s++) chunk.push_back(uint8_t(*s));
            } else {
                // Sequenced draws (argument order is the compiler's).
                const uint8_t fill = uint8_t(rng.Next());
                const size_t count = 64 + rng.Below(8192);
                chunk.insert(chunk.end(), count, fill);
            }
        }
        size_t n = size_t(std::min<uint64_t>(chunk.size(), size - made));
        for (size_t k = 0; k < n; k++) ring[(made + k) & (RING - 1)] = chunk[k];
        c = crc.Update(c, chunk.data(), n);
        ok = std::fwrite(chunk.data(), 1, n, f) == n;
        made += n;
    }
    ok = std::fclose(f) == 0 && ok;
    *crc_out = c;
    return ok;
}

uint64_t file_size(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    fseeko(f, 0, SEEK_END);
    uint64_t n = uint64_t(ftello(f));
    std::fclose(f);
    return n;
}

// Walks the frames on disk; returns the frame count, or -1 on a fault.
int64_t count_frames(const std::string& path, uint32_t* hist_bits) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return -1;
    uint8_t h[12];
    int64_t frames = -1;
    if (std::fread(h, 1, 4, f) == 4) {
        *hist_bits = uint32_t(h[0]) << 8 | h[1];
        const uint64_t room = uint64_t(1) << (uint32_t(h[2]) << 8 | h[3]);
        int64_t n = 0;
        for (;;) {
            if (std::fread(h, 1, 4, f) != 4) break;
            if (load_be32(h) == 0) {
                if (std::fgetc(f) == EOF) frames = n;
                break;
            }
            if (std::fread(h + 4, 1, 8, f) != 8) break;
            uint64_t size = uint64_t(load_be32(h + 4)) + load_be32(h + 8);
            if (size > room - (n == 0 ? 4 : 0)) break;
            if (fseeko(f, off_t(size - 12), SEEK_CUR) != 0) break;
            n++;
        }
    }
    std::fclose(f);
    return frames;
}

TEST(compressor_big, round_trip_beyond_four_gibibytes) {
    const char* on = std::getenv("DOVA_BIG_TEST");
    if (on == nullptr || std::strcmp(on, "1") != 0) GTEST_SKIP() << "set DOVA_BIG_TEST=1";
    TempDir dir;
    struct statvfs vfs;
    ASSERT_EQ(statvfs(dir.path.c_str(), &vfs), 0);
    // DOVA_BIG_TEST_BYTES tries the test on another size.
    const char* bytes = std::getenv("DOVA_BIG_TEST_BYTES");
    const uint64_t size = bytes != nullptr ? std::strtoull(bytes, nullptr, 10) : BIG_SIZE;
    ASSERT_GE(size, uint64_t(1) << 21);
    if (uint64_t(vfs.f_bavail) * vfs.f_frsize < size * 2 + (uint64_t(1) << 30))
        GTEST_SKIP() << "not enough free space in " << dir.path;

    uint32_t crc = 0;
    ASSERT_TRUE(generate(dir / "in", size, &crc));
    ASSERT_EQ(file_size(dir / "in"), size);
    const std::string hex = hex_upper(crc);

    RunResult h = run_dova({"h", "in"}, dir.path);
    EXPECT_EQ(h.out, "DOVA 1.03 - Written by Pemsali\n" + hex + "\n");

    RunResult c = run_dova({"c", "in", "out"}, dir.path);
    EXPECT_EQ(c.status, 0) << last_line(c.out);
    const uint64_t packed = file_size(dir / "out");
    const std::string text = mask_seconds(c.out);
    EXPECT_NE(text.find("Working... " + std::to_string(size) + " -> " + std::to_string(packed)),
              std::string::npos)
        << last_line(c.out);
    EXPECT_NE(text.find("\nDone (input CRC32 " + hex + ", T sec)\n"), std::string::npos)
        << last_line(c.out);

    uint32_t hist_bits = 0;
    const int64_t frames = count_frames(dir / "out", &hist_bits);
    EXPECT_EQ(hist_bits, 22u);
    // Every block but the last is full: 2^17 * 15/16 - 512 bytes.
    EXPECT_EQ(frames, int64_t((size + 122367) / 122368));
    std::remove((dir / "in").c_str());

    RunResult t = run_dova({"t", "out"}, dir.path);
    EXPECT_EQ(t.status, 0) << last_line(t.out);
    EXPECT_NE(mask_seconds(t.out).find("Done (output CRC32 " + hex + ", T sec)"), std::string::npos)
        << last_line(t.out);
}

TEST(compressor_big, pipe_either_side_of_half_the_largest_window) {
    // Opt-in as well (some minutes): at -window:28 a pipe is read ahead
    // 128 MB. One byte short of that, its stream is the file's of window
    // 27; one byte over, the file's of window 28.
    const char* on = std::getenv("DOVA_BIG_TEST");
    if (on == nullptr || std::strcmp(on, "1") != 0) GTEST_SKIP() << "set DOVA_BIG_TEST=1";
    TempDir dir;
    for (uint64_t size : {(uint64_t(1) << 27) - 1, (uint64_t(1) << 27) + 1}) {
        uint32_t crc = 0;
        ASSERT_TRUE(generate(dir / "in", size, &crc));
        RunResult r = run_shell(
            "rm -f named piped; \"$DOVA\" -q -nocheck -window:28 c in named && "
            "cat in | \"$DOVA\" -q -nocheck -window:28 c - piped && cmp named piped",
            dir.path);
        EXPECT_EQ(r.status, 0) << size << ": " << r.out;
        uint32_t hist_bits = 0;
        EXPECT_GT(count_frames(dir / "piped", &hist_bits), 0) << size;
        EXPECT_EQ(hist_bits, size < (uint64_t(1) << 27) ? 27u : 28u) << size;
    }
}

}  // namespace
}  // namespace dova_test
