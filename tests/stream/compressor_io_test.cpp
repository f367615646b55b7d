// The compressor against its surroundings: failing writes (a file size
// limit, a full device), failing reads, inputs that cannot be measured
// (FIFOs, pipes, character devices, files under /proc), a file that grows
// while it is read, and a source that comes up short.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stream/compressor_util.h"
#include "stream/encoder.h"
#include "stream/stream_builder.h"
#include "stream/driver_shim.h"
#include "test_util.h"

namespace dova_test {
namespace {

constexpr bool SANITIZED = built_with_sanitizers();
constexpr int FAILED = 255;

std::string done_line(const std::vector<uint8_t>& data) {
    return "\nDone (input CRC32 " + hex_upper(crc_bitwise(data)) + ", ";
}

std::string read_file_text(const std::string& path) {
    std::vector<uint8_t> v = read_file(path);
    return std::string(v.begin(), v.end());
}

// Bytes `ulimit -f 1` allows in the shell that runs the scripts.
size_t ulimit_block_size(const TempDir& dir) {
    run_shell("trap '' XFSZ; ulimit -f 1; head -c 5000 /dev/zero > probe 2>/dev/null", dir.path);
    return read_file(dir / "probe").size();
}

TEST(compressor_io, file_size_limit_is_a_write_failure_and_never_done) {
    TempDir dir;
    const size_t block = ulimit_block_size(dir);
    ASSERT_GE(block, 512u);

    // Frames cut off in the middle of the file.
    {
        write_file(dir / "in", random_bytes(300000, 1));
        RunResult r = run_shell("trap '' XFSZ; ulimit -f 60; $DOVA c in out", dir.path);
        EXPECT_EQ(r.status, FAILED) << r.out;
        EXPECT_TRUE(ends_with(r.out, "\nError: cannot write out: File too large\n")) << r.out;
        EXPECT_EQ(r.out.find("Done"), std::string::npos);
        EXPECT_FALSE(file_exists(dir / "out"));
        EXPECT_EQ(list_dir(dir.path), (std::set<std::string>{"in", "probe"}));
    }

    // Every frame fits and only the terminator does not: the failure shows
    // when the last bytes are flushed. Find an input whose stream ends 1 to
    // 3 bytes past a block boundary (random data grows the stream by about
    // one byte per input byte, so a few small corrections get there).
    size_t n = 20000;
    size_t packed = 0;
    for (int tries = 0; tries < 20; tries++) {
        std::remove((dir / "sized").c_str());
        write_file(dir / "in2", random_bytes(n, 2));
        ASSERT_EQ(run_dova({"c", "in2", "sized"}, dir.path).status, 0);
        packed = read_file(dir / "sized").size();
        if (packed % block >= 1 && packed % block <= 3) break;
        // Step toward 2 bytes past the nearest boundary.
        const int64_t r = int64_t(packed % block);
        n = size_t(int64_t(n) + (r > int64_t(block) / 2 ? int64_t(block) + 2 - r : 2 - r));
    }
    ASSERT_GE(packed % block, 1u);
    ASSERT_LE(packed % block, 3u);
    const size_t limit = packed / block;
    RunResult r = run_shell("trap '' XFSZ; ulimit -f " + std::to_string(limit) + "; $DOVA c in2 out2",
                            dir.path);
    EXPECT_EQ(r.status, FAILED) << r.out;
    EXPECT_TRUE(ends_with(r.out, "\nError: cannot write out2: File too large\n")) << r.out;
    EXPECT_EQ(r.out.find("Done"), std::string::npos);
    // Nothing is kept, not even the temporary file.
    EXPECT_FALSE(file_exists(dir / "out2"));
    EXPECT_EQ(list_dir(dir.path), (std::set<std::string>{"in", "in2", "probe", "sized"}));
}

struct Captured {
    dova::DriverResult status;
    std::string out;
};

// The compressor in this process, with its memory report as the console
// would show it.
Captured encode_in_process(FILE* fin, FILE* fout, uint32_t window_bits) {
    ShimRun run = shim_encode(fin, fout, window_bits);
    return Captured{run.result, run.console};
}

TEST(compressor_io, full_device_is_a_write_failure_with_its_errno) {
    // An empty input fails only at the final flush, one byte when the
    // buffered frame is flushed, a large input at its first frame.
    for (size_t size : {size_t(0), size_t(1), size_t(100000)}) {
        TempDir dir;
        write_file(dir / "in", random_bytes(size, 3));
        FILE* fin = std::fopen((dir / "in").c_str(), "rb");
        FILE* fout = std::fopen("/dev/full", "wb");
        ASSERT_NE(fin, nullptr);
        if (fout == nullptr) GTEST_SKIP() << "no /dev/full";
        Captured c = encode_in_process(fin, fout, 22);
        std::fclose(fin);
        std::fclose(fout);
        EXPECT_EQ(c.status.error, dova::DriverError::write_failed) << "size " << size;
        EXPECT_EQ(c.status.sys_errno, ENOSPC) << "size " << size;
        EXPECT_EQ(c.out.find("Done"), std::string::npos) << "size " << size;
        EXPECT_NE(c.out.find("Model: 2 KB\n"), std::string::npos) << "size " << size;
    }
}

TEST(compressor_io, read_error_is_reported_not_taken_for_the_end) {
    // A directory opens for reading but every read fails.
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    FILE* fin = std::fopen((dir / "sub").c_str(), "rb");
    if (fin == nullptr) GTEST_SKIP() << "directories do not open here";
    FILE* fout = std::fopen((dir / "out").c_str(), "wb");
    ASSERT_NE(fout, nullptr);
    Captured c = encode_in_process(fin, fout, 22);
    std::fclose(fin);
    std::fclose(fout);
    EXPECT_EQ(c.status.error, dova::DriverError::read_failed);
    EXPECT_EQ(c.status.sys_errno, EISDIR);
    EXPECT_EQ(c.out.find("Done"), std::string::npos);
    EXPECT_TRUE(read_file(dir / "out").empty());
}

TEST(compressor_io, directory_input_is_refused_before_the_output_exists) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    RunResult r = run_dova({"c", "sub", "out"}, dir.path);
    EXPECT_EQ(r.status, FAILED);
    EXPECT_NE(r.out.find("Error: sub "), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(dir / "out"));
}

// The same bytes from a regular file, a FIFO and a pipe (as /dev/stdin):
// the input is longer than half the window, so all three choose the full
// window and the streams must be identical (shorter ones are in
// unmeasurable_inputs_are_sized_as_a_file_of_their_length);
// the two that cannot be measured show progress without an estimate.
TEST(compressor_io, fifo_and_pipe_give_the_regular_file_stream) {
    TempDir dir;
    const std::vector<uint8_t> input =
        SANITIZED ? random_bytes(300000, 4) : random_bytes((1u << 21) + 1000, 4);
    const std::string flags = SANITIZED ? "-window:16 " : "";
    const uint32_t hist_bits = SANITIZED ? 16 : 22;
    write_file(dir / "in", input);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    RunResult r = run_shell(
        "$DOVA " + flags + "c in reg.z > reg.txt & "
        "cat in > fifo & "
        "$DOVA " + flags + "c fifo fifo.z > fifo.txt & "
        "cat in | $DOVA " + flags + "c /dev/stdin pipe.z > pipe.txt & "
        "wait",
        dir.path);
    EXPECT_EQ(r.status, 0);
    const std::vector<uint8_t> reg = read_file(dir / "reg.z");
    ASSERT_GE(reg.size(), 8u);
    EXPECT_EQ(uint32_t(reg[0]) << 8 | reg[1], hist_bits);
    for (const char* name : {"fifo", "pipe"}) {
        std::string text = mask_seconds(read_file_text(dir / (std::string(name) + ".txt")));
        EXPECT_EQ(first_difference(read_file(dir / (std::string(name) + ".z")), reg), "") << name;
        EXPECT_NE(text.find(done_line(input)), std::string::npos) << name << ": " << text;
        EXPECT_EQ(text.find("seconds left"), std::string::npos) << name;
        EXPECT_EQ(check_progress(text, input.size(), reg.size(), false), "") << name;
        // At least one progress line after a frame, before the final one.
        EXPECT_NE(text.find("\rWorking... "), text.rfind("\rWorking... ")) << name;
    }
}

TEST(compressor_io, unmeasurable_inputs_are_sized_as_a_file_of_their_length) {
    // A short input read through a pipe ends within the read-ahead, so it
    // gets the window and frame sizes, and the bytes, of the measured file.
    TempDir dir;
    RunResult f = run_shell("printf 'hello hello hello' > h; $DOVA c h h.z", dir.path);
    ASSERT_EQ(f.status, 0);
    const std::vector<uint8_t> file_stream = read_file(dir / "h.z");
    ASSERT_GE(file_stream.size(), 8u);
    EXPECT_EQ(uint32_t(file_stream[0]) << 8 | file_stream[1], 12u);
    EXPECT_EQ(uint32_t(file_stream[2]) << 8 | file_stream[3], 14u);
    struct Case {
        const char* script;
        const char* packed;
    };
    const Case cases[] = {
        {"printf 'hello hello hello' | $DOVA c /dev/stdin a", "a"},
        {"printf 'hello hello hello' | $DOVA -window:28 c - b", "b"},
        {"printf 'hello hello hello' | $DOVA -window:18 c /dev/stdin c", "c"},
    };
    for (const Case& c : cases) {
        RunResult r = run_shell(c.script, dir.path);
        EXPECT_EQ(r.status, 0) << c.script;
        EXPECT_EQ(first_difference(read_file(dir / c.packed), file_stream), "") << c.script;
        EXPECT_NE(r.out.find("Dictionary: 4 KB\n"), std::string::npos) << c.script << r.out;
        RunResult d = run_dova({"d", c.packed, std::string(c.packed) + ".back"}, dir.path);
        EXPECT_EQ(read_file_text(dir / (std::string(c.packed) + ".back")), "hello hello hello");
    }
    // An empty character device: the header of an empty file, no frame.
    RunResult r = run_dova({"-nocheck", "c", "/dev/null", "null.z"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "null.z"),
              (std::vector<uint8_t>{0x00, 0x0C, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_NE(r.out.find("Dictionary: 4 KB\n"), std::string::npos);
}

TEST(compressor_io, file_of_length_zero_that_yields_data) {
    const char* path = "/proc/version";
    struct stat st;
    if (stat(path, &st) != 0 || st.st_size != 0) GTEST_SKIP() << path << " is not such a file";
    TempDir dir;
    RunResult r = run_dova({"c", path, "v.z"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(run_dova({"d", "v.z", "v"}, dir.path).status, 0);
    std::vector<uint8_t> back = read_file(dir / "v");
    EXPECT_FALSE(back.empty());
    EXPECT_EQ(first_difference(back, read_file(path)), "");
    // Its length is learnt by reading: the stream of the same bytes in a
    // regular file.
    ASSERT_EQ(run_dova({"c", "v", "regular.z"}, dir.path).status, 0);
    EXPECT_EQ(first_difference(read_file(dir / "v.z"), read_file(dir / "regular.z")), "");
}

// Runs the program with standard output into a pipe that is already full,
// so that its first flush blocks. The program flushes for the first time
// after it printed the memory report, which is after it measured its input;
// `while_held` runs once the program is seen waiting in that write. Then the
// pipe is drained and the program's own text returned.
struct HeldRun {
    int status = -1;
    std::string out;
    bool held = false;
};

HeldRun run_with_stdout_held(const TempDir& dir, const std::vector<std::string>& args,
                             const std::function<void()>& while_held) {
    HeldRun result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const char junk[4096] = {};
    size_t filled = 0;
    for (;;) {
        ssize_t n = write(fds[1], junk, sizeof junk);
        if (n <= 0) break;
        filled += size_t(n);
    }
    for (;;) {
        ssize_t n = write(fds[1], junk, 1);
        if (n <= 0) break;
        filled += size_t(n);
    }
    fcntl(fds[1], F_SETFL, 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.path.c_str()) != 0) _exit(127);
        dup2(fds[1], 1);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv{const_cast<char*>(dova_binary())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    // Wait until the child is inside write(1, ...).
    const std::string syscall_path = "/proc/" + std::to_string(pid) + "/syscall";
    const std::string want = std::to_string(SYS_write) + " 0x1 ";
    for (int i = 0; i < 20000 && !result.held; i++) {
        std::ifstream f(syscall_path);
        std::string line;
        std::getline(f, line);
        if (line.rfind(want, 0) == 0) result.held = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (result.held) while_held();
    std::string all;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = all.size() >= filled ? all.substr(filled) : "";
    return result;
}

// A regular file that grows after it was measured: the length measured at
// the start chose the window and is a promise, so whatever the window the
// run fails with the file's name, prints no "Done" and keeps no output.
TEST(compressor_io, file_that_grows_while_it_is_read) {
    for (size_t size : {size_t(3000), size_t(7000), size_t(10000), size_t(40000)}) {
        TempDir dir;
        const std::vector<uint8_t> first = text_like(size, 5);
        const std::vector<uint8_t> more = random_bytes(6000, 6);
        write_file(dir / "in", first);
        HeldRun r = run_with_stdout_held(dir, {"c", "in", "out"}, [&] {
            std::ofstream f(dir / "in", std::ios::binary | std::ios::app);
            f.write(reinterpret_cast<const char*>(more.data()), std::streamsize(more.size()));
        });
        if (!r.held) GTEST_SKIP() << "cannot see the program waiting in write()";
        EXPECT_EQ(r.status, FAILED) << size;
        EXPECT_TRUE(ends_with(r.out, "\nError: in grew while it was read\n")) << r.out;
        EXPECT_EQ(r.out.find("Done"), std::string::npos) << r.out;
        EXPECT_FALSE(file_exists(dir / "out")) << size;
    }
}

// A file that shrinks after it was measured ends the run the same way.
TEST(compressor_io, file_that_shrinks_while_it_is_read) {
    for (size_t size : {size_t(3000), size_t(40000)}) {
        TempDir dir;
        write_file(dir / "in", text_like(size, 7));
        HeldRun r = run_with_stdout_held(dir, {"c", "in", "out"}, [&] {
            ASSERT_EQ(truncate((dir / "in").c_str(), off_t(size / 2)), 0);
        });
        if (!r.held) GTEST_SKIP() << "cannot see the program waiting in write()";
        EXPECT_EQ(r.status, FAILED) << size;
        EXPECT_TRUE(ends_with(r.out, "\nError: in shrank while it was read\n")) << r.out;
        EXPECT_EQ(r.out.find("Done"), std::string::npos) << r.out;
        EXPECT_FALSE(file_exists(dir / "out")) << size;
    }
}

// A source that reports its end and would then return more: only what came
// before the end is compressed.
struct ShortSource {
    std::vector<uint8_t> data;
    size_t first_part;
    size_t at = 0;
    bool ended = false;
    int reads_after_end = 0;
};

ssize_t short_source_read(void* cookie, char* buf, size_t size) {
    ShortSource& s = *static_cast<ShortSource*>(cookie);
    if (s.ended) s.reads_after_end++;
    size_t stop = s.ended ? s.data.size() : s.first_part;
    if (s.at == stop) {
        s.ended = true;
        return 0;
    }
    size_t n = std::min(size, stop - s.at);
    std::memcpy(buf, s.data.data() + s.at, n);
    s.at += n;
    return ssize_t(n);
}

TEST(compressor_io, source_that_comes_up_short_is_not_read_again) {
    ShortSource src{random_bytes(30000, 7), 20000};
    cookie_io_functions_t io = {short_source_read, nullptr, nullptr, nullptr};
    FILE* fin = fopencookie(&src, "rb", io);
    ASSERT_NE(fin, nullptr);
    TempDir dir;
    FILE* fout = std::fopen((dir / "out").c_str(), "wb");
    ASSERT_NE(fout, nullptr);
    Captured c = encode_in_process(fin, fout, 16);
    std::fclose(fin);
    std::fclose(fout);
    EXPECT_EQ(c.status.error, dova::DriverError::none);
    EXPECT_EQ(src.reads_after_end, 0);
    std::vector<uint8_t> out = read_file(dir / "out");
    ASSERT_GE(out.size(), 8u);
    // Not measurable, so read ahead: the window of a 20000-byte file.
    EXPECT_EQ(uint32_t(out[0]) << 8 | out[1], 15u);
    ASSERT_EQ(run_dova({"d", "out", "back"}, dir.path).status, 0);
    std::vector<uint8_t> want(src.data.begin(), src.data.begin() + 20000);
    EXPECT_EQ(first_difference(read_file(dir / "back"), want), "");
}

}  // namespace
}  // namespace dova_test
