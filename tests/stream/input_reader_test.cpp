// Measuring and reading the compressor's input.

#include "stream/input_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "test_util.h"

namespace dova_test {
namespace {

using dova::InputReader;

// Everything Read() yields in pieces of `piece` bytes.
std::vector<uint8_t> read_all(InputReader& r, size_t piece) {
    // Takes any short count as the end, so Read has to fill the piece whenever more input exists.
    // Input that is a multiple of piece needs one more call that returns 0. A piece of 0 would
    // loop forever, because no count is below it.
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(piece);
    for (;;) {
        size_t n = r.Read(buf.data(), piece);
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        if (n < piece) break;
    }
    return got;
}

// Writes through a second stream on the same path while a reader may hold the file open; the
// destructor flushes, so the bytes are in the file on return.
void append(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(input_reader, regular_file_is_measured_and_read_in_any_pieces) {
    TempDir dir;
    const std::vector<uint8_t> data = random_bytes(10000, 1);
    write_file(dir / "in", data);
    // The sizes cover single bytes, an uneven split (12 reads of 777 and one of 676), an exact fit
    // that ends with an empty read, and a request larger than the file.
    for (size_t piece : {size_t(1), size_t(777), size_t(10000), size_t(15113)}) {
        FILE* f = std::fopen((dir / "in").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        InputReader r;
        ASSERT_TRUE(r.Open(f));
        EXPECT_TRUE(r.measurable);
        EXPECT_EQ(r.measured_size, 10000u);
        EXPECT_EQ(read_all(r, piece), data) << "piece " << piece;
        // Reading on after the end must give 0 again and set neither flag checked below.
        EXPECT_EQ(r.Read(std::vector<uint8_t>(10).data(), 10), 0u);
        EXPECT_FALSE(r.failed);
        EXPECT_FALSE(r.grew);
        std::fclose(f);
    }
}

TEST(input_reader, empty_file_and_empty_device) {
    TempDir dir;
    write_file(dir / "empty", std::vector<uint8_t>{});
    FILE* f = std::fopen((dir / "empty").c_str(), "rb");
    InputReader r;
    ASSERT_TRUE(r.Open(f));
    EXPECT_TRUE(r.measurable);
    EXPECT_EQ(r.measured_size, 0u);
    uint8_t b[4];
    EXPECT_EQ(r.Read(b, 4), 0u);
    std::fclose(f);

    FILE* null_dev = std::fopen("/dev/null", "rb");
    ASSERT_NE(null_dev, nullptr);
    InputReader n;
    ASSERT_TRUE(n.Open(null_dev));
    EXPECT_FALSE(n.measurable);
    // The device yields no bytes, like the empty file, but its size has to be unknown and not 0.
    EXPECT_EQ(n.measured_size, dova::INPUT_SIZE_UNKNOWN);
    EXPECT_EQ(n.Read(b, 4), 0u);
    std::fclose(null_dev);
}

TEST(input_reader, zero_length_file_that_yields_data_is_unmeasurable) {
    const char* path = "/proc/version";
    struct stat st;
    // The case needs a file whose reported length is 0 although it has content, which not every
    // system offers.
    if (stat(path, &st) != 0 || st.st_size != 0) GTEST_SKIP() << path << " is not such a file";
    FILE* f = std::fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    InputReader r;
    ASSERT_TRUE(r.Open(f));
    EXPECT_FALSE(r.measurable);
    EXPECT_EQ(r.measured_size, dova::INPUT_SIZE_UNKNOWN);
    // The byte read ahead to tell it from an empty file comes first.
    std::vector<uint8_t> got = read_all(r, 3);
    std::fclose(f);
    EXPECT_EQ(got, read_file(path));
}

TEST(input_reader, pipe_is_unmeasurable_and_read_to_its_end) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::vector<uint8_t> data = random_bytes(200000, 2);
    // The data is larger than a pipe normally buffers, so writing it all before reading would
    // block; hence the thread.
    std::thread writer([&] {
        size_t at = 0;
        while (at < data.size()) {
            ssize_t n = write(fds[1], data.data() + at, std::min<size_t>(1000, data.size() - at));
            if (n <= 0) break;
            // A write may take fewer bytes than offered, so the position moves by what was really
            // written.
            at += size_t(n);
        }
        // The reader sees the end of the pipe only once the write end is closed; without this
        // read_all would wait forever.
        close(fds[1]);
    });
    FILE* f = fdopen(fds[0], "rb");
    InputReader r;
    ASSERT_TRUE(r.Open(f));
    EXPECT_FALSE(r.measurable);
    // The writer sends at most 1000 bytes at a time, so Read must join several of them to fill a
    // piece of 15113, or read_all would stop early.
    EXPECT_EQ(read_all(r, 15113), data);
    writer.join();
    std::fclose(f);
}

TEST(input_reader, limit_stops_at_the_measured_length_and_notes_growth) {
    struct Case {
        size_t added;
        size_t piece;
    };
    // The limit of 5000 is met in different ways: inside one large request, after five full reads
    // of 1000 where only the sixth call can return short, and exactly at the end of one read with
    // a single byte beyond it.
    const Case cases[] = {{0, 15113}, {100, 15113}, {100, 1000}, {1, 5000}};
    for (const Case& c : cases) {
        TempDir dir;
        const std::vector<uint8_t> data = random_bytes(5000, 3);
        write_file(dir / "in", data);
        FILE* f = std::fopen((dir / "in").c_str(), "rb");
        InputReader r;
        ASSERT_TRUE(r.Open(f));
        // The order matters: Open has already measured 5000 bytes, so what is added here lies past
        // the limit set next.
        append(dir / "in", random_bytes(c.added, 4));
        r.LimitToMeasuredSize();
        EXPECT_EQ(read_all(r, c.piece), data) << "added " << c.added << ", piece " << c.piece;
        EXPECT_EQ(r.grew, c.added != 0) << "added " << c.added << ", piece " << c.piece;
        EXPECT_FALSE(r.failed);
        uint8_t b[8];
        // The added bytes are still in the file, but the limit must keep holding after the end was
        // reported.
        EXPECT_EQ(r.Read(b, 8), 0u);
        std::fclose(f);
    }
}

TEST(input_reader, growth_without_a_limit_is_read) {
    TempDir dir;
    const std::vector<uint8_t> data = random_bytes(5000, 5);
    write_file(dir / "in", data);
    FILE* f = std::fopen((dir / "in").c_str(), "rb");
    InputReader r;
    ASSERT_TRUE(r.Open(f));
    const std::vector<uint8_t> more = random_bytes(300, 6);
    append(dir / "in", more);
    std::vector<uint8_t> want = data;
    want.insert(want.end(), more.begin(), more.end());
    // Without a limit the measured 5000 is no bound: all 5300 bytes arrive, and grew stays false.
    EXPECT_EQ(read_all(r, 15113), want);
    EXPECT_FALSE(r.grew);
    std::fclose(f);
}

TEST(input_reader, read_error_is_remembered_with_its_errno) {
    TempDir dir;
    FILE* f = std::fopen(dir.path.c_str(), "rb");
    if (f == nullptr) GTEST_SKIP() << "directories do not open here";
    InputReader r;
    // Opening a directory for reading can succeed, so the error is expected from the first Read
    // and not from Open.
    ASSERT_TRUE(r.Open(f));
    uint8_t b[16];
    EXPECT_EQ(r.Read(b, 16), 0u);
    // A count of 0 alone looks like the end of input; failed tells the two apart, and err keeps
    // the cause.
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.err, EISDIR);
    EXPECT_EQ(r.Read(b, 16), 0u);
    std::fclose(f);
}

}  // namespace
}  // namespace dova_test
