// End-to-end tests of the command line: the built program is run with
// argument vectors and its standard output is compared byte for byte.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace dova {
namespace {

using dova_test::crc_bitwise;
using dova_test::file_exists;
using dova_test::first_difference;
using dova_test::hex_upper;
using dova_test::read_file;
using dova_test::run_dova;
using dova_test::RunResult;
using dova_test::TempDir;
using dova_test::list_dir;
using dova_test::write_file;

const std::string BANNER = "DOVA 1.03 - Written by Pemsali\n";
const std::string USAGE =
    "Commands:\n"
    "\t[flags] c [input] [output] - Compress input file to output file (best parser)\n"
    "\td [input] [output] - Decompress input file to output file\n"
    "\tt [input] - Decompress input file in memory\n"
    "\th [input] - Calculate CRC32 for input file\n"
    "Flags:\n"
    "\t-window:bits = Maximum window size in bits, default 22 (4 MB), min 15, max 28 (32 KB to "
    "256 MB)\n";

// The text above stays the usage text's beginning; the lines after it name
// the commands and flags added since. No arguments at a terminal ask for it.
std::string usage() {
    RunResult r = run_dova({}, "", dova_test::TERMINAL);
    return r.out.substr(BANNER.size());
}

// The exit status of main's -1 as the shell sees it.
constexpr int FAILED = 255;

std::string window_line(int bits) { return "Window bits: " + std::to_string(bits) + "\n"; }


std::string show_args(const std::vector<std::string>& args) {
    std::string s = "dova";
    for (const std::string& a : args) s += " '" + a + "'";
    return s;
}

struct CliCase {
    std::vector<std::string> args;
    std::string want;  // standard output after the banner
    int status;
    bool terminal = true;  // standard input a terminal (else /dev/null)
};

TEST(cli_main, usage_text_begins_with_the_original_and_help_shows_it) {
    const std::string text = usage();
    EXPECT_EQ(text.substr(0, USAGE.size() - 1), USAGE.substr(0, USAGE.size() - 1));
    EXPECT_EQ(text.back(), '\n');
    for (const char* line : {"\tl [input] - ", "\t-threads:N = ", "\t-nocheck = ", "\t-q = ",
                             "\t-f = ", "\t-d = ", "\t-h = "})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // Before a command word the flags are the command-word interface's.
    for (const char* flag : {"-h", "--help", "-H", "---HELP"}) {
        RunResult r = run_dova({flag, "h", "x"});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.out, BANNER + text) << flag;
    }
    RunResult v = run_dova({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, BANNER);
    // -v and -V are one flag after lower-casing, and every peer uses -v for
    // "verbose": neither may print a version and skip the work.
    for (const char* flag : {"-v", "-V"}) {
        RunResult r = run_dova({flag, "c", "in", "out"});
        EXPECT_EQ(r.status, FAILED) << flag;
        EXPECT_EQ(r.out, BANNER + "Unrecognized flag v\n") << flag;
    }
}

// Everything here is decided before a driver runs, so no case may leave a
// new directory entry behind.
TEST(cli_main, argument_vectors_give_exact_output_and_status) {
    TempDir dir;
    write_file(dir / "in.txt", "some input\n");
    write_file(dir / "check.txt", "123456789");
    write_file(dir / "empty", "");
    write_file(dir / "exists", "keep me");
    std::filesystem::create_directory(dir / "dir");

    const std::string missing_in = "Error: missing file does not exist\n";
    const std::string exists_out = "Error: exists already exists\n";
    const std::string U = usage();
    const CliCase cases[] = {
        // With a person at the terminal: no arguments at all is a request
        // for the usage text. (Flags alone are the conventional interface.)
        {{}, U, 0},
        // Flag values: atoi, then the unsigned clamp into 15..28.
        {{"-window:20", "h", "check.txt"}, window_line(20) + "CBF43926\n", 0},
        {{"-window:12", "h", "check.txt"}, window_line(15) + "CBF43926\n", 0},
        {{"-window:40", "h", "check.txt"}, window_line(28) + "CBF43926\n", 0},
        {{"-window:-5", "h", "check.txt"}, window_line(28) + "CBF43926\n", 0},
        {{"-window:", "h", "check.txt"}, window_line(15) + "CBF43926\n", 0},
        {{"-window:x", "h", "check.txt"}, window_line(15) + "CBF43926\n", 0},
        {{"-window:99999999999", "h", "check.txt"}, window_line(28) + "CBF43926\n", 0},
        {{"-window:-99999999999", "h", "check.txt"}, window_line(28) + "CBF43926\n", 0},
        {{"-window:14", "h", "check.txt"}, window_line(15) + "CBF43926\n", 0},
        {{"-window:15", "h", "check.txt"}, window_line(15) + "CBF43926\n", 0},
        {{"-window:28", "h", "check.txt"}, window_line(28) + "CBF43926\n", 0},
        {{"-window:29", "h", "check.txt"}, window_line(28) + "CBF43926\n", 0},
        {{"-window: 17junk", "h", "check.txt"}, window_line(17) + "CBF43926\n", 0},
        // Any letter case, any number of dashes.
        {{"-WINDOW:18", "h", "check.txt"}, window_line(18) + "CBF43926\n", 0},
        {{"--window:18", "h", "check.txt"}, window_line(18) + "CBF43926\n", 0},
        {{"---window:18", "h", "check.txt"}, window_line(18) + "CBF43926\n", 0},
        {{"-WiNdOw:18", "h", "check.txt"}, window_line(18) + "CBF43926\n", 0},
        // -threads: takes the window's rule, clamped into 0..64.
        {{"-threads:1", "h", "check.txt"}, "Threads: 1\nCBF43926\n", 0},
        {{"--THREADS:2", "h", "check.txt"}, "Threads: 2\nCBF43926\n", 0},
        // The line shows the count used: two stages take two threads at most.
        {{"-threads:3", "h", "check.txt"}, "Threads: 2\nCBF43926\n", 0},
        {{"-threads:99", "h", "check.txt"}, "Threads: 2\nCBF43926\n", 0},
        {{"-threads:-1", "h", "check.txt"}, "Threads: 2\nCBF43926\n", 0},
        // Flags without a value match their whole word and print nothing.
        {{"-nocheck", "h", "check.txt"}, "CBF43926\n", 0},
        {{"--no-check", "h", "check.txt"}, "CBF43926\n", 0},
        {{"-NOCHECK", "h", "check.txt"}, "CBF43926\n", 0},
        {{"-nochecks", "h", "check.txt"}, "Unrecognized flag nochecks\n", FAILED},
        {{"-no_check", "h", "check.txt"}, "Unrecognized flag no\x7F" "check\n", FAILED},
        {{"-Q_", "h", "check.txt"}, "Unrecognized flag q\x7F\n", FAILED},
        {{"-f", "h", "check.txt"}, "CBF43926\n", 0},
        {{"--force", "h", "check.txt"}, "CBF43926\n", 0},
        {{"-d", "h", "check.txt"}, "Error: -d is only for filter mode\n", FAILED},
        {{"-d", "c", "in.txt", "out"}, "Error: -d is only for filter mode\n", FAILED},
        // Quiet: no banner, no flag lines; the checksum is the result.
        {{"-q", "h", "check.txt"}, "CBF43926\n", 0, true},
        {{"-q", "h", "missing"}, "Error: missing file does not exist\n", FAILED},
        // Other flags: named lower-cased and without their dashes.
        {{"-w", "h", "check.txt"}, "Unrecognized flag w\n", FAILED},
        {{"-", "h", "check.txt"}, "Unrecognized flag \n", FAILED},
        {{"--", "h", "check.txt"}, "Unrecognized flag \n", FAILED},
        {{"--FOO", "c", "in.txt", "out"}, "Unrecognized flag foo\n", FAILED},
        {{"-window", "h", "check.txt"}, "Unrecognized flag window\n", FAILED},
        {{"-window18", "h", "check.txt"}, "Unrecognized flag window18\n", FAILED},
        {{"-windows:18", "h", "check.txt"}, "Unrecognized flag windows:18\n", FAILED},
        {{"-Window_Bits:3", "h", "check.txt"}, "Unrecognized flag window\x7F" "bits:3\n", FAILED},
        // Repeated flags are all printed; a bad one stops the run there.
        {{"-window:20", "-window:16", "-WINDOW:-1", "h", "check.txt"},
         window_line(20) + window_line(16) + window_line(28) + "CBF43926\n", 0},
        {{"-window:20", "-w", "-window:16", "h", "check.txt"}, window_line(20) + "Unrecognized flag w\n", FAILED},
        {{"-window:20", "h", "check.txt"}, window_line(20) + "CBF43926\n", 0},
        // After the command word a flag is a file name.
        {{"c", "in.txt", "out", "-window:20"}, U, FAILED},
        {{"h", "-window:20"}, "Error: -window:20 file does not exist\n", FAILED},
        // Only the first letter of the command word counts, in either case.
        {{"Compress", "missing", "out"}, missing_in, FAILED},
        {{"DECOMPRESS", "missing", "out"}, missing_in, FAILED},
        {{"Test", "missing"}, missing_in, FAILED},
        {{"List", "missing"}, missing_in, FAILED},
        {{"hash", "check.txt"}, "CBF43926\n", 0},
        {{"H", "check.txt"}, "CBF43926\n", 0},
        // Wrong invocations print the usage text and fail. (A first operand
        // that is no command word belongs to the conventional interface.)
        {{"c"}, U, FAILED},
        {{"c", "in.txt"}, U, FAILED},
        {{"c", "in.txt", "out", "more"}, U, FAILED},
        {{"d", "in.txt"}, U, FAILED},
        {{"t"}, U, FAILED},
        {{"t", "in.txt", "out"}, U, FAILED},
        {{"h"}, U, FAILED},
        {{"h", "check.txt", "out"}, U, FAILED},
        {{"l"}, U, FAILED},
        {{"l", "in.txt", "out"}, U, FAILED},
        // The output is checked before the input.
        {{"c", "missing", "exists"}, exists_out, FAILED},
        {{"d", "missing", "exists"}, exists_out, FAILED},
        {{"c", "dir", "exists"}, exists_out, FAILED},
        {{"c", "in.txt", "dir"}, "Error: dir already exists\n", FAILED},
        // Missing inputs.
        {{"c", "missing", "out"}, missing_in, FAILED},
        {{"d", "missing", "out"}, missing_in, FAILED},
        {{"t", "missing"}, missing_in, FAILED},
        {{"h", "missing"}, missing_in, FAILED},
        {{"l", "missing"}, missing_in, FAILED},
        {{"-window:20", "c", "missing", "out"}, window_line(20) + missing_in, FAILED},
        // Names are printed as text, never used as a format.
        {{"h", "100%s%d"}, "Error: 100%s%d file does not exist\n", FAILED},
        {{"-%s", "h", "x"}, "Unrecognized flag %s\n", FAILED},
        // A directory as input, refused before any output exists.
        {{"c", "dir", "out"}, "Error: dir is a directory\n", FAILED},
        {{"d", "dir", "out"}, "Error: dir is a directory\n", FAILED},
        {{"t", "dir"}, "Error: dir is a directory\n", FAILED},
        {{"h", "dir"}, "Error: dir is a directory\n", FAILED},
        {{"l", "dir"}, "Error: dir is a directory\n", FAILED},
        // An output that cannot be created says why.
        {{"c", "in.txt", "nodir/out"},
         "Error: cannot create nodir/out: No such file or directory\n", FAILED},
        {{"d", "in.txt", "nodir/out"},
         "Error: cannot create nodir/out: No such file or directory\n", FAILED},
        // A file that is not a stream at all.
        {{"t", "in.txt"},
         "Assert failed hist_bits <= 28\nError: in.txt is not a DOVA stream\n",
         FAILED},
        {{"l", "check.txt"}, "Assert failed hist_bits <= 28\nError: check.txt is not a DOVA stream\n",
         FAILED},
        {{"t", "empty"},
         "Assert failed fread(header, 1, 4, fin) == 4\nError: empty is not a DOVA stream\n",
         FAILED},
        // Checksums: upper-case hexadecimal without leading zeros.
        {{"h", "empty"}, "0\n", 0},
        {{"h", "check.txt"}, "CBF43926\n", 0},
    };
    const std::set<std::string> before = list_dir(dir.path);
    for (const CliCase& c : cases) {
        RunResult r = run_dova(c.args, dir.path, c.terminal ? dova_test::TERMINAL : "");
        const bool quiet = !c.args.empty() && c.args[0] == "-q";
        EXPECT_EQ(r.out, (quiet ? "" : BANNER) + c.want) << show_args(c.args);
        EXPECT_EQ(r.status, c.status) << show_args(c.args);
        EXPECT_EQ(list_dir(dir.path), before) << show_args(c.args);
        EXPECT_FALSE(file_exists(dir / "nodir")) << show_args(c.args);
    }
    EXPECT_EQ(dova_test::read_file(dir / "exists").size(), 7u);
}

TEST(cli_main, checksum_of_a_file_larger_than_one_read) {
    TempDir dir;
    // Several megabytes, not a multiple of any power of two: the CRC runs
    // over many reads and a short last one.
    std::vector<uint8_t> data = dova_test::random_bytes((5u << 20) + 12345, 11);
    write_file(dir / "big", data);
    RunResult r = run_dova({"h", "big"}, dir.path);
    EXPECT_EQ(r.out, BANNER + hex_upper(crc_bitwise(data)) + "\n");
    EXPECT_EQ(r.status, 0);
}

TEST(cli_main, checksum_reports_a_read_error) {
    // /proc/self/mem opens as a regular file, but reading it at offset 0
    // fails with EIO: the file cannot be read to its end.
    const char* path = "/proc/self/mem";
    if (!file_exists(path)) GTEST_SKIP() << path << " is not available here";
    RunResult r = run_dova({"h", path});
    EXPECT_EQ(r.out, BANNER + "Error: cannot read " + path + ": " + std::strerror(EIO) + "\n");
    EXPECT_EQ(r.status, FAILED);
}

// ---------------------------------------------------------------------------
// An existing output is never touched, whatever kind of entry it is.

enum class Entry { regular, unreadable, dangling_link, link_loop, link_to_file, socket, directory };

const char* entry_name(Entry e) {
    switch (e) {
        case Entry::regular: return "regular file";
        case Entry::unreadable: return "file with mode 000";
        case Entry::dangling_link: return "dangling symlink";
        case Entry::link_loop: return "symlink to itself";
        case Entry::link_to_file: return "symlink to a file";
        case Entry::socket: return "socket";
        case Entry::directory: return "directory";
    }
    return "?";
}

bool make_socket_file(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        close(fd);
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);  // the socket file stays behind
    return ok;
}

// Creates `path` as the given kind of entry with an old modification time.
void make_entry(Entry e, const TempDir& dir, const std::string& path) {
    switch (e) {
        case Entry::regular:
            write_file(path, "precious contents");
            break;
        case Entry::unreadable:
            write_file(path, "precious contents");
            ASSERT_EQ(chmod(path.c_str(), 0), 0);
            break;
        case Entry::dangling_link:
            ASSERT_EQ(symlink((dir / "target").c_str(), path.c_str()), 0);
            break;
        case Entry::link_loop:
            ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);
            break;
        case Entry::link_to_file:
            write_file(dir / "target", "precious contents");
            ASSERT_EQ(symlink((dir / "target").c_str(), path.c_str()), 0);
            break;
        case Entry::socket:
            ASSERT_TRUE(make_socket_file(path)) << std::strerror(errno);
            break;
        case Entry::directory:
            ASSERT_TRUE(std::filesystem::create_directory(path));
            break;
    }
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
}

struct EntryState {
    struct stat st;
    std::vector<uint8_t> contents;  // of the entry or of what a link names
    std::string link;
};

EntryState snapshot(const std::string& path, const std::string& target) {
    EntryState s{};
    lstat(path.c_str(), &s.st);
    if (S_ISREG(s.st.st_mode)) s.contents = read_file(path);
    if (S_ISLNK(s.st.st_mode)) {
        char buf[4096];
        ssize_t n = readlink(path.c_str(), buf, sizeof buf);
        if (n > 0) s.link.assign(buf, size_t(n));
        if (file_exists(target)) s.contents = read_file(target);
    }
    return s;
}

TEST(cli_main, existing_output_is_refused_and_left_untouched) {
    const Entry entries[] = {Entry::regular,      Entry::unreadable, Entry::dangling_link,
                             Entry::link_loop,    Entry::link_to_file, Entry::socket,
                             Entry::directory};
    for (const char* command : {"c", "d"}) {
        for (const char* input : {"in", "missing"}) {
            for (Entry e : entries) {
                std::string label = std::string(command) + " " + input + " onto a " + entry_name(e);
                TempDir dir;
                write_file(dir / "in", dova_test::text_like(5000, 3));
                const std::string out = dir / "out";
                make_entry(e, dir, out);
                if (HasFatalFailure()) return;
                const EntryState before = snapshot(out, dir / "target");
                const std::set<std::string> names = list_dir(dir.path);

                RunResult r = run_dova({command, input, "out"}, dir.path);
                EXPECT_EQ(r.out, BANNER + "Error: out already exists\n") << label;
                EXPECT_EQ(r.status, FAILED) << label;

                const EntryState after = snapshot(out, dir / "target");
                EXPECT_EQ(after.st.st_mode, before.st.st_mode) << label;
                EXPECT_EQ(after.st.st_ino, before.st.st_ino) << label;
                EXPECT_EQ(after.st.st_size, before.st.st_size) << label;
                EXPECT_EQ(after.st.st_mtim.tv_sec, before.st.st_mtim.tv_sec) << label;
                EXPECT_EQ(after.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec) << label;
                EXPECT_EQ(after.st.st_ctim.tv_sec, before.st.st_ctim.tv_sec) << label;
                EXPECT_EQ(after.st.st_ctim.tv_nsec, before.st.st_ctim.tv_nsec) << label;
                EXPECT_EQ(after.contents, before.contents) << label;
                EXPECT_EQ(after.link, before.link) << label;
                // A link's target is not created, and nothing else appears.
                EXPECT_EQ(list_dir(dir.path), names) << label;
                EXPECT_EQ(list_dir(dir.path).count("target"), e == Entry::link_to_file ? 1u : 0u)
                    << label;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Commands that reach a driver: what the front end prints before the
// driver runs, that the flag reaches the compressor, and round trips.

// The compressed stream of an empty input: window 2^12, frames of 2^14
// bytes, then the zero terminator.
const std::vector<uint8_t> EMPTY_STREAM = {0, 12, 0, 14, 0, 0, 0, 0};

TEST(cli_main, decompress_after_a_window_flag_and_test_command) {
    TempDir dir;
    write_file(dir / "empty.dova", EMPTY_STREAM);
    const std::string driver_text =
        "Model: 2 KB\nDictionary: 4 KB\nFrame: 16 KB\n"
        "Working... 4 -> 0\rWorking... 4 -> 0\r\nDone (output CRC32 0, T sec)\n";

    // The flag is printed and has no effect on decompression.
    RunResult d = run_dova({"-window:20", "d", "empty.dova", "out"}, dir.path);
    EXPECT_EQ(dova_test::mask_seconds(d.out), BANNER + window_line(20) + driver_text);
    EXPECT_EQ(d.status, 0);
    ASSERT_TRUE(file_exists(dir / "out"));
    EXPECT_TRUE(read_file(dir / "out").empty());

    // t prints what d prints and writes nothing.
    const std::set<std::string> names = list_dir(dir.path);
    RunResult t = run_dova({"Test", "empty.dova"}, dir.path);
    EXPECT_EQ(dova_test::mask_seconds(t.out), BANNER + driver_text);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(list_dir(dir.path), names);
}

// Compresses `in` into `out` with the given flags and command word; checks
// the banner and window lines and that the output exists; returns the run.
RunResult compress_with(const TempDir& dir, const std::vector<std::string>& flags,
                        const std::vector<int>& printed_bits, const std::string& command) {
    std::vector<std::string> args = flags;
    args.insert(args.end(), {command, "in", "out"});
    RunResult r = run_dova(args, dir.path);
    std::string prefix = BANNER;
    for (int bits : printed_bits) prefix += window_line(bits);
    EXPECT_EQ(r.out.substr(0, std::min(r.out.size(), prefix.size())), prefix) << show_args(args);
    EXPECT_TRUE(file_exists(dir / "out")) << show_args(args);
    return r;
}

struct FlagCase {
    std::vector<std::string> flags;
    std::vector<int> printed;
    uint32_t hist_bits;  // in the header, for an input of at least 2^19 bytes
};

TEST(cli_main, window_flag_limits_the_compressed_window) {
    // 600000 bytes lie between 2^19 and 2^20, so every limit up to 20 is
    // used in full and a larger one is cut to 20.
    const std::vector<uint8_t> input = dova_test::text_like(600000, 5);
    const FlagCase cases[] = {
        {{"-window:20"}, {20}, 20},
        {{"-window:20", "-window:16"}, {20, 16}, 16},
        {{"-window:12"}, {15}, 15},
        {{"--WINDOW:-5"}, {28}, 20},
    };
    for (const FlagCase& c : cases) {
        TempDir dir;
        write_file(dir / "in", input);
        RunResult r = compress_with(dir, c.flags, c.printed, "c");
        EXPECT_EQ(r.status, 0);
        std::vector<uint8_t> out = read_file(dir / "out");
        ASSERT_GE(out.size(), 8u);
        EXPECT_EQ(uint32_t(out[0]) << 8 | out[1], c.hist_bits) << show_args(c.flags);
        std::string report = "Model: 2 KB\nParser: 65 KB\nDictionary: " +
                             std::to_string((1u << c.hist_bits) / 1024) + " KB\n";
        std::string prefix = BANNER;
        for (int bits : c.printed) prefix += window_line(bits);
        EXPECT_EQ(r.out.substr(0, prefix.size() + report.size()), prefix + report)
            << show_args(c.flags);
        EXPECT_NE(r.out.find("\nDone (input CRC32 " + hex_upper(crc_bitwise(input)) + ", "),
                  std::string::npos)
            << show_args(c.flags);

        RunResult back = run_dova({"d", "out", "back"}, dir.path);
        EXPECT_EQ(back.status, 0);
        EXPECT_EQ(first_difference(read_file(dir / "back"), input), "") << show_args(c.flags);
    }
}

TEST(cli_main, command_word_compress_compresses) {
    TempDir dir;
    const std::vector<uint8_t> input = dova_test::text_like(20000, 9);
    write_file(dir / "in", input);
    RunResult r = compress_with(dir, {}, {}, "Compress");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, BANNER.size() + 12), BANNER + "Model: 2 KB\n");

    RunResult d = run_dova({"Decompress", "out", "back"}, dir.path);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(first_difference(read_file(dir / "back"), input), "");
    const std::set<std::string> names = list_dir(dir.path);
    RunResult t = run_dova({"TEST", "out"}, dir.path);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(dova_test::mask_seconds(t.out), dova_test::mask_seconds(d.out));
    EXPECT_EQ(list_dir(dir.path), names);
}

}  // namespace
}  // namespace dova
