#pragma once
// Shared helpers for the tests: running the real program, temporary
// directories, seeded random data and checks that must end the process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace dova_test {

// Exit status as the shell sees it: 0..255, or 128 + signal when killed.
struct RunResult {
    int status = -1;
    std::string out;  // everything the program wrote to standard output
    bool signaled = false;
};

// As stdin_path: standard input is a pseudo-terminal.
inline const std::string TERMINAL = "<terminal>";

// Runs the built program with the given arguments (not including argv[0]),
// in directory `cwd` when not empty, with standard input from `stdin_path`
// (or /dev/null). Standard error is discarded unless `keep_stderr`.
RunResult run_dova(const std::vector<std::string>& args, const std::string& cwd = "",
                   const std::string& stdin_path = "", bool keep_stderr = false);

// Runs `script` with /bin/sh -c; the program's path is in $DOVA.
RunResult run_shell(const std::string& script, const std::string& cwd = "");

const char* dova_binary();

// True in the AddressSanitizer build, where the program is slower and
// valgrind cannot run it.
constexpr bool built_with_sanitizers() {
#if defined(DOVA_SANITIZED) || defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// True in any sanitizer build, ThreadSanitizer's included: everything runs
// several times slower, and the allocators end the process on a failed
// allocation instead of returning null.
constexpr bool built_with_any_sanitizer() {
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#else
    return built_with_sanitizers();
#endif
#else
    return built_with_sanitizers();
#endif
}

struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& data);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);
// The names in a directory (not . and ..).
std::set<std::string> list_dir(const std::string& dir);
bool ends_with(const std::string& s, const std::string& tail);

// Deterministic generators (xorshift-based), so a failure reproduces.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t Next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
};

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed);
// Word-like text with a small vocabulary: compressible like prose.
std::vector<uint8_t> text_like(size_t n, uint64_t seed);

// Bitwise CRC-32, independent of the program's table method.
uint32_t crc_bitwise(const std::vector<uint8_t>& data);

std::string hex_upper(uint32_t v);

// Where two byte strings first differ, or "" when they are equal.
std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want);

// Replaces the "%.2f sec" figure of summary lines with "T", so console text
// can be compared exactly.
std::string mask_seconds(const std::string& out);

// Builds the process-wide tables once (the program does this in main()).
void init_tables();

// Runs `fn`; a failed check (FatalStop) prints its console line to
// standard output and ends the process with status 255, as the program
// reports it. For death tests and forked children.
void exit_on_fatal_stop(const std::function<void()>& fn);

// Runs `fn` in this process with file descriptor 1 sent to a temporary
// file and returns what reached that file by the time `fn` returned. The
// C stream is flushed before the redirection but not after `fn`, so text
// that `fn` printf()s without flushing is missing from the result (it is
// flushed into the temporary file, not the console, before fd 1 comes back).
std::string capture_stdout(const std::function<void()>& fn);

}  // namespace dova_test

// The statement must end the process through a failed consistency check
// with status 255 and print `text` (standard output is redirected to the
// death test's standard error so its text can be matched).
#define EXPECT_CHECK_FAIL(statement, text)                                       \
    EXPECT_EXIT(                                                                 \
        {                                                                        \
            std::fflush(stdout);                                                 \
            dup2(2, 1);                                                          \
            ::dova_test::exit_on_fatal_stop([&] { statement; });                 \
        },                                                                       \
        ::testing::ExitedWithCode(255), ::testing::HasSubstr(text))
