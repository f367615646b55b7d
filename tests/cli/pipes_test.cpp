// The program in pipelines: `-` as a file name, filter mode, where the
// console goes when standard output carries data, quiet mode, refusing
// terminals for compressed data, and a reader that goes away (SIGPIPE).

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/program_run.h"
#include "cli/stream_fixture.h"
#include "test_util.h"

namespace dova {
namespace {

using dova_test::BANNER_LINE;
using dova_test::describe;
using dova_test::file_exists;
using dova_test::first_difference;
using dova_test::header_window_bits;
using dova_test::Launch;
using dova_test::launch;
using dova_test::mask_seconds;
using dova_test::Ran;
using dova_test::read_file;
using dova_test::Std;
using dova_test::TempDir;
using dova_test::list_dir;
using dova_test::write_file;

std::vector<uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A directory with a 150 000-byte text `in` and the streams the named-file
// commands make of it. 150 000 bytes need a window of 2^18: a measured
// input cuts the default 2^22 to that, and so does a pipe, which is read
// ahead until its length is known or reaches half the flag's window.
struct Fixture {
    TempDir dir;
    std::vector<uint8_t> plain = dova_test::text_like(150000, 21);
    std::vector<uint8_t> named;          // c in out
    std::vector<uint8_t> named_17;       // -window:17 c in out
    std::vector<uint8_t> named_nocheck;  // -nocheck c in out

    Fixture() {
        write_file(dir / "in", plain);
        named = compress({}, "named.dova");
        named_17 = compress({"-window:17"}, "named17.dova");
        named_nocheck = compress({"-nocheck"}, "nocheck.dova");
    }

    std::vector<uint8_t> compress(std::vector<std::string> flags, const std::string& out) {
        flags.insert(flags.end(), {"-q", "c", "in", out});
        Ran r = launch(flags, dir.path);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return read_file(dir / out);
    }
};

Launch with_args(const Fixture& f, std::vector<std::string> args) {
    Launch how;
    how.args = std::move(args);
    how.cwd = f.dir.path;
    return how;
}

// ---------------------------------------------------------------------------

struct PipeCase {
    const char* label;
    std::vector<std::string> args;
    Std in;               // file: redirected from `source`; pipe: its bytes through a pipe
    std::string source;   // a name in the fixture's directory, or "" for /dev/null
    const std::vector<uint8_t>* want;
    std::string out_name;  // "" when the data goes to standard output
    bool filter;           // filter mode: nothing at all on standard error
};

TEST(cli_pipes, data_through_pipes_both_ways_equals_the_named_files) {
    Fixture f;
    // What a pipe gives: the measured file's stream, whatever the flag's
    // window, when the input ends within half of it.
    Launch piped = with_args(f, {"-q", "c", "-", "-"});
    piped.in = Std::pipe;
    piped.in_bytes = dova_test::as_text(f.plain);
    Ran p22 = launch(piped);
    ASSERT_EQ(p22.status, 0) << p22.err;
    const std::vector<uint8_t> piped_22 = as_bytes(p22.out);
    EXPECT_EQ(first_difference(piped_22, f.named), "");
    piped.args = {"-q", "-window:24", "c", "-", "-"};
    Ran p24 = launch(piped);
    ASSERT_EQ(p24.status, 0) << p24.err;
    const std::vector<uint8_t> piped_24 = as_bytes(p24.out);
    EXPECT_EQ(first_difference(piped_24, f.named), "");
    EXPECT_EQ(header_window_bits(f.named), 18u);
    EXPECT_EQ(header_window_bits(f.named_17), 17u);
    write_file(f.dir / "piped22.dova", piped_22);
    write_file(f.dir / "piped24.dova", piped_24);
    const std::vector<uint8_t> nocheck_17 = f.compress({"-nocheck", "-window:17"}, "nc17.dova");

    const PipeCase cases[] = {
        // The commands with `-` for a name.
        {"c - out, stdin a file", {"c", "-", "o1"}, Std::file, "in", &f.named, "o1", false},
        {"c - out, stdin a pipe", {"c", "-", "o2"}, Std::pipe, "in", &piped_22, "o2", false},
        {"c in -", {"c", "in", "-"}, Std::null, "", &f.named, "", false},
        {"c - -, stdin a file", {"c", "-", "-"}, Std::file, "in", &f.named, "", false},
        // A window the input fills: a pipe gives what the measured file gives.
        {"-window:17 c - -, stdin a pipe", {"-window:17", "c", "-", "-"}, Std::pipe, "in",
         &f.named_17, "", false},
        {"-nocheck c - -, stdin a file", {"-nocheck", "c", "-", "-"}, Std::file, "in",
         &f.named_nocheck, "", false},
        {"d named -", {"d", "named.dova", "-"}, Std::null, "", &f.plain, "", false},
        {"d - out, stdin a pipe", {"d", "-", "o3"}, Std::pipe, "named.dova", &f.plain, "o3", false},
        {"d - -, stdin a file", {"d", "-", "-"}, Std::file, "piped22.dova", &f.plain, "", false},
        {"d - -, a stream without trailer", {"d", "-", "-"}, Std::pipe, "nocheck.dova", &f.plain,
         "", false},
        // Filter mode: no command word, standard input not a terminal.
        {"dova, stdin a file", {}, Std::file, "in", &f.named, "", true},
        {"dova, stdin a pipe", {}, Std::pipe, "in", &piped_22, "", true},
        {"dova -window:17, stdin a pipe", {"-window:17"}, Std::pipe, "in", &f.named_17, "", true},
        {"dova -window:24, stdin a file", {"-window:24"}, Std::file, "in", &f.named, "", true},
        {"dova -window:24, stdin a pipe", {"-window:24"}, Std::pipe, "in", &piped_24, "", true},
        {"dova -nocheck, stdin a file", {"-nocheck"}, Std::file, "in", &f.named_nocheck, "", true},
        {"dova --NO-CHECK -WINDOW:17, stdin a file", {"--NO-CHECK", "-WINDOW:17"}, Std::file,
         "in", &nocheck_17, "", true},
        {"dova -d, stdin a pipe", {"-d"}, Std::pipe, "named.dova", &f.plain, "", true},
        {"dova -q -d, stdin a file", {"-q", "-d"}, Std::file, "piped24.dova", &f.plain, "", true},
        {"dova -d, a stream without trailer", {"-d"}, Std::pipe, "nocheck.dova", &f.plain, "",
         true},
        // -window: is ignored when decompressing: a 2^18 window decodes.
        {"dova -window:15 -d", {"-window:15", "-d"}, Std::pipe, "piped24.dova", &f.plain, "",
         true},
        {"dova -d -window:15", {"-d", "-window:15"}, Std::file, "piped24.dova", &f.plain, "",
         true},
    };
    for (const PipeCase& c : cases) {
        Launch how = with_args(f, c.args);
        how.in = c.in;
        if (c.in == Std::file) how.in_path = f.dir / c.source;
        if (c.in == Std::pipe) how.in_bytes = dova_test::as_text(read_file(f.dir / c.source));
        Ran r = launch(how);
        EXPECT_EQ(r.status, 0) << c.label << ": " << r.err;
        const std::vector<uint8_t>& want = *c.want;
        if (c.out_name.empty()) {
            EXPECT_EQ(first_difference(as_bytes(r.out), want), "") << c.label;
        } else {
            EXPECT_EQ(first_difference(read_file(f.dir / c.out_name), want), "") << c.label;
            std::filesystem::remove(f.dir / c.out_name);
        }
        if (c.filter) {
            EXPECT_EQ(r.err, "") << c.label;
        }
        if (!c.out_name.empty()) {
            EXPECT_EQ(r.err, "") << c.label;  // the console is on stdout
        }
    }
}

// The memory report of a `c` run: from "Model:" up to the progress line.
std::string memory_lines(const std::string& out) {
    size_t from = out.find("Model: ");
    size_t to = out.find("Working...");
    return from == std::string::npos || to == std::string::npos ? "" : out.substr(from, to - from);
}

TEST(cli_pipes, a_pipe_gets_the_stream_and_memory_of_the_same_file) {
    // A pipe is read ahead up to half the asked window: an input that ends
    // there is the file of its length; one byte more gets the whole window.
    struct Case {
        const char* window;  // "" for the default, 2^22
        size_t size;
        uint32_t hist_bits;  // the stream's window
    };
    const Case cases[] = {
        {"", 0, 12},
        {"", 1, 12},
        {"", 100000, 17},
        {"", (size_t(1) << 21) - 1, 21},
        {"", (size_t(1) << 21) + 1, 22},
        {"-window:28", 0, 12},
        {"-window:28", 1, 12},
        {"-window:28", 100000, 17},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string label = std::string(c.window) + " " + std::to_string(c.size) + " bytes";
        const std::vector<uint8_t> input = dova_test::text_like(c.size, 40 + c.size);
        write_file(dir / "in", input);
        std::vector<std::string> args;
        if (*c.window != 0) args.push_back(c.window);
        std::vector<std::string> named_args = args;
        named_args.insert(named_args.end(), {"c", "in", "named.dova"});
        Ran named = launch(named_args, dir.path);
        ASSERT_EQ(named.status, 0) << label << ": " << named.out;
        Launch piped;
        piped.cwd = dir.path;
        piped.args = args;
        piped.args.insert(piped.args.end(), {"c", "-", "piped.dova"});
        piped.in = Std::pipe;
        piped.in_bytes = dova_test::as_text(input);
        Ran p = launch(piped);
        ASSERT_EQ(p.status, 0) << label << ": " << p.out;
        EXPECT_EQ(first_difference(read_file(dir / "piped.dova"), read_file(dir / "named.dova")),
                  "")
            << label;
        EXPECT_EQ(header_window_bits(read_file(dir / "piped.dova")), c.hist_bits) << label;
        EXPECT_NE(memory_lines(p.out), "") << label << ": " << p.out;
        EXPECT_EQ(memory_lines(p.out), memory_lines(named.out)) << label;
        std::filesystem::remove(dir / "named.dova");
        std::filesystem::remove(dir / "piped.dova");
    }
}

TEST(cli_pipes, a_stdin_file_is_measured_from_its_offset) {
    // What an earlier reader of the same open file consumed is not ours:
    // the stream is that of the rest, measured like a named file.
    Fixture f;
    std::vector<uint8_t> rest(f.plain.begin() + 1000, f.plain.end());
    TempDir other;
    write_file(other / "rest", rest);
    Ran named = launch({"-q", "c", "rest", "rest.dova"}, other.path);
    ASSERT_EQ(named.status, 0);
    dova_test::RunResult r = dova_test::run_shell(
        "{ dd bs=1000 count=1 of=/dev/null 2>/dev/null; \"$DOVA\" -q c - out.dova; } < in",
        f.dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(first_difference(read_file(f.dir / "out.dova"), read_file(other / "rest.dova")), "");
}

TEST(cli_pipes, h_and_t_read_standard_input) {
    Fixture f;
    const std::string crc = dova_test::hex_upper(dova_test::crc_bitwise(f.plain));
    Launch h = with_args(f, {"h", "-"});
    h.in = Std::pipe;
    h.in_bytes = dova_test::as_text(f.plain);
    Ran hashed = launch(h);
    EXPECT_EQ(hashed.status, 0);
    EXPECT_EQ(hashed.out, BANNER_LINE + crc + "\n");
    Launch t = with_args(f, {"t", "-"});
    t.in = Std::pipe;
    t.in_bytes = dova_test::as_text(f.named);
    Ran tested = launch(t);
    Ran named = launch({"t", "named.dova"}, f.dir.path);
    EXPECT_EQ(tested.status, 0);
    EXPECT_EQ(mask_seconds(tested.out), mask_seconds(named.out));
    EXPECT_NE(tested.out.find("Stored checksum matches (150000 bytes, CRC32 " + crc + ")\n"),
              std::string::npos);
}

TEST(cli_pipes, only_a_lone_dash_is_a_standard_stream) {
    // "./-" names a file called "-", for an input and for an output.
    Fixture f;
    std::filesystem::copy_file(f.dir / "in", f.dir / "-");
    Launch how = with_args(f, {"-q", "c", "./-", "./-.dova"});
    how.in = Std::pipe;
    how.in_bytes = "not this";
    Ran c = launch(how);
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(read_file(f.dir / "-.dova"), f.named);
    std::filesystem::remove(f.dir / "-");
    how.args = {"-q", "d", "-.dova", "./-"};
    Ran d = launch(how);
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(read_file(f.dir / "-"), f.plain);
}

// ---------------------------------------------------------------------------

TEST(cli_pipes, console_text_moves_to_stderr_when_the_data_is_on_stdout) {
    Fixture f;
    // The text of the named commands, on standard output.
    Ran c_named = launch({"-window:20", "c", "in", "c.dova"}, f.dir.path);
    Ran d_named = launch({"d", "c.dova", "back"}, f.dir.path);
    Ran d_plain = launch({"d", "nocheck.dova", "back2"}, f.dir.path);
    ASSERT_EQ(c_named.status, 0);
    ASSERT_EQ(d_named.status, 0);
    ASSERT_EQ(d_plain.status, 0);
    EXPECT_EQ(c_named.err, "");
    // Its exact shape: banner, flag line, memory report, progress, summary.
    const std::string crc = dova_test::hex_upper(dova_test::crc_bitwise(f.plain));
    const size_t size = read_file(f.dir / "c.dova").size();
    EXPECT_EQ(mask_seconds(c_named.out),
              BANNER_LINE + "Window bits: 20\nModel: 2 KB\nParser: 65 KB\nDictionary: 256 KB\n"
                            "Frame: 64 KB\nDictionary search: " +
                  c_named.out.substr(c_named.out.find("search: ") + 8,
                                     c_named.out.find(" KB\nWorking") -
                                         c_named.out.find("search: ") - 8) +
                  " KB\nWorking...\rWorking... 150000 -> " + std::to_string(size) +
                  "\r\nDone (input CRC32 " + crc + ", T sec)\n");
    EXPECT_EQ(mask_seconds(d_named.out),
              BANNER_LINE + "Model: 2 KB\nDictionary: 256 KB\nFrame: 64 KB\nWorking... " +
                  std::to_string(size - 4) + " -> 0\rWorking... " + std::to_string(size - 4) +
                  " -> 150000\r\nDone (output CRC32 " + crc +
                  ", T sec)\nStored checksum matches (150000 bytes, CRC32 " + crc + ")\n");

    struct Case {
        std::vector<std::string> args;
        const Ran* same_text_as;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {{"-window:20", "c", "in", "-"}, &c_named, read_file(f.dir / "c.dova")},
        {{"d", "c.dova", "-"}, &d_named, f.plain},
        {{"d", "nocheck.dova", "-"}, &d_plain, f.plain},
    };
    for (const Case& c : cases) {
        Ran r = launch(c.args, f.dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(first_difference(as_bytes(r.out), c.data), "") << describe(with_args(f, c.args));
        EXPECT_EQ(mask_seconds(r.err), mask_seconds(c.same_text_as->out))
            << describe(with_args(f, c.args));
    }
}

struct FailCase {
    std::vector<std::string> args;
    Std in;
    std::string in_bytes;
    std::string err;  // all of standard error; standard output stays empty
    int status = 255;
};

TEST(cli_pipes, errors_go_to_stderr_and_stdout_stays_empty) {
    Fixture f;
    const std::string not_dova = "dova: (stdin): File format not recognized\n";
    const std::string try_help = "Try 'dova --help' for more information.\n";
    write_file(f.dir / "text", "some input\n");
    const FailCase cases[] = {
        // Filter mode, the conventional interface, prints nothing but its
        // errors.
        {{"-d"}, Std::pipe, "some input\n", not_dova, 1},
        {{"-d"}, Std::pipe, "", not_dova, 1},
        {{"-d"}, Std::pipe, "\x00\x10", not_dova, 1},
        {{"-q", "-d"}, Std::pipe, "some input\n", not_dova, 1},
        {{"-d", "-window:17"}, Std::pipe, "some input\n", not_dova, 1},
        // A bad option in a filter's command line: the data stream stays clean.
        {{"-x"}, Std::pipe, "abc", "dova: invalid option -- 'x'\n" + try_help, 1},
        {{"-window:17", "--bogus", "-d"}, Std::pipe, "abc",
         "dova: unrecognized option '--bogus'\n" + try_help, 1},
        // The named commands with a `-` output: banner and errors on stderr.
        {{"c", "missing", "-"}, Std::null, "", BANNER_LINE + "Error: missing file does not exist\n"},
        {{"-q", "c", "missing", "-"}, Std::null, "", "Error: missing file does not exist\n"},
        {{"d", "text", "-"}, Std::null, "",
         BANNER_LINE + "Assert failed hist_bits <= 28\nError: text is not a DOVA stream\n"},
        {{"d", "-", "-"}, Std::pipe, "some input\n",
         BANNER_LINE + "Assert failed hist_bits <= 28\nError: standard input is not a DOVA stream\n"},
        {{"-x", "c", "in", "-"}, Std::null, "", BANNER_LINE + "Unrecognized flag x\n"},
        {{"-window:16", "-x", "d", "named.dova", "-"}, Std::null, "",
         BANNER_LINE + "Window bits: 16\nUnrecognized flag x\n"},
    };
    for (const FailCase& c : cases) {
        Launch how = with_args(f, c.args);
        how.in = c.in;
        how.in_bytes = c.in_bytes;
        Ran r = launch(how);
        EXPECT_EQ(r.status, c.status) << describe(how);
        EXPECT_EQ(r.out, "") << describe(how);
        EXPECT_EQ(r.err, c.err) << describe(how);
    }
}

TEST(cli_pipes, quiet_runs_print_nothing_but_results) {
    Fixture f;
    const std::string crc = dova_test::hex_upper(dova_test::crc_bitwise(f.plain));
    struct Case {
        std::vector<std::string> args;
        std::string out;  // "*": the data, checked by the round trip
    };
    const Case cases[] = {
        {{"-q", "c", "in", "q.dova"}, ""},
        {{"--QUIET", "-window:17", "c", "in", "q17.dova"}, ""},
        {{"-q", "d", "q.dova", "q.back"}, ""},
        {{"-q", "t", "q.dova"}, ""},
        {{"-q", "t", "nocheck.dova"}, ""},
        {{"-q", "c", "in", "-"}, "*"},
        {{"-q", "d", "q.dova", "-"}, "*"},
        // The checksum and the listing are the results.
        {{"-q", "h", "in"}, crc + "\n"},
        {{"-q", "l", "nocheck.dova"}, ""},  // compared below
    };
    for (const Case& c : cases) {
        Ran r = launch(c.args, f.dir.path);
        EXPECT_EQ(r.status, 0) << describe(with_args(f, c.args));
        EXPECT_EQ(r.err, "") << describe(with_args(f, c.args));
        if (c.out == "*" || c.args[1] == "l") continue;
        EXPECT_EQ(r.out, c.out) << describe(with_args(f, c.args));
    }
    EXPECT_EQ(read_file(f.dir / "q.dova"), f.named);
    EXPECT_EQ(read_file(f.dir / "q17.dova"), f.named_17);
    EXPECT_EQ(read_file(f.dir / "q.back"), f.plain);
    // The listing is the same with and without -q, less the banner.
    Ran listed = launch({"l", "nocheck.dova"}, f.dir.path);
    Ran quiet = launch({"-q", "l", "nocheck.dova"}, f.dir.path);
    EXPECT_EQ(BANNER_LINE + quiet.out, listed.out);
    EXPECT_NE(quiet.out.find("Original: unknown (no stored checksum)\n"), std::string::npos);
    // Errors still show.
    Ran missing = launch({"-q", "t", "missing"}, f.dir.path);
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.out, "Error: missing file does not exist\n");
}

// ---------------------------------------------------------------------------

struct TerminalCase {
    const char* label;
    std::vector<std::string> args;
    Std in, out;
    std::string in_bytes;
    int status;
    std::string want_out;  // standard output (when it is a pipe)
    std::string want_err;
};

TEST(cli_pipes, compressed_data_never_goes_to_or_comes_from_a_terminal) {
    Fixture f;
    const std::string to_terminal = "Error: compressed data is not written to a terminal\n";
    const std::string from_terminal = "Error: compressed data is not read from a terminal\n";
    Launch at_terminal;
    at_terminal.in = Std::terminal;
    const std::string usage = launch(at_terminal).out.substr(BANNER_LINE.size());
    const std::string conv_to_terminal =
        "dova: (stdout): compressed data is not written to a terminal\n";
    const std::string conv_from_terminal =
        "dova: (stdin): compressed data is not read from a terminal\n";
    const std::string text = dova_test::as_text(f.plain);
    const TerminalCase cases[] = {
        {"c in - to a terminal", {"c", "in", "-"}, Std::null, Std::terminal, "", 255, "",
         BANNER_LINE + to_terminal},
        {"-q c - - to a terminal", {"-q", "c", "-", "-"}, Std::pipe, Std::terminal, text, 255, "",
         to_terminal},
        {"filter compress to a terminal", {}, Std::pipe, Std::terminal, text, 1, "",
         conv_to_terminal},
        {"filter -window:20 to a terminal", {"-window:20"}, Std::file, Std::terminal, "", 1, "",
         conv_to_terminal},
        {"-c FILE to a terminal", {"-c", "in"}, Std::null, Std::terminal, "", 1, "",
         conv_to_terminal},
        {"d - out from a terminal", {"d", "-", "out"}, Std::terminal, Std::pipe, "", 255,
         BANNER_LINE + from_terminal, ""},
        {"d - - from a terminal", {"d", "-", "-"}, Std::terminal, Std::pipe, "", 255, "",
         BANNER_LINE + from_terminal},
        {"t - from a terminal", {"t", "-"}, Std::terminal, Std::pipe, "", 255,
         BANNER_LINE + from_terminal, ""},
        {"l - from a terminal", {"l", "-"}, Std::terminal, Std::pipe, "", 255,
         BANNER_LINE + from_terminal, ""},
        // A person at the terminal: no arguments ask for the usage text;
        // flags alone are the conventional interface's filter.
        {"no arguments", {}, Std::terminal, Std::pipe, "", 0, BANNER_LINE + usage, ""},
        {"-d alone", {"-d"}, Std::terminal, Std::pipe, "", 1, "", conv_from_terminal},
        {"-dq from a terminal", {"-dq"}, Std::terminal, Std::pipe, "", 1, "", conv_from_terminal},
        {"-t - from a terminal", {"-t", "-"}, Std::terminal, Std::pipe, "", 1, "",
         conv_from_terminal},
        {"-l from a terminal", {"-l"}, Std::terminal, Std::pipe, "", 1,
         "Strms  Frames   Compressed Uncompressed   Ratio Check         Window  Filename\n",
         conv_from_terminal},
    };
    const std::set<std::string> before = list_dir(f.dir.path);
    for (const TerminalCase& c : cases) {
        Launch how = with_args(f, c.args);
        how.in = c.in;
        how.out = c.out;
        how.in_bytes = c.in_bytes;
        if (c.in == Std::file) how.in_path = f.dir / "in";
        Ran r = launch(how);
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_EQ(r.out, c.want_out) << c.label;
        EXPECT_EQ(r.err, c.want_err) << c.label;
        // Nothing reached the terminal, and no file was made.
        EXPECT_EQ(r.terminal, "") << c.label;
        EXPECT_EQ(list_dir(f.dir.path), before) << c.label;
    }
}

TEST(cli_pipes, decompressed_data_may_go_to_a_terminal) {
    TempDir dir;
    write_file(dir / "word", "no line feed here, so the terminal shows it as it is");
    ASSERT_EQ(launch({"-q", "c", "word", "word.dova"}, dir.path).status, 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-q", "d", "word.dova", "-"}, {"-d"}}) {
        Launch how;
        how.args = args;
        how.cwd = dir.path;
        how.out = Std::terminal;
        how.in = Std::file;
        how.in_path = dir / "word.dova";
        Ran r = launch(how);
        EXPECT_EQ(r.status, 0) << describe(how) << r.err;
        EXPECT_EQ(r.terminal, "no line feed here, so the terminal shows it as it is")
            << describe(how);
        EXPECT_EQ(r.err, "") << describe(how);
    }
}

// ---------------------------------------------------------------------------

TEST(cli_pipes, a_reader_that_goes_away_ends_the_run_by_sigpipe) {
    TempDir dir;
    // More than a pipe holds, in both directions, so the program is still
    // writing when the reader leaves after 100 bytes.
    const std::vector<uint8_t> text = dova_test::text_like(1u << 20, 7);
    write_file(dir / "text", text);
    write_file(dir / "noise", dova_test::random_bytes(300000, 8));
    ASSERT_EQ(launch({"-q", "c", "text", "big.dova"}, dir.path).status, 0);
    const std::set<std::string> before = list_dir(dir.path);
    struct Case {
        std::vector<std::string> args;
        Std in;
    };
    const Case cases[] = {
        {{"-q", "d", "big.dova", "-"}, Std::null},
        {{"d", "big.dova", "-"}, Std::null},
        {{"-d"}, Std::file},
        {{"-q", "c", "noise", "-"}, Std::null},
        {{"c", "noise", "-"}, Std::null},
    };
    for (const Case& c : cases) {
        Launch how;
        how.args = c.args;
        how.cwd = dir.path;
        how.in = c.in;
        how.in_path = dir / "big.dova";
        how.out_limit = 100;
        Ran r = launch(how);
        EXPECT_TRUE(r.signaled) << describe(how);
        EXPECT_EQ(r.signal, SIGPIPE) << describe(how);
        EXPECT_EQ(r.status, 141) << describe(how);
        EXPECT_EQ(r.out.size(), 100u) << describe(how);
        // Not a word about it: quiet runs print nothing at all, the others
        // only the lines printed before the reader left.
        if (c.args[0] == "-q" || c.args[0] == "-d") {
            EXPECT_EQ(r.err, "") << describe(how);
        }
        EXPECT_EQ(r.err.find("Error"), std::string::npos) << describe(how);
        EXPECT_EQ(r.err.find("Done"), std::string::npos) << describe(how);
        EXPECT_EQ(list_dir(dir.path), before) << describe(how);
    }
    EXPECT_EQ(read_file(dir / "text"), text);
}

}  // namespace
}  // namespace dova
