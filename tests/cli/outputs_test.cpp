// Outputs through the whole program: complete under their final name or
// absent after a signal, replaced only with -f,
// private while written and then given the input's mode and times; the
// standard descriptors guarded; consoles that cannot be written; open and
// create errors that say why.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/program_run.h"
#include "cli/stream_fixture.h"
#include "test_util.h"

namespace dova {
namespace {

using dova_test::as_text;
using dova_test::BANNER_LINE;
using dova_test::describe;
using dova_test::file_exists;
using dova_test::first_difference;
using dova_test::Launch;
using dova_test::launch;
using dova_test::Ran;
using dova_test::read_file;
using dova_test::Running;
using dova_test::Std;
using dova_test::TempDir;
using dova_test::list_dir;
using dova_test::write_file;

// The temporary output beside `final_name` in `dir` (".NAME.XXXXXX"), or "".
std::string temp_output(const std::string& dir, const std::string& final_name) {
    const std::string prefix = "." + final_name + ".";
    for (const std::string& name : list_dir(dir))
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            return name;
    return "";
}

// The scheduler state of a process ('S' while it sleeps in a system call).
char process_state(pid_t pid) {
    std::vector<uint8_t> stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::string s(stat.begin(), stat.end());
    size_t close_paren = s.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= s.size() ? '?'
                                                                           : s[close_paren + 2];
}

// Waits for `ready` to hold, checking every millisecond; false after
// `limit_ms` or when the child has already ended.
template <typename Ready>
bool wait_for(pid_t pid, Ready ready, int limit_ms = 20000) {
    for (int waited = 0; waited < limit_ms; waited++) {
        if (ready()) return true;
        if (process_state(pid) == 'Z' || process_state(pid) == '?') return ready();
        usleep(1000);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Signals: the input comes through a FIFO, and the signal is sent while the
// program waits for more of it, with its temporary output open.

struct SignalCase {
    const char* command;  // "c" or "d"
    int sig;
    bool force_over_old;  // -f, with an older file under the output's name
};

TEST(cli_outputs, a_fatal_signal_leaves_no_output_and_kills_the_program) {
    const std::vector<uint8_t> text = dova_test::text_like(200000, 31);
    // A stream of several frames; the FIFO gets the first half of it.
    TempDir src;
    write_file(src / "text", text);
    ASSERT_EQ(launch({"-q", "-window:16", "c", "text", "text.dova"}, src.path).status, 0);
    const std::vector<uint8_t> stream = read_file(src / "text.dova");
    ASSERT_GT(dova_test::frame_offsets(stream).size(), 3u);

    std::vector<SignalCase> cases;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        cases.push_back({"c", sig, false});
        cases.push_back({"d", sig, false});
    }
    cases.push_back({"c", SIGTERM, true});
    cases.push_back({"d", SIGINT, true});
    for (const SignalCase& c : cases) {
        const std::string label = std::string(c.command) + " by signal " + strsignal(c.sig) +
                                  (c.force_over_old ? " with -f over an old file" : "");
        TempDir dir;
        ASSERT_EQ(mkfifo((dir / "in.fifo").c_str(), 0600), 0);
        if (c.force_over_old) write_file(dir / "out", "the old output");
        Launch how;
        how.args = {c.command, "in.fifo", "out"};
        if (c.force_over_old) how.args.insert(how.args.begin(), "-f");
        how.cwd = dir.path;
        Running child = dova_test::start_program(how);
        ASSERT_GT(child.pid, 0);

        // Our end of the FIFO opens once the program has opened its end.
        int fifo = -1;
        ASSERT_TRUE(wait_for(child.pid, [&] {
            fifo = open((dir / "in.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fifo >= 0;
        })) << label;
        const std::string part = c.command[0] == 'c'
                                     ? as_text(text).substr(0, 20000)
                                     : as_text(stream).substr(0, stream.size() / 2);
        ASSERT_EQ(write(fifo, part.data(), part.size()), ssize_t(part.size())) << label;
        // The program has taken all of it and sleeps waiting for more, with
        // its temporary output open and still private.
        std::string temp;
        EXPECT_TRUE(wait_for(child.pid, [&] {
            int unread = -1;
            temp = temp_output(dir.path, "out");
            return !temp.empty() && ioctl(fifo, FIONREAD, &unread) == 0 && unread == 0 &&
                   process_state(child.pid) == 'S';
        })) << label;
        struct stat st {};
        EXPECT_EQ(stat((dir / temp).c_str(), &st), 0) << label;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << label;

        ASSERT_EQ(kill(child.pid, c.sig), 0);
        Ran r = dova_test::finish_program(child, 20);
        close(fifo);
        EXPECT_TRUE(r.signaled) << label << ": status " << r.status << "\n" << r.out;
        EXPECT_EQ(r.signal, c.sig) << label;
        EXPECT_EQ(r.status, 128 + c.sig) << label;
        EXPECT_EQ(r.out.find("Done"), std::string::npos) << label;
        // No temporary file, and under the final name only what was there.
        std::set<std::string> want = {"in.fifo"};
        if (c.force_over_old) want.insert("out");
        EXPECT_EQ(list_dir(dir.path), want) << label;
        if (c.force_over_old) {
            EXPECT_EQ(as_text(read_file(dir / "out")), "the old output") << label;
        }
    }
}

// ---------------------------------------------------------------------------

TEST(cli_outputs, closed_standard_descriptors_keep_console_text_out_of_the_output) {
    TempDir dir;
    const std::vector<uint8_t> text = dova_test::text_like(50000, 32);
    write_file(dir / "in", text);
    ASSERT_EQ(launch({"-q", "c", "in", "ref.dova"}, dir.path).status, 0);
    const std::vector<uint8_t> ref = read_file(dir / "ref.dova");
    struct Case {
        std::vector<std::string> args;
        Std in, out, err;
        std::string result;
        const std::vector<uint8_t>* want;
    };
    const Case cases[] = {
        // dova c in out <&- >&-
        {{"c", "in", "c1.dova"}, Std::closed, Std::closed, Std::pipe, "c1.dova", &ref},
        // ... 2>&- as well
        {{"c", "in", "c2.dova"}, Std::closed, Std::closed, Std::closed, "c2.dova", &ref},
        {{"c", "in", "c3.dova"}, Std::null, Std::pipe, Std::closed, "c3.dova", &ref},
        {{"d", "ref.dova", "d1"}, Std::closed, Std::closed, Std::pipe, "d1", &text},
        {{"d", "ref.dova", "d2"}, Std::closed, Std::closed, Std::closed, "d2", &text},
    };
    for (const Case& c : cases) {
        Launch how;
        how.args = c.args;
        how.cwd = dir.path;
        how.in = c.in;
        how.out = c.out;
        how.err = c.err;
        Ran r = launch(how);
        EXPECT_EQ(r.status, 0) << describe(how);
        EXPECT_EQ(first_difference(read_file(dir / c.result), *c.want), "") << describe(how);
        EXPECT_EQ(r.err, "") << describe(how);
    }
}

// A closed standard descriptor holds /dev/null while the program runs: data
// meant for it must be an error, not written into /dev/null with status 0
// (or, for a closed stdin, an empty input compressed as if it were real).
TEST(cli_outputs, data_for_a_closed_standard_descriptor_is_an_error) {
    TempDir dir;
    write_file(dir / "in", dova_test::text_like(20000, 33));
    ASSERT_EQ(launch({"-q", "c", "in", "in.dova"}, dir.path).status, 0);
    struct Case {
        std::vector<std::string> args;
        Std in, out;
        int status;
        std::string err;  // what stderr holds
    };
    const std::string bad_out = "dova: (stdout): cannot write: Bad file descriptor\n";
    const std::string bad_in = "dova: (stdin): Bad file descriptor\n";
    const Case cases[] = {
        {{"-c", "in"}, Std::null, Std::closed, 1, bad_out},
        {{"-dc", "in.dova"}, Std::null, Std::closed, 1, bad_out},
        {{"-d", "-c", "in.dova", "in.dova"}, Std::null, Std::closed, 1, bad_out + bad_out},
        {{}, Std::closed, Std::pipe, 1, bad_in},
        {{"-d"}, Std::closed, Std::pipe, 1, bad_in},
        {{"-t", "-"}, Std::closed, Std::pipe, 1, bad_in},
        {{"-q", "c", "in", "-"}, Std::null, Std::closed, 255,
         "Error: cannot write standard output: Bad file descriptor\n"},
        {{"-q", "c", "-", "out"}, Std::closed, Std::pipe, 255, ""},
    };
    for (const Case& c : cases) {
        Launch how;
        how.args = c.args;
        how.cwd = dir.path;
        how.in = c.in;
        how.out = c.out;
        Ran r = launch(how);
        EXPECT_EQ(r.status, c.status) << describe(how);
        if (c.status == 1) {
            EXPECT_EQ(r.err, c.err) << describe(how);
            EXPECT_EQ(r.out, "") << describe(how);
        } else if (!c.err.empty()) {
            EXPECT_NE((r.out + r.err).find(c.err), std::string::npos) << describe(how);
        }
        EXPECT_EQ(list_dir(dir.path), (std::set<std::string>{"in", "in.dova"})) << describe(how);
    }
}

// ---------------------------------------------------------------------------

TEST(cli_outputs, a_console_that_cannot_be_written) {
    TempDir dir;
    const std::vector<uint8_t> text = dova_test::text_like(30000, 34);
    write_file(dir / "in", text);
    ASSERT_EQ(launch({"-q", "c", "in", "in.dova"}, dir.path).status, 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // "" or the whole of standard error
    };
    const std::string full = std::string(": ") + std::strerror(ENOSPC) + "\n";
    const Case cases[] = {
        // Where the printed text is the result, losing it is a failure,
        // and standard error says so.
        {{"h", "in"}, 255, "Error: cannot write standard output" + full},
        {{"-q", "h", "in"}, 255, "Error: cannot write standard output" + full},
        {{"t", "in.dova"}, 255, "Error: cannot write standard output" + full},
        {{"l", "in.dova"}, 255, "Error: cannot write standard output" + full},
        // The same in the conventional interface, with its status.
        {{"--version"}, 1, "dova: (stdout): cannot write" + full},
        {{"--help"}, 1, "dova: (stdout): cannot write" + full},
        {{"-l", "in.dova"}, 1, "dova: (stdout): cannot write" + full},
        // The data commands' outputs are complete whatever became of the
        // progress lines.
        {{"c", "in", "c.dova"}, 0, ""},
        {{"d", "in.dova", "back"}, 0, ""},
        // ... unless the data itself went to the full device.
        {{"c", "in", "-"}, 255, "\nError: cannot write standard output" + full},
        // Quiet: no progress line to end first.
        {{"-q", "d", "in.dova", "-"}, 255, "Error: cannot write standard output" + full},
    };
    for (const Case& c : cases) {
        Launch how;
        how.args = c.args;
        how.cwd = dir.path;
        how.out = Std::full;
        Ran r = launch(how);
        EXPECT_EQ(r.status, c.status) << describe(how);
        if (c.err.empty() || c.args[0] == "-q" || c.args[0] == "h" || c.args[0][0] == '-') {
            EXPECT_EQ(r.err, c.err) << describe(how);
        } else {
            ASSERT_GE(r.err.size(), c.err.size()) << describe(how) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err) << describe(how);
        }
    }
    EXPECT_EQ(read_file(dir / "c.dova"), read_file(dir / "in.dova"));
    EXPECT_EQ(read_file(dir / "back"), text);

    // A console pipe whose reader leaves early (`| head -c 10`) ends no
    // data command by SIGPIPE: the output is finished.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"c", "in", "c2.dova"}, {"d", "in.dova", "back2"}}) {
        Launch how;
        how.args = args;
        how.cwd = dir.path;
        how.out_limit = 10;
        Ran r = launch(how);
        EXPECT_FALSE(r.signaled) << describe(how);
        EXPECT_EQ(r.status, 0) << describe(how);
    }
    EXPECT_EQ(read_file(dir / "c2.dova"), read_file(dir / "in.dova"));
    EXPECT_EQ(read_file(dir / "back2"), text);
}

// ---------------------------------------------------------------------------

struct ModeCase {
    uint32_t mode;       // of the input
    uint32_t want_mode;  // of both outputs
};

TEST(cli_outputs, outputs_take_the_inputs_permission_bits_and_times) {
    const ModeCase cases[] = {{0600, 0600}, {0640, 0640}, {0751, 0751}, {04755, 0755},
                              {02770, 0770}, {01644, 0644}, {0444, 0444}};
    for (const ModeCase& c : cases) {
        TempDir dir;
        write_file(dir / "in", dova_test::text_like(20000, 35));
        const timespec times[2] = {{1200000000, 111111111}, {1000000000, 123456789}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / "in").c_str(), times, 0), 0);
        ASSERT_EQ(chmod((dir / "in").c_str(), c.mode), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown((dir / "in").c_str(), 65534, 65534), 0);
        }
        // d takes them from the compressed file, which carries the
        // original's; each is looked at before anything reads it (a read
        // may move the access time).
        for (const char* command : {"c", "d"}) {
            const std::string name = command[0] == 'c' ? "in.dova" : "back";
            const std::string from = command[0] == 'c' ? "in" : "in.dova";
            ASSERT_EQ(launch({"-q", command, from, name}, dir.path).status, 0);
            struct stat st {};
            ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.want_mode) << std::oct << c.mode << " " << name;
            EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << name;
            EXPECT_EQ(st.st_mtim.tv_nsec, 123456789) << name;
            EXPECT_EQ(st.st_atim.tv_sec, 1200000000) << name;
            if (geteuid() == 0) {
                // Root passes the owner and group on too.
                EXPECT_EQ(st.st_uid, 65534u) << name;
                EXPECT_EQ(st.st_gid, 65534u) << name;
            }
        }
    }
    // An input that is not a regular file: the usual 0666 less the umask
    // (022 here), and the time of writing.
    TempDir dir;
    Launch how;
    how.args = {"-q", "c", "-", "piped.dova"};
    how.cwd = dir.path;
    how.in = Std::pipe;
    how.in_bytes = "from a pipe";
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
    ASSERT_EQ(launch(how).status, 0);
    struct stat st {};
    ASSERT_EQ(stat((dir / "piped.dova").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_GE(st.st_mtim.tv_sec,
              std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
}

// ---------------------------------------------------------------------------

TEST(cli_outputs, force_replaces_only_a_regular_file_that_is_not_the_input) {
    TempDir dir;
    const std::vector<uint8_t> text = dova_test::text_like(30000, 36);
    write_file(dir / "in", text);
    ASSERT_EQ(launch({"-q", "c", "in", "ref.dova"}, dir.path).status, 0);
    const std::vector<uint8_t> ref = read_file(dir / "ref.dova");
    std::filesystem::create_directory(dir / "adir");
    write_file(dir / "target", "old");
    ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
    ASSERT_EQ(link((dir / "in").c_str(), (dir / "hard").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // standard output after the banner; "" for -q
    };
    const Case cases[] = {
        // Without -f an existing file stays.
        {{"c", "in", "target"}, 255, BANNER_LINE + "Error: target already exists\n"},
        // The input itself, under its name or another link to it.
        {{"-f", "c", "in", "in"}, 255, BANNER_LINE + "Error: in already exists\n"},
        {{"-f", "c", "in", "hard"}, 255, BANNER_LINE + "Error: hard already exists\n"},
        {{"-f", "d", "ref.dova", "ref.dova"}, 255, BANNER_LINE + "Error: ref.dova already exists\n"},
        // Anything but a regular file.
        {{"-f", "c", "in", "adir"}, 255, BANNER_LINE + "Error: adir already exists\n"},
        {{"-f", "c", "in", "link"}, 255, BANNER_LINE + "Error: link already exists\n"},
        {{"-f", "c", "in", "fifo"}, 255, BANNER_LINE + "Error: fifo already exists\n"},
        {{"-f", "c", "in", "/dev/null"}, 255, BANNER_LINE + "Error: /dev/null already exists\n"},
        // `-` is the only way to standard output.
        {{"-f", "c", "in", "/dev/stdout"}, 255,
         BANNER_LINE + "Error: /dev/stdout already exists\n"},
    };
    const std::set<std::string> names = list_dir(dir.path);
    for (const Case& c : cases) {
        Ran r = launch(c.args, dir.path);
        const std::string label = dova_test::show(c.args);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(list_dir(dir.path), names) << label;
    }
    EXPECT_EQ(as_text(read_file(dir / "target")), "old");
    EXPECT_EQ(read_file(dir / "in"), text);
    EXPECT_EQ(read_file(dir / "ref.dova"), ref);

    // A regular file is replaced, by a new file: a reader that opened the
    // old one keeps reading the old content.
    int old_fd = open((dir / "target").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-q", "-f", "c", "in", "target"}, {"--FORCE", "-q", "c", "in",
                                                                      "target"}}) {
        Ran r = launch(args, dir.path);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(dir / "target"), ref);
    }
    char old[8] = {};
    EXPECT_EQ(pread(old_fd, old, sizeof old, 0), 3);
    EXPECT_STREQ(old, "old");
    close(old_fd);
    ASSERT_EQ(launch({"-q", "-f", "d", "target", "target2"}, dir.path).status, 0);
    ASSERT_EQ(launch({"-q", "-f", "d", "target", "target2"}, dir.path).status, 0);
    EXPECT_EQ(read_file(dir / "target2"), text);
    // The link still names the new file; nothing else appeared.
    EXPECT_EQ(read_file(dir / "link"), ref);
    EXPECT_EQ(list_dir(dir.path).count("target2"), 1u);
    EXPECT_EQ(list_dir(dir.path).size(), names.size() + 1);
}

// ---------------------------------------------------------------------------

TEST(cli_outputs, open_and_create_errors_say_why) {
    TempDir dir;
    write_file(dir / "in", dova_test::text_like(5000, 37));
    ASSERT_EQ(launch({"-q", "c", "in", "in.dova"}, dir.path).status, 0);
    struct Case {
        std::vector<std::string> args;
        Std in;
        std::string out;  // after the banner
    };
    const std::string enoent = std::strerror(ENOENT);
    const std::string enotdir = std::strerror(ENOTDIR);
    const Case cases[] = {
        {{"c", "in", "nodir/out"}, Std::null, "Error: cannot create nodir/out: " + enoent + "\n"},
        {{"c", "-", "nodir/out"}, Std::pipe, "Error: cannot create nodir/out: " + enoent + "\n"},
        {{"d", "in.dova", "in/out"}, Std::null, "Error: cannot create in/out: " + enotdir + "\n"},
        {{"c", "in/x", "out"}, Std::null, "Error: cannot open in/x: " + enotdir + "\n"},
    };
    const std::set<std::string> names = list_dir(dir.path);
    for (const Case& c : cases) {
        Launch how;
        how.args = c.args;
        how.cwd = dir.path;
        how.in = c.in;
        how.in_bytes = "data";
        Ran r = launch(how);
        EXPECT_EQ(r.status, 255) << describe(how);
        EXPECT_EQ(r.out, BANNER_LINE + c.out) << describe(how);
        EXPECT_EQ(list_dir(dir.path), names) << describe(how);
    }
}

// An output name that can never exist is refused once the input is open,
// before any of it is read: here the input is a FIFO holding bytes whose
// writer never finishes, so a program that read would take the bytes and
// then wait forever.
TEST(cli_outputs, an_output_name_that_cannot_exist_is_refused_before_reading) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "in.fifo").c_str(), 0600), 0);
    errno = 0;
    const long name_max = pathconf(dir.path.c_str(), _PC_NAME_MAX);
    ASSERT_GT(name_max, 8) << std::strerror(errno);
    const std::string too_long(size_t(name_max) + 1, 'n');
    const std::string too_long_text = std::strerror(ENAMETOOLONG);
    const std::string enoent = std::strerror(ENOENT);
    struct Case {
        const char* command;
        std::string out_name;
        std::string message;  // after the banner
    };
    const Case cases[] = {
        {"c", too_long, "Error: cannot create " + too_long + ": " + too_long_text + "\n"},
        {"d", too_long, "Error: cannot create " + too_long + ": " + too_long_text + "\n"},
        {"c", "nodir/" + too_long, "Error: cannot create nodir/" + too_long + ": " + enoent + "\n"},
        {"c", "nodir/out", "Error: cannot create nodir/out: " + enoent + "\n"},
    };
    const std::string held(4096, 'x');
    for (const Case& c : cases) {
        const std::string label = std::string(c.command) + " into " + c.out_name;
        // Both ends on our side: the program's open does not wait, and what
        // it leaves in the FIFO is counted afterwards.
        int fifo = open((dir / "in.fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo, 0);
        ASSERT_EQ(write(fifo, held.data(), held.size()), ssize_t(held.size()));
        Launch how;
        how.args = {c.command, "in.fifo", c.out_name};
        how.cwd = dir.path;
        Running child = dova_test::start_program(how);
        ASSERT_GT(child.pid, 0);
        Ran r = dova_test::finish_program(child, 20);
        int unread = -1;
        EXPECT_EQ(ioctl(fifo, FIONREAD, &unread), 0);
        close(fifo);
        EXPECT_FALSE(r.timed_out) << label;
        EXPECT_EQ(r.status, 255) << label;
        EXPECT_EQ(r.out, BANNER_LINE + c.message) << label;
        EXPECT_EQ(unread, int(held.size())) << label << ": the input was read";
        EXPECT_EQ(list_dir(dir.path), std::set<std::string>{"in.fifo"}) << label;
    }
}

TEST(cli_outputs, permission_denied_is_named_as_such) {
    // Root reads everything: the program runs as nobody then.
    TempDir top;
    const std::string dir = top / "work";
    std::filesystem::create_directory(dir);
    ASSERT_EQ(chmod(top.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    write_file(dir + "/secret", "not for you");
    write_file(dir + "/open", dova_test::text_like(5000, 38));
    ASSERT_EQ(chmod((dir + "/secret").c_str(), 0), 0);
    ASSERT_EQ(chmod((dir + "/open").c_str(), 0644), 0);
    std::filesystem::create_directory(dir + "/locked");
    ASSERT_EQ(chmod((dir + "/locked").c_str(), 0555), 0);
    const std::string denied = std::strerror(EACCES);
    struct Case {
        std::vector<std::string> args;
        std::string out;  // after the banner
    };
    const Case cases[] = {
        {{"c", "secret", "out"}, "Error: cannot open secret: " + denied + "\n"},
        {{"d", "secret", "out"}, "Error: cannot open secret: " + denied + "\n"},
        {{"t", "secret"}, "Error: cannot open secret: " + denied + "\n"},
        {{"h", "secret"}, "Error: cannot open secret: " + denied + "\n"},
        {{"l", "secret"}, "Error: cannot open secret: " + denied + "\n"},
        {{"c", "open", "locked/out"}, "Error: cannot create locked/out: " + denied + "\n"},
    };
    for (const Case& c : cases) {
        Launch how;
        how.args = c.args;
        how.cwd = dir;
        how.unprivileged = true;
        Ran r = launch(how);
        if (r.status == 126) GTEST_SKIP() << "cannot drop privileges here";
        EXPECT_EQ(r.status, 255) << describe(how);
        EXPECT_EQ(r.out, BANNER_LINE + c.out) << describe(how);
        EXPECT_FALSE(file_exists(dir + "/out")) << describe(how);
        EXPECT_EQ(list_dir(dir + "/locked").size(), 0u);
    }
}

}  // namespace
}  // namespace dova
