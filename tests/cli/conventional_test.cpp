// End-to-end tests of the conventional interface, `dova [OPTION...]
// [FILE...]`: which command lines reach it, derived names and suffix
// rules, several FILEs, -c and -o, -t and -l, values, statuses 0/1/2, the
// split between data on standard output and messages on standard error,
// progress on a terminal, tar and signals.

#include "cli/conventional.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/program_run.h"
#include "cli/stream_fixture.h"
#include "dova.h"
#include "test_util.h"

namespace dova {
namespace {

using dova_test::as_text;
using dova_test::BANNER_LINE;
using dova_test::file_exists;
using dova_test::launch;
using dova_test::Launch;
using dova_test::list_dir;
using dova_test::Ran;
using dova_test::read_file;
using dova_test::Std;
using dova_test::TempDir;
using dova_test::write_file;

const std::string TRY_HELP = "Try 'dova --help' for more information.\n";

std::string show(const std::vector<std::string>& args) {
    return dova_test::show(args);
}

// A directory with two small text files and their streams as the
// command-word interface writes them.
struct Files {
    TempDir dir;
    std::vector<uint8_t> a = dova_test::text_like(30000, 81);
    std::vector<uint8_t> b = dova_test::text_like(12000, 82);
    std::vector<uint8_t> a_stream;
    std::vector<uint8_t> b_stream;
    Files() {
        write_file(dir / "a", a);
        write_file(dir / "b", b);
        EXPECT_EQ(launch({"-q", "c", "a", "ref-a"}, dir.path).status, 0);
        EXPECT_EQ(launch({"-q", "c", "b", "ref-b"}, dir.path).status, 0);
        a_stream = read_file(dir / "ref-a");
        b_stream = read_file(dir / "ref-b");
        std::filesystem::remove(dir / "ref-a");
        std::filesystem::remove(dir / "ref-b");
    }
    Ran Run(const std::vector<std::string>& args) const { return launch(args, dir.path); }
};

// Memory callbacks for probing the library directly.
struct Source {
    const std::vector<uint8_t>* bytes;
    size_t at;
};

long long read_source(void* ctx, void* buf, size_t n) {
    Source& s = *static_cast<Source*>(ctx);
    const size_t k = std::min(n, s.bytes->size() - s.at);
    std::memcpy(buf, s.bytes->data() + s.at, k);
    s.at += k;
    return static_cast<long long>(k);
}

// Whether this library decodes streams joined after a verified one, and
// whether it refuses a stream whose memory passes a limit: the program's
// tests of these wait for the library (they are skipped, saying so).
bool library_decodes_joined(const std::vector<uint8_t>& joined, size_t plain_len) {
    Source src{&joined, 0};
    dova_params p{};
    p.struct_size = sizeof p;
    p.flags = DOVA_FLAG_JOINED;
    dova_result r{};
    r.struct_size = sizeof r;
    return dova_decompress(&p, read_source, &src, nullptr, nullptr, &r) == DOVA_OK &&
           r.bytes_out == plain_len;
}

bool library_limits_memory(const std::vector<uint8_t>& stream, uint64_t limit) {
    Source src{&stream, 0};
    dova_params p{};
    p.struct_size = sizeof p;
    p.memory_limit = limit;
    dova_result r{};
    r.struct_size = sizeof r;
    return dova_decompress(&p, read_source, &src, nullptr, nullptr, &r) == DOVA_E_MEMLIMIT;
}

TEST(cli_conventional, command_words_are_the_words_and_their_prefixes) {
    for (const char* word : {"c", "C", "d", "D", "t", "h", "l", "L", "co", "Compress", "COMP", "de",
                             "Decompress", "te", "test", "ha", "hash", "li", "List"})
        EXPECT_TRUE(is_command_word(word)) << word;
    for (const char* word : {"", "x", "e", "cat", "cc", "compresss", "dd", "tests", "hashes", "lit",
                             "c1", "-c", "./c", "c.txt", "l0", "d-"})
        EXPECT_FALSE(is_command_word(word)) << word;
}

// Which interface a command line reaches: the command-word one prints its
// banner on standard output, the conventional one never does.
TEST(cli_conventional, the_first_operand_chooses_the_interface) {
    Files f;
    write_file(f.dir / "c", "a file named c\n");
    struct Case {
        std::vector<std::string> args;
        bool command_word;
        int status;
        std::string creates;  // "" or a name that must exist afterwards
    };
    const Case cases[] = {
        {{"c", "a", "out1"}, true, 0, "out1"},
        {{"Compress", "a", "out2"}, true, 0, "out2"},
        {{"-window:20", "comp", "a", "out3"}, true, 0, "out3"},
        {{"hash", "a"}, true, 0, ""},
        // The flag loop before a command word stays as it was.
        {{"-v", "c", "a", "out4"}, true, 255, ""},
        {{"-d", "c", "a", "out5"}, true, 255, ""},
        // The value of -T, -o, -M is no operand, so "t" is the first one.
        {{"-T", "2", "t", "x"}, true, 255, ""},
        // No command word: the conventional interface.
        {{"cat", "a"}, false, 1, "a.dova"},
        {{"./c"}, false, 0, "c.dova"},
        {{"-o", "c", "b"}, false, 1, ""},  // c exists: "File exists"
        {{"-o", "hash", "b"}, false, 0, "hash"},
        {{"-T", "2", "b"}, false, 0, "b.dova"},
        {{"x"}, false, 1, ""},
    };
    for (const Case& c : cases) {
        Ran r = f.Run(c.args);
        EXPECT_EQ(r.status, c.status) << show(c.args) << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.rfind(BANNER_LINE, 0) == 0, c.command_word) << show(c.args);
        if (!c.command_word) {
            EXPECT_EQ(r.out, "") << show(c.args);
        }
        if (!c.creates.empty()) {
            EXPECT_TRUE(file_exists(f.dir / c.creates)) << show(c.args);
        }
    }
    EXPECT_EQ(f.Run({"-v", "c", "a", "out4"}).out, BANNER_LINE + "Unrecognized flag v\n");
    EXPECT_EQ(f.Run({"x"}).err, "dova: x: No such file or directory\n");
    // "cat" is a file name now: the other names are still compressed.
    EXPECT_EQ(f.Run({"cat", "b"}).err,
              "dova: cat: No such file or directory\ndova: b.dova: File exists\n");
    EXPECT_EQ(read_file(f.dir / "b.dova"), f.b_stream);
    EXPECT_EQ(read_file(f.dir / "hash"), f.b_stream);
}

TEST(cli_conventional, files_become_file_dova_and_back) {
    Files f;
    ASSERT_EQ(chmod((f.dir / "a").c_str(), 0640), 0);
    Ran c = f.Run({"a", "b"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(read_file(f.dir / "a.dova"), f.a_stream);
    EXPECT_EQ(read_file(f.dir / "b.dova"), f.b_stream);
    EXPECT_TRUE(file_exists(f.dir / "a"));  // kept
    struct stat st;
    ASSERT_EQ(stat((f.dir / "a.dova").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // An existing output is refused, each FILE on its own.
    Ran again = f.Run({"a", "b"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "dova: a.dova: File exists\ndova: b.dova: File exists\n");

    std::filesystem::rename(f.dir / "a", f.dir / "a.orig");
    std::filesystem::rename(f.dir / "b.dova", f.dir / "b.tdova");
    for (const char* flag : {"-d", "--decompress", "--uncompress"}) {
        Ran d = f.Run({flag, "a.dova", "b.tdova"});
        EXPECT_EQ(d.status, 0) << flag << d.err;
        EXPECT_EQ(d.err, "") << flag;
        EXPECT_EQ(read_file(f.dir / "a"), f.a);
        EXPECT_EQ(read_file(f.dir / "b.tar"), f.b);
        std::filesystem::remove(f.dir / "a");
        std::filesystem::remove(f.dir / "b.tar");
    }
    // -f replaces a regular file.
    write_file(f.dir / "a", "old");
    EXPECT_EQ(f.Run({"-d", "a.dova"}).status, 1);
    EXPECT_EQ(as_text(read_file(f.dir / "a")), "old");
    EXPECT_EQ(f.Run({"-df", "a.dova"}).status, 0);
    EXPECT_EQ(read_file(f.dir / "a"), f.a);
}

TEST(cli_conventional, suffix_rules_skip_with_a_warning_unless_forced) {
    struct Case {
        std::vector<std::string> args;
        const char* file;
        int status;
        std::string err;
        const char* output;  // what must exist afterwards, or nullptr
    };
    const Case cases[] = {
        {{}, "x.dova", 2, "dova: x.dova: File already has the '.dova' suffix, skipping\n", nullptr},
        {{},
         "x.tdova",
         2,
         "dova: x.tdova: File already has the '.tdova' suffix, skipping\n",
         nullptr},
        {{"-f"}, "x.dova", 0, "", "x.dova.dova"},
        {{"-q"}, "x.dova", 2, "", nullptr},  // -q hides the warning, not the status
        // The suffix is more than the whole name.
        {{}, ".dova", 0, "", ".dova.dova"},
        {{"-d"},
         "notes.txt",
         2,
         "dova: notes.txt: Filename has an unknown suffix, skipping\n",
         nullptr},
        {{"-d"}, ".dova", 2, "dova: .dova: Filename has an unknown suffix, skipping\n", nullptr},
        {{"-d", "-f"}, "notes.txt", 0, "", "notes.txt.out"},
        // No derived name, no suffix rule.
        {{"-t"}, "x.dova", 0, "", nullptr},
        {{"-l"}, "notes.txt", 0, "", nullptr},
    };
    for (const Case& c : cases) {
        Files f;
        write_file(f.dir / c.file, f.a_stream);
        std::vector<std::string> args = c.args;
        args.push_back(c.file);
        Ran r = f.Run(args);
        EXPECT_EQ(r.status, c.status) << show(args) << r.err;
        EXPECT_EQ(r.err, c.err) << show(args);
        std::set<std::string> want = {"a", "b", c.file};
        if (c.output != nullptr) want.insert(c.output);
        EXPECT_EQ(list_dir(f.dir.path), want) << show(args);
    }
    // -c takes any name.
    Files f;
    write_file(f.dir / "x.dova", f.b);
    Ran r = f.Run({"-c", "x.dova"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, as_text(f.b_stream));
}

TEST(cli_conventional, stdout_and_one_output_for_several_files) {
    Files f;
    const std::string both = as_text(f.a_stream) + as_text(f.b_stream);
    Ran c = f.Run({"-c", "a", "b"});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, both);
    EXPECT_EQ(c.err, "");
    // A failed FILE does not stop the others; the status says so.
    Ran gap = f.Run({"--stdout", "a", "missing", "b"});
    EXPECT_EQ(gap.status, 1);
    EXPECT_EQ(gap.out, both);
    EXPECT_EQ(gap.err, "dova: missing: No such file or directory\n");

    Ran o = f.Run({"-o", "all.dova", "a", "b"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(as_text(read_file(f.dir / "all.dova")), both);
    // One failure keeps nothing of the joint output, and no temporary file.
    Ran bad = f.Run({"--output=none.dova", "a", "missing", "b"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "dova: missing: No such file or directory\n");
    EXPECT_EQ(list_dir(f.dir.path), (std::set<std::string>{"a", "b", "all.dova"}));
    Ran exists = f.Run({"-o", "all.dova", "a"});
    EXPECT_EQ(exists.status, 1);
    EXPECT_EQ(exists.err, "dova: all.dova: File exists\n");
    EXPECT_EQ(f.Run({"-f", "-o", "all.dova", "b"}).status, 0);
    EXPECT_EQ(read_file(f.dir / "all.dova"), f.b_stream);
    // Never over one of its own inputs, even with -f.
    Ran self = f.Run({"-f", "-o", "a", "b", "a"});
    EXPECT_EQ(self.status, 1);
    EXPECT_EQ(self.err, "dova: a: is the output a itself\n");
    EXPECT_EQ(read_file(f.dir / "a"), f.a);

    // Decompression to standard output, and -o with -d.
    write_file(f.dir / "a.dova", f.a_stream);
    Ran dc = f.Run({"-dc", "a.dova"});
    EXPECT_EQ(dc.status, 0);
    EXPECT_EQ(dc.out, as_text(f.a));
    EXPECT_EQ(f.Run({"-d", "-o", "a.back", "a.dova"}).status, 0);
    EXPECT_EQ(read_file(f.dir / "a.back"), f.a);
    // Standard input to standard output, with and without "-": the
    // stream the command-word interface writes from a pipe.
    Launch how;
    how.cwd = f.dir.path;
    how.in = Std::pipe;
    how.in_bytes = as_text(f.a);
    how.args = {"-q", "c", "-", "-"};
    const std::string from_pipe = launch(how).out;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-"}, {"-c", "-"}}) {
        how.args = args;
        Ran r = launch(how);
        EXPECT_EQ(r.status, 0) << show(args);
        EXPECT_EQ(r.out, from_pipe) << show(args);
        EXPECT_EQ(r.err, "") << show(args);
    }
    // Two outputs for one run are refused before any work.
    Ran two = f.Run({"-c", "-o", "x", "a"});
    EXPECT_EQ(two.status, 1);
    EXPECT_FALSE(file_exists(f.dir / "x"));
}

TEST(cli_conventional, remove_input_only_after_a_complete_and_checked_output) {
    Files f;
    EXPECT_EQ(f.Run({"--rm", "a"}).status, 0);
    EXPECT_FALSE(file_exists(f.dir / "a"));
    EXPECT_EQ(f.Run({"-d", "--rm", "a.dova"}).status, 0);
    EXPECT_FALSE(file_exists(f.dir / "a.dova"));
    EXPECT_EQ(read_file(f.dir / "a"), f.a);
    // -k after --rm keeps it; a failed output keeps it.
    EXPECT_EQ(f.Run({"--rm", "-k", "a"}).status, 0);
    EXPECT_TRUE(file_exists(f.dir / "a"));
    EXPECT_EQ(f.Run({"--rm", "a"}).status, 1);  // a.dova exists
    EXPECT_TRUE(file_exists(f.dir / "a"));
    // A plain stream has nothing to check the output against: kept.
    EXPECT_EQ(f.Run({"-nocheck", "-o", "plain.dova", "b"}).status, 0);
    Ran plain = f.Run({"-d", "--rm", "plain.dova"});
    EXPECT_EQ(plain.status, 2);
    EXPECT_EQ(plain.err, "dova: plain.dova: not removed: the stream has no stored checksum\n");
    EXPECT_TRUE(file_exists(f.dir / "plain.dova"));
    EXPECT_EQ(read_file(f.dir / "plain"), f.b);
    // Bytes after a verified stream that do not start another (here a
    // stream whose header is damaged) exist only in the input: kept.
    std::vector<uint8_t> tail = f.b_stream;
    tail[0] ^= 0x40;
    write_file(f.dir / "tail.dova", dova_test::concat(f.a_stream, tail));
    Ran ignored = f.Run({"-d", "--rm", "tail.dova"});
    EXPECT_EQ(ignored.status, 2);
    EXPECT_EQ(ignored.err, "dova: tail.dova: " + std::to_string(tail.size()) +
                               " bytes after the end of the stream were ignored\n"
                               "dova: tail.dova: not removed: it holds bytes that were not "
                               "decoded\n");
    EXPECT_EQ(read_file(f.dir / "tail.dova"), dova_test::concat(f.a_stream, tail));
    EXPECT_EQ(read_file(f.dir / "tail"), f.a);
    // With -o the inputs go once the joint output has its name.
    EXPECT_EQ(f.Run({"--rm", "-o", "joint", "a", "b"}).status, 0);
    EXPECT_FALSE(file_exists(f.dir / "a"));
    EXPECT_FALSE(file_exists(f.dir / "b"));
    EXPECT_EQ(read_file(f.dir / "joint"), dova_test::concat(f.a_stream, f.b_stream));
}

TEST(cli_conventional, test_and_list) {
    Files f;
    write_file(f.dir / "a.dova", f.a_stream);
    write_file(f.dir / "b.dova", f.b_stream);
    ASSERT_EQ(f.Run({"-nocheck", "-o", "p.dova", "b"}).status, 0);
    Ran t = f.Run({"-t", "a.dova", "b.dova"});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out + t.err, "");
    Ran tv = f.Run({"-tv", "a.dova"});
    EXPECT_EQ(tv.status, 0);
    EXPECT_TRUE(std::regex_match(tv.err, std::regex("a\\.dova: [0-9.]+ KiB -> 29\\.3 KiB "
                                                    "\\([0-9.]+%\\), [0-9.]+ [KMG]?i?B/s, "
                                                    "[0-9]+\\.[0-9] s\n")))
        << tv.err;
    Ran bad = f.Run({"--test", "a", "a.dova"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "dova: a: File format not recognized\n");

    const std::string header =
        "Strms  Frames   Compressed Uncompressed   Ratio Check         Window  Filename\n";
    Ran l = f.Run({"-l", "a.dova", "p.dova"});
    EXPECT_EQ(l.status, 0) << l.err;
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> v;
        size_t at = 0;
        for (size_t nl; (nl = l.out.find('\n', at)) != std::string::npos; at = nl + 1)
            v.push_back(l.out.substr(at, nl - at + 1));
        return v;
    }();
    ASSERT_EQ(lines.size(), 4u) << l.out;
    EXPECT_EQ(lines[0], header);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(" +1 +[0-9]+ +[0-9.]+ KiB +29\\.3 KiB "
                                                      "+[0-9.]+% CRC32 +32 KiB  a\\.dova\n")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(" +1 +[0-9]+ +[0-9.]+ KiB +unknown +--- "
                                                      "none +16 KiB  p\\.dova\n")))
        << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(" +2 +[0-9]+ +[0-9.]+ KiB +unknown +--- "
                                                      "CRC32,none +32 KiB  2 files\n")))
        << lines[3];
    Ran lv = f.Run({"-lv", "a.dova"});
    EXPECT_NE(lv.out.find("Frame       Memory    CRC32  Filename\n"), std::string::npos) << lv.out;
    EXPECT_NE(lv.out.find(" " + dova_test::hex_upper(dova_test::crc_bitwise(f.a)) + "  a.dova\n"),
              std::string::npos)
        << lv.out;
    Ran lbad = f.Run({"-l", "missing", "b.dova"});
    EXPECT_EQ(lbad.status, 1);
    EXPECT_EQ(lbad.err, "dova: missing: No such file or directory\n");
    EXPECT_EQ(std::count(lbad.out.begin(), lbad.out.end(), '\n'), 2);  // header, one row
}

TEST(cli_conventional, option_values_are_checked) {
    Files f;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string window = " (accepted: 15 to 28)\n";
    const std::string threads = " (accepted: 0 to 64)\n";
    const std::string size = " (accepted: digits with an optional k, m or g)\n";
    const std::string levels =
        ": there are no compression levels; -window:N chooses the window (15 to 28 bits, "
        "default 22)\n";
    const Case cases[] = {
        {{"-window:2O", "a"}, "dova: -window: invalid value '2O'" + window},
        {{"-window:", "a"}, "dova: -window: invalid value ''" + window},
        {{"-WINDOW:29", "a"}, "dova: -window: invalid value '29'" + window},
        {{"-window:14", "a"}, "dova: -window: invalid value '14'" + window},
        {{"a", "--window:-5"}, "dova: -window: invalid value '-5'" + window},
        {{"-threads:abc", "a"}, "dova: -threads: invalid value 'abc'" + threads},
        {{"-T", "x", "a"}, "dova: -T: invalid value 'x'" + threads},
        {{"-T", "-1", "a"}, "dova: -T: invalid value '-1'" + threads},
        {{"-T65", "a"}, "dova: -T: invalid value '65'" + threads},
        {{"--threads=65", "a"}, "dova: --threads: invalid value '65'" + threads},
        {{"--memlimit=lots", "a"}, "dova: --memlimit: invalid value 'lots'" + size},
        {{"-M", "12q", "a"}, "dova: -M: invalid value '12q'" + size},
        {{"-memlimit:", "a"}, "dova: -memlimit: invalid value ''" + size},
        {{"-9", "a"}, "dova: -9" + levels},
        {{"-c0", "a"}, "dova: -0" + levels},
        {{"--best", "a"}, "dova: --best" + levels},
        {{"--fast", "a"}, "dova: --fast" + levels},
        {{"-Z", "a"}, "dova: invalid option -- 'Z'\n" + TRY_HELP},
        {{"--bogus", "a"}, "dova: unrecognized option '--bogus'\n" + TRY_HELP},
        {{"--t", "a"}, "dova: option '--t' is ambiguous\n" + TRY_HELP},
        {{"--keep=yes", "a"}, "dova: option '--keep' doesn't allow an argument\n" + TRY_HELP},
        {{"a", "-T"}, "dova: option requires an argument -- 'T'\n" + TRY_HELP},
        {{"a", "--output"}, "dova: option '--output' requires an argument\n" + TRY_HELP},
        {{"-t", "-o", "x", "a"}, "dova: -o writes no output with -t\n"},
    };
    for (const Case& c : cases) {
        Ran r = f.Run(c.args);
        EXPECT_EQ(r.status, 1) << show(c.args);
        EXPECT_EQ(r.out, "") << show(c.args);
        EXPECT_EQ(r.err, c.err) << show(c.args);
        EXPECT_EQ(list_dir(f.dir.path), (std::set<std::string>{"a", "b"})) << show(c.args);
    }
    // The accepted spellings all compress a, with the bytes of the
    // command-word interface's flags.
    const std::vector<std::vector<std::string>> accepted = {
        {"-T4", "a"},
        {"-T", "0", "a"},
        {"--threads=1", "a"},
        {"--threads", "2", "a"},
        {"--thr=2", "a"},
        {"-threads:2", "a"},
        {"a", "-M", "1g"},
        {"--memlimit=1G", "a"},
        {"-memlimit:4096m", "a"},
        {"-kfT2", "a"},
        {"-window:22", "a"},
        {"a", "-WINDOW:15"},
        {"-dz", "a"},
        {"--compress", "a"},
    };
    for (const std::vector<std::string>& args : accepted) {
        Ran r = f.Run(args);
        EXPECT_EQ(r.status, 0) << show(args) << r.err;
        EXPECT_EQ(r.err, "") << show(args);
        EXPECT_EQ(read_file(f.dir / "a.dova"), f.a_stream) << show(args);
        std::filesystem::remove(f.dir / "a.dova");
    }
    // The flags that change the stream do what they do with a command word.
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{"--NOCHECK"}, {"-no-check"}}) {
        std::vector<std::string> word = flags, conv = flags;
        word.insert(word.end(), {"-q", "c", "a", "ref"});
        conv.insert(conv.end(), {"-c", "a"});
        ASSERT_EQ(f.Run(word).status, 0);
        Ran r = f.Run(conv);
        EXPECT_EQ(r.status, 0) << show(conv);
        EXPECT_EQ(r.out, as_text(read_file(f.dir / "ref"))) << show(conv);
        EXPECT_NE(r.out, as_text(f.a_stream)) << show(conv);
        std::filesystem::remove(f.dir / "ref");
    }
    // -- ends the options: "-k" is then a file name.
    write_file(f.dir / "-k", "dash");
    EXPECT_EQ(f.Run({"--", "-k"}).status, 0);
    EXPECT_TRUE(file_exists(f.dir / "-k.dova"));
}

TEST(cli_conventional, help_and_version) {
    for (const char* flag : {"-h", "--help", "--he"}) {
        Ran r = launch(std::vector<std::string>{flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.err, "") << flag;
        // The command-word interface's text first, then the new forms.
        EXPECT_EQ(r.out.rfind("Commands:\n\t[flags] c [input] [output]", 0), 0u) << flag;
        for (const char* line : {"\nLike xz and zstd: dova [OPTION...] [FILE...]\n", "\t-d, ",
                                 "\t-c, --stdout", "\t-o NAME", "--rm = ", "\t-r, ", "\t-T N",
                                 "\t-M SIZE", "-v, --verbose = ", "-V, --version = "})
            EXPECT_NE(r.out.find(line), std::string::npos) << flag << " " << line;
    }
    for (const char* flag : {"-V", "--version"}) {
        Ran r = launch(std::vector<std::string>{flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, BANNER_LINE);
    }
}

TEST(cli_conventional, warnings_give_status_2_only_for_named_files) {
    Files f;
    std::vector<uint8_t> extra = f.a_stream;
    for (char ch : std::string("junk")) extra.push_back(uint8_t(ch));
    write_file(f.dir / "x.dova", extra);
    const std::string ignored = "bytes after the end of the stream were ignored\n";
    Ran named = f.Run({"-d", "x.dova"});
    EXPECT_EQ(named.status, 2);
    EXPECT_EQ(named.err, "dova: x.dova: 4 " + ignored);
    EXPECT_EQ(read_file(f.dir / "x"), f.a);
    EXPECT_EQ(f.Run({"-tq", "x.dova"}).status, 2);
    EXPECT_EQ(f.Run({"-tq", "x.dova"}).err, "");
    // Standard input to standard output, as tar runs it: 0, also when the
    // input is named "-"; a real FILE beside it makes the run a named one.
    const struct {
        std::vector<std::string> args;
        int status;
    } piped_cases[] = {
        {{"-d"}, 0}, {{"-d", "-"}, 0}, {{"-dc", "--", "-"}, 0}, {{"-tv", "-"}, 0},
        {{"-dc", "-", "a.dova"}, 2},
    };
    write_file(f.dir / "a.dova", f.a_stream);
    for (const auto& c : piped_cases) {
        Launch how;
        how.args = c.args;
        how.cwd = f.dir.path;
        how.in = Std::pipe;
        how.in_bytes = as_text(extra);
        Ran piped = launch(how);
        EXPECT_EQ(piped.status, c.status) << show(c.args);
        if (c.args[0] != "-tv") {
            std::string want = as_text(f.a);
            if (c.status == 2) want += as_text(f.a);
            EXPECT_EQ(piped.out, want) << show(c.args);
        }
        EXPECT_NE(piped.err.find("dova: (stdin): "), std::string::npos) << piped.err;
        EXPECT_NE(piped.err.find(ignored), std::string::npos) << piped.err;
    }
    // A warning and an error: 1.
    Ran both = f.Run({"-t", "x.dova", "missing"});
    EXPECT_EQ(both.status, 1);
}

TEST(cli_conventional, bytes_after_a_plain_stream_are_a_warning) {
    Files f;
    ASSERT_EQ(f.Run({"-nocheck", "-o", "p.dova", "a"}).status, 0);
    std::vector<uint8_t> extra = read_file(f.dir / "p.dova");
    for (char ch : std::string("junk")) extra.push_back(uint8_t(ch));
    Source src{&extra, 0};
    dova_result probe{};
    probe.struct_size = sizeof probe;
    if (dova_decompress(nullptr, read_source, &src, nullptr, nullptr, &probe) != DOVA_OK ||
        probe.bytes_after != 4)
        GTEST_SKIP() << "this library does not count the bytes after a plain stream";
    write_file(f.dir / "x.dova", extra);
    Ran t = f.Run({"-t", "x.dova"});
    EXPECT_EQ(t.status, 2);
    EXPECT_EQ(t.err,
              "dova: x.dova: 4 bytes after the end of the stream were ignored; the stream has "
              "no stored checksum\n");
    Launch how;
    how.args = {"-d"};
    how.in = Std::pipe;
    how.in_bytes = as_text(extra);
    Ran piped = launch(how);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, as_text(f.a));
    EXPECT_NE(piped.err.find("the stream has no stored checksum"), std::string::npos);
}

TEST(cli_conventional, directories_links_and_special_files) {
    Files f;
    std::filesystem::create_directories(f.dir / "tree/sub");
    write_file(f.dir / "tree/one", f.a);
    write_file(f.dir / "tree/sub/two", f.b);
    ASSERT_EQ(symlink("a", (f.dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((f.dir / "fifo").c_str(), 0600), 0);

    Ran dir = f.Run({"tree", "link", "fifo"});
    EXPECT_EQ(dir.status, 2);
    EXPECT_EQ(dir.err,
              "dova: tree: Is a directory, skipping\n"
              "dova: link: Is a symbolic link, skipping\n"
              "dova: fifo: Is not a regular file, skipping\n");
    EXPECT_EQ(list_dir(f.dir / "tree"), (std::set<std::string>{"one", "sub"}));

    EXPECT_EQ(f.Run({"-r", "tree"}).status, 0);
    EXPECT_EQ(read_file(f.dir / "tree/one.dova"), f.a_stream);
    EXPECT_EQ(read_file(f.dir / "tree/sub/two.dova"), f.b_stream);
    std::filesystem::remove(f.dir / "tree/one");
    std::filesystem::remove(f.dir / "tree/sub/two");
    EXPECT_EQ(f.Run({"-dr", "--rm", "tree/"}).status, 0);
    EXPECT_EQ(list_dir(f.dir / "tree"), (std::set<std::string>{"one", "sub"}));
    EXPECT_EQ(read_file(f.dir / "tree/sub/two"), f.b);

    // -f takes the link: its target's data under the link's name.
    EXPECT_EQ(f.Run({"-f", "link"}).status, 0);
    EXPECT_EQ(read_file(f.dir / "link.dova"), f.a_stream);
}

// Standard output carries only data, standard error only messages: a
// verbose run's summary lines, in order, and nothing else.
TEST(cli_conventional, summary_lines_go_to_stderr_only) {
    Files f;
    Ran r = f.Run({"-cv", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, as_text(f.a_stream) + as_text(f.b_stream));
    const std::regex line(
        "([ab]): [0-9.]+ KiB -> [0-9.]+ KiB \\([0-9]+\\.[0-9]%\\), "
        "[0-9.]+ [KMG]?i?B/s, [0-9]+\\.[0-9] s\n");
    ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    const size_t split = r.err.find('\n') + 1;
    EXPECT_TRUE(std::regex_match(r.err.substr(0, split), line)) << r.err;
    EXPECT_TRUE(std::regex_match(r.err.substr(split), line)) << r.err;
    EXPECT_EQ(r.err.rfind("a: 29.3 KiB -> ", 0), 0u) << r.err;
}

TEST(cli_conventional, progress_only_on_a_terminal) {
    Files f;
    // Reports come every 128 KB of output, and the first one is shown at
    // once: random bytes give a few.
    std::vector<uint8_t> big = dova_test::random_bytes(600000, 83);
    write_file(f.dir / "big", big);
    Launch how;
    how.args = {"big"};
    how.cwd = f.dir.path;
    how.err = Std::terminal;
    Ran shown = launch(how);
    EXPECT_EQ(shown.status, 0);
    // Updating lines with the percentage, then cleared.
    EXPECT_NE(shown.terminal.find("\rbig: "), std::string::npos) << shown.terminal;
    EXPECT_NE(shown.terminal.find("%, "), std::string::npos) << shown.terminal;
    EXPECT_NE(shown.terminal.find(" KiB -> "), std::string::npos) << shown.terminal;
    EXPECT_TRUE(dova_test::ends_with(shown.terminal, "\r\033[K")) << shown.terminal;
    std::filesystem::remove(f.dir / "big.dova");
    // Quiet, data on standard output, or a stderr that is no terminal: none.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-q", "big"}, {"-c", "big"}}) {
        how.args = args;
        how.out = Std::null;
        Ran r = launch(how);
        EXPECT_EQ(r.status, 0) << show(args);
        EXPECT_EQ(r.terminal, "") << show(args);
        std::filesystem::remove(f.dir / "big.dova");
    }
    Ran plain = f.Run({"-v", "big"});
    EXPECT_EQ(plain.err.find('\r'), std::string::npos);
    EXPECT_EQ(std::count(plain.err.begin(), plain.err.end(), '\n'), 1);
}

// Joined streams: the line counts the whole input and keeps updating. The
// streams arrive through a FIFO 400 ms apart, so each decodes within a few
// milliseconds of its own start, as the small streams of a big file do.
TEST(cli_conventional, progress_goes_on_across_joined_streams) {
    Files f;
    ASSERT_EQ(mkfifo((f.dir / "fifo").c_str(), 0600), 0);
    Launch how;
    how.args = {"-d", "-o", "out", "fifo"};
    how.cwd = f.dir.path;
    how.err = Std::terminal;
    dova_test::Running child = dova_test::start_program(how);
    ASSERT_GT(child.pid, 0);
    {
        const int fd = open((f.dir / "fifo").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < 3; i++) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(400));
            const std::vector<uint8_t>& s = i == 1 ? f.b_stream : f.a_stream;
            EXPECT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size()));
        }
        close(fd);
    }
    Ran r = dova_test::finish_program(child);
    EXPECT_EQ(r.status, 0) << r.terminal;
    EXPECT_EQ(read_file(f.dir / "out"), dova_test::concat(dova_test::concat(f.a, f.b), f.a));
    // A line for each stream, the last one past the first two streams'
    // output (29.3 + 11.7 KiB).
    std::vector<double> outs;
    const std::regex line("\\rfifo: [0-9.]+ KiB -> ([0-9.]+) KiB");
    for (auto it = std::sregex_iterator(r.terminal.begin(), r.terminal.end(), line);
         it != std::sregex_iterator(); ++it)
        outs.push_back(std::stod((*it)[1].str()));
    ASSERT_GE(outs.size(), 2u) << r.terminal;
    EXPECT_TRUE(std::is_sorted(outs.begin(), outs.end())) << r.terminal;
    EXPECT_GE(outs.back(), 41.0) << r.terminal;
}

TEST(cli_conventional, tar_listing_on_a_terminal_has_no_progress_in_it) {
    if (!dova_test::have_program("tar")) GTEST_SKIP() << "tar is not installed";
    Files f;
    std::filesystem::create_directories(f.dir / "tree/sub");
    write_file(f.dir / "tree/one", dova_test::text_like(400000, 84));
    write_file(f.dir / "tree/sub/two", f.b);
    Launch how;
    how.program = "/bin/sh";
    how.cwd = f.dir.path;
    how.out = Std::terminal;
    how.err = Std::terminal;
    const std::string path = "PATH=\"$(dirname \"$DOVA\"):$PATH\"; export PATH; ";
    how.args = {"-c", path + "tar -I dova -cvf t.tar.dova tree"};
    Ran c = launch(how);
    EXPECT_EQ(c.status, 0) << c.terminal;
    EXPECT_EQ(c.terminal, "tree/\r\ntree/one\r\ntree/sub/\r\ntree/sub/two\r\n");
    how.args = {"-c", path + "mkdir x && cd x && tar -I dova -xvf ../t.tar.dova"};
    Ran x = launch(how);
    EXPECT_EQ(x.status, 0) << x.terminal;
    EXPECT_EQ(x.terminal, c.terminal);
    EXPECT_EQ(read_file(f.dir / "x/tree/sub/two"), f.b);
}

TEST(cli_conventional, a_signal_removes_the_temporary_output_and_kills) {
    TempDir dir;
    write_file(dir / "big", dova_test::random_bytes(24u << 20, 85));
    Launch how;
    how.args = {"big", "-T1"};
    how.cwd = dir.path;
    dova_test::Running child = dova_test::start_program(how);
    ASSERT_GT(child.pid, 0);
    // Wait until the temporary output exists, then interrupt.
    for (int i = 0; i < 200 && list_dir(dir.path).size() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(list_dir(dir.path).size(), 2u);
    kill(child.pid, SIGTERM);
    Ran r = dova_test::finish_program(child);
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(list_dir(dir.path), std::set<std::string>{"big"});
}

// Joined streams and memory limits come from the library; until it
// decodes and refuses them these are skipped.
TEST(cli_conventional, joined_files_decode_in_full) {
    Files f;
    const std::vector<uint8_t> joined = dova_test::concat(f.a_stream, f.b_stream);
    if (!library_decodes_joined(joined, f.a.size() + f.b.size()))
        GTEST_SKIP() << "this library decodes one stream per call";
    write_file(f.dir / "ab.dova", joined);
    Ran d = f.Run({"-dc", "ab.dova"});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out, as_text(f.a) + as_text(f.b));
    Ran l = f.Run({"-l", "ab.dova"});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("\n    2 "), std::string::npos) << l.out;
}

TEST(cli_conventional, memory_limit_refuses_a_crafted_header) {
    // Window 2^28 and frame 2^20, then one frame head: cheap to make, dear
    // to decode.
    std::vector<uint8_t> crafted = {0x00, 0x1C, 0x00, 0x14};
    for (int i = 0; i < 24; i++) crafted.push_back(i < 4 ? 0x00 : 0x01);
    if (!library_limits_memory(crafted, 64u << 20))
        GTEST_SKIP() << "this library has no memory limit";
    TempDir dir;
    write_file(dir / "crafted.dova", crafted);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-t", "-M", "64m", "crafted.dova"},
          {"--memlimit=64M", "-d", "crafted.dova"},
          {"-memlimit:64m", "-dc", "crafted.dova"}}) {
        Ran run = launch(args, dir.path);
        EXPECT_EQ(run.status, 1) << show(args);
        EXPECT_EQ(run.out, "") << show(args);
        EXPECT_EQ(run.err.rfind("dova: crafted.dova: needs ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("more than the limit of 64.0 MiB"), std::string::npos) << run.err;
        EXPECT_EQ(list_dir(dir.path), std::set<std::string>{"crafted.dova"});
    }
}

}  // namespace
}  // namespace dova
