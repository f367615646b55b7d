/*
 * Checks the file layer against real files, pipes, a pseudo-terminal and child processes: opening
 * inputs, writing an output under a temporary name and then committing or aborting it, and
 * streaming to standard output. Bodies that end, limit or reconfigure their process run in a
 * forked child, and the parent judges them by the ChildEnd it collects, with small exit codes
 * marking the step that went wrong. Commit tests mostly pair meta_of, which records an input's
 * metadata, with write_output, which creates, writes and commits in one go. The replaceable calls
 * in files_sys, standard input, the umask and the working directory belong to the whole process,
 * so a test that changes one puts it back before it ends.
 */
#include "cli/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace dova {
namespace {

using dova_test::read_file;
using dova_test::TempDir;
using dova_test::write_file;

// The signals sent in the clean-up test and looked for in the mask check. A signal added here is
// covered by both.
constexpr int FATAL[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Data sizes below are given relative to the writer's buffer, so they stay on the intended side of
// its boundary if the length changes.
constexpr size_t BUF = FdWriter::BUFFER_LEN;

// ------------------------------------------------------------ helpers

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A directory that can't be opened looks the same as an empty one, so a check for emptiness
    // means something only while the directory exists.
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        // Copied at once, because the entry returned by readdir may be overwritten by the next
        // call.
        std::string name = e->d_name;
        // Other names with a leading dot are kept: temporary outputs start with one, and the tests
        // must be able to see them.
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    // readdir gives no fixed order. Sorting here and in names() lets the two lists be compared
    // with a plain ==.
    std::sort(names.begin(), names.end());
    return names;
}

// The expected counterpart of entries(): sorted the same way, so a caller may list the names in
// whatever order reads best. names({}) stands for an empty directory.
std::vector<std::string> names(std::initializer_list<const char*> list) {
    std::vector<std::string> v(list.begin(), list.end());
    std::sort(v.begin(), v.end());
    return v;
}

// Keeps embedded zero bytes, since the length comes from the iterators and not from a terminator.
std::string as_string(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// How a child ended. `code` stays -1 unless the child exited by itself, so a check for 0 also
// fails after a signal, a time-out or a failed wait. `signal` has a meaning only while `signaled`
// is true.
struct ChildEnd {
    bool signaled = false;
    int signal = 0;
    int code = -1;
    bool timed_out = false;  // killed by us after the time limit
};

// Forks; the child starts from default signal actions and an empty mask
// (a test runner may have changed either), makes no core dump, runs
// `body` and exits with its value. The child must not use gtest macros.
pid_t fork_child(const std::function<int()>& body) {
    // Pending stdio text would be copied into the child along with the buffers and could then be
    // printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // _exit skips the exit handlers, static destructors and stdio buffers inherited from the test
    // runner. Locals of `body` have already been destroyed when it returns, so an OutputFile in it
    // still runs its destructor. An exit status keeps 8 bits, so bodies return values from 0 to
    // 255.
    _exit(body());
}

// Waits for the child; one still running after `limit_ms` (a signal that
// should have ended it did not) is killed, so the test fails, not hangs.
ChildEnd wait_child(pid_t pid, int limit_ms = 10000) {
    ChildEnd end;
    int status = 0;
    // Counts sleeps of one millisecond rather than reading a clock, so the default of 10000 means
    // at least ten seconds.
    for (int waited_ms = 0;; waited_ms++) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) break;
        // An interrupted wait is tried again; after another error there is no status to decode,
        // and the defaults in `end` make the caller's checks fail.
        if (got < 0 && errno != EINTR) return end;
        if (waited_ms == limit_ms) {
            end.timed_out = true;
            // SIGKILL can't be caught or blocked, so the blocking wait that follows comes to an
            // end and reaps the child. Its status is left undecoded: `signaled` stays false, and
            // the kill isn't mistaken for the signal under test.
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return end;
        }
        usleep(1000);
    }
    if (WIFSIGNALED(status)) {
        end.signaled = true;
        end.signal = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        end.code = WEXITSTATUS(status);
    }
    return end;
}

// For bodies that end without help. A test that has to act while its child runs calls fork_child
// and wait_child separately.
ChildEnd run_child(const std::function<int()>& body) { return wait_child(fork_child(body)); }

// Runs body in a child without root's privileges: as nobody when this
// process is root, else as the current user.
ChildEnd run_unprivileged(const std::function<int()>& body) {
    return run_child([&] {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. 99 tells a failed switch apart from the codes that the bodies return.
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            return 99;
        return body();
    });
}

// Reads an input to its end.
std::string read_all(InputFile& in) {
    std::string got;
    uint8_t block[4096];
    for (;;) {
        int64_t n = in.Read(block, sizeof block);
        // The end of the input (0) and an error (negative) both stop the loop. A caller that must
        // tell them apart looks at in.sys_errno afterwards, as the non-blocking test does.
        if (n <= 0) break;
        got.append(reinterpret_cast<const char*>(block), size_t(n));
    }
    return got;
}

// The metadata of a regular input file, as Open records it.
FileMeta meta_of(const std::string& path) {
    // The record is returned by value and outlives the InputFile. Tests that don't care about mode
    // and times pass /dev/null, which isn't a regular file and so has none to hand on.
    InputFile in;
    EXPECT_EQ(in.Open(path.c_str()), InputOpen::ok) << path;
    return in.meta;
}

bool fatal_signals_unblocked() {
    // With a null new set, pthread_sigmask changes nothing and just reports the current mask.
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    for (int sig : FATAL)
        if (sigismember(&now, sig)) return false;
    return true;
}

// Puts test doubles in place of the rename and the link for one scope.
int g_rename_errno = 0;  // what the fake no-replace rename fails with
int g_link_errno = 0;    // 0: the real link
// Counts failed calls too, so a test can tell a refused link from one that was not tried.
// FakeSysCalls sets it back to 0.
int g_link_calls = 0;
// Moves nothing and fails on each call, which leaves Commit to choose between its fallback and
// reporting the error.
int fake_rename(const char*, const char*) {
    errno = g_rename_errno;
    return -1;
}
// Makes a real link when no error is set, so the fallback can be followed through to files on the
// disk.
int fake_link(const char* from, const char* to) {
    g_link_calls++;
    if (g_link_errno == 0) return link(from, to);
    errno = g_link_errno;
    return -1;
}
// The fakes are plain functions without state of their own, so their error numbers travel in the
// globals above. `saved` is initialised before the constructor's body runs and therefore holds the
// previous calls; the destructor puts them back however the scope is left.
struct FakeSysCalls {
    FilesSysCalls saved = files_sys;
    FakeSysCalls(int rename_errno, int link_errno) {
        g_rename_errno = rename_errno;
        g_link_errno = link_errno;
        g_link_calls = 0;
        files_sys = {fake_rename, fake_link};
    }
    ~FakeSysCalls() { files_sys = saved; }
};

// Writes `data` through a fresh OutputFile for `final_name` and commits it.
CommitStatus write_output(const std::string& final_name, const std::string& data,
                          const FileMeta& meta, bool force = false) {
    // Create returns the error number itself rather than leaving it in errno, which is why
    // strerror gets `err`. The checks here don't stop the function, so Commit runs and its status
    // reaches the caller even after a failed step.
    OutputFile out;
    int err = out.Create(final_name.c_str());
    EXPECT_EQ(err, 0) << std::strerror(err);
    EXPECT_TRUE(out.Write(data.data(), data.size()));
    return out.Commit(meta, force);
}

// ------------------------------------------------------------ signals

TEST(files, each_fatal_signal_removes_the_temporary_output_and_kills) {
    // The signal ends the process that receives it, so each one gets its own child and directory.
    for (int sig : FATAL) {
        TempDir dir;
        std::string final_name = dir / "out.dova";
        // The child sends one byte through this pipe once its output is on the disk. Without it
        // the parent could send the signal before there was anything to remove.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork_child([&] {
            close(ready[0]);
            files_install_signal_handlers();
            OutputFile out;
            if (out.Create(final_name.c_str()) != 0) return 2;
            // Past the buffer, so bytes are on the disk when the signal comes.
            std::vector<uint8_t> data(BUF + 10, 'x');
            if (!out.Write(data.data(), data.size())) return 3;
            if (write(ready[1], "r", 1) != 1) return 4;
            // pause returns when a handler has run and returned, so the loop keeps the child
            // alive: a handler that fails to kill shows up as a time-out.
            for (;;) pause();
        });
        // While the parent held a write end itself, the read below would wait for ever if the
        // child ended early. With it closed, that read returns 0 and the assertion fails at once.
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1) << "child did not get ready, signal " << sig;
        close(ready[0]);
        // Looks while the child is paused: the one entry must carry the temporary name, with
        // nothing under the final name yet. This also proves that the later check for an empty
        // directory has something to detect.
        std::vector<std::string> during = entries(dir.path);
        ASSERT_EQ(during.size(), 1u);
        EXPECT_EQ(during[0].rfind(".out.dova.", 0), 0u) << during[0];
        ASSERT_EQ(kill(pid, sig), 0);
        ChildEnd end = wait_child(pid);
        EXPECT_FALSE(end.timed_out) << "signal " << sig << " did not end the child";
        // The child must be killed by the signal itself, not exit with a code after cleaning up,
        // so that a waiting shell sees the interruption.
        EXPECT_TRUE(end.signaled) << "signal " << sig << " exit " << end.code;
        EXPECT_EQ(end.signal, sig);
        EXPECT_TRUE(entries(dir.path).empty()) << "signal " << sig;
    }
}

TEST(files, a_signal_ignored_at_start_stays_ignored) {
    TempDir dir;
    std::string final_name = dir / "out";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork_child([&] {
        close(ready[0]);
        signal(SIGHUP, SIG_IGN);  // as nohup leaves it
        files_install_signal_handlers();
        OutputFile out;
        if (out.Create(final_name.c_str()) != 0) return 2;
        if (write(ready[1], "r", 1) != 1) return 4;
        for (;;) pause();
    });
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    // The child survives SIGHUP and its output is still there; SIGTERM
    // then ends it the usual way.
    usleep(50 * 1000);
    // The pause before this gives a handler installed by mistake the time to run and remove the
    // file.
    EXPECT_EQ(entries(dir.path).size(), 1u);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ChildEnd end = wait_child(pid);
    EXPECT_FALSE(end.timed_out);
    EXPECT_TRUE(end.signaled);
    // Also proves that the child lived through SIGHUP: had that killed it, the status would name
    // SIGHUP instead.
    EXPECT_EQ(end.signal, SIGTERM);
    EXPECT_TRUE(entries(dir.path).empty());
}

TEST(files, create_commit_and_abort_leave_the_signals_unblocked) {
    TempDir dir;
    FileMeta meta = meta_of("/dev/null");
    for (bool commit : {true, false}) {
        OutputFile out;
        ASSERT_EQ(out.Create((dir / "out").c_str()), 0);  // the name is copied
        EXPECT_TRUE(fatal_signals_unblocked());
        if (commit)
            EXPECT_EQ(out.Commit(meta, false).result, CommitResult::ok);
        else
            out.Abort();
        EXPECT_TRUE(fatal_signals_unblocked()) << (commit ? "commit" : "abort");
        EXPECT_EQ(entries(dir.path), commit ? names({"out"}) : names({}));
        // The commit round leaves "out" behind, and the abort round that follows expects an empty
        // directory. After an abort there is nothing to unlink, and the failure doesn't matter.
        unlink((dir / "out").c_str());
    }
}

// --------------------------------------------------- descriptors 0..2

TEST(files, closed_std_descriptors_get_dev_null) {
    struct stat null_st;
    ASSERT_EQ(stat("/dev/null", &null_st), 0);
    // Bit fd of the mask closes descriptor fd, so 1 to 7 are the seven ways to close at least one
    // of the three. For example, 5 closes 0 and 2 and leaves 1 open.
    for (int closed_mask = 1; closed_mask < 8; closed_mask++) {
        ChildEnd end = run_child([&] {
            for (int fd = 0; fd < 3; fd++)
                if (closed_mask & (1 << fd)) close(fd);
            if (!files_guard_std_descriptors()) return 10;
            for (int fd = 0; fd < 3; fd++) {
                struct stat st;
                // The tens of the exit code name the check and the last digit the descriptor: 41
                // means that descriptor 1 was opened with the wrong access mode.
                if (fstat(fd, &st) != 0) return 20 + fd;
                bool open_before = (closed_mask & (1 << fd)) == 0;
                // A descriptor that was open before the call may be anything the test runner
                // supplied, so it is checked just for still being open.
                if (open_before) continue;
                // The device number identifies /dev/null itself; being a character device would
                // also be true of a terminal.
                if (!S_ISCHR(st.st_mode) || st.st_rdev != null_st.st_rdev) return 30 + fd;
                int want = fd == 0 ? O_RDONLY : O_WRONLY;
                if ((fcntl(fd, F_GETFL) & O_ACCMODE) != want) return 40 + fd;
            }
            // The point of it: the next file opened is not standard output.
            int next = open("/dev/null", O_RDONLY);
            // open returns the lowest free number, so a result under 3 means that a standard
            // descriptor was still closed.
            return next >= 3 ? 0 : 50;
        });
        EXPECT_FALSE(end.signaled);
        EXPECT_EQ(end.code, 0) << "closed mask " << closed_mask;
    }
}

TEST(files, fd_is_terminal_tells_a_pseudo_terminal_from_pipes_and_files) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process. The slave side can be opened only after grantpt and unlockpt.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a static buffer, so the name is copied into a string.
    std::string slave_name = ptsname(master);
    int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    EXPECT_TRUE(fd_is_terminal(slave));

    InputFile tty;
    ASSERT_EQ(tty.Open(slave_name.c_str()), InputOpen::ok);
    EXPECT_TRUE(tty.IsTerminal());
    EXPECT_FALSE(tty.meta.regular);
    // -1 stands for a length that isn't known in advance, as opposed to 0 for an input known to be
    // empty.
    EXPECT_EQ(tty.size_hint, -1);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_FALSE(fd_is_terminal(fds[0]));
    InputFile file;
    ASSERT_EQ(file.Open("/proc/self/status"), InputOpen::ok);
    EXPECT_FALSE(file.IsTerminal());
    // A bad descriptor counts as no terminal rather than as an error of its own.
    EXPECT_FALSE(fd_is_terminal(-1));
    close(fds[0]);
    close(fds[1]);
    close(slave);
    close(master);
}

// ------------------------------------------------------------- inputs

TEST(files, input_open_errors_are_classified) {
    TempDir dir;
    write_file(dir / "file", std::string("x"));
    struct Case {
        std::string name;
        InputOpen want;
        int want_errno;
    };
    // The third name uses a regular file as if it were a directory. That gives ENOTDIR, which must
    // not be taken for a missing file although nothing can exist under that name.
    const Case cases[] = {
        {dir / "missing", InputOpen::not_found, ENOENT},
        {dir.path, InputOpen::is_directory, EISDIR},
        {dir / "file/below", InputOpen::failed, ENOTDIR},
    };
    for (const Case& c : cases) {
        InputFile in;
        EXPECT_EQ(in.Open(c.name.c_str()), c.want) << c.name;
        EXPECT_EQ(in.sys_errno, c.want_errno) << c.name;
        EXPECT_EQ(in.fd, -1) << c.name;
    }
}

TEST(files, input_without_read_permission_is_an_open_failure) {
    TempDir dir;
    // The child may run as another user and needs to search the directory. Otherwise the open
    // would fail with EACCES because of the directory, and the file's own mode would go untested.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    std::string name = dir / "secret";
    write_file(name, std::string("x"));
    ASSERT_EQ(chmod(name.c_str(), 0), 0);
    // Root may read a file whatever its mode, so the refusal shows only in an unprivileged
    // process.
    ChildEnd end = run_unprivileged([&] {
        InputFile in;
        if (in.Open(name.c_str()) != InputOpen::failed) return 1;
        return in.sys_errno == EACCES ? 0 : 2;
    });
    EXPECT_EQ(end.code, 0);
}

// Where the input comes from, and the length it is measured to have.
TEST(files, size_hint_measures_regular_files_only) {
    TempDir dir;
    std::vector<uint8_t> data = dova_test::random_bytes(1000, 7);
    std::string file = dir / "data";
    std::string empty = dir / "empty";
    std::string fifo = dir / "fifo";
    write_file(file, data);
    write_file(empty, std::string());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Holds the FIFO open for writing so opening it for reading does not wait.
    int fifo_writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fifo_writer, 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);

    struct Case {
        const char* label;
        std::string name;     // "-": standard input from stdin_path or the pipe
        std::string stdin_path;
        off_t stdin_offset;
        int64_t want;
    };
    // A known length is what remains from the current offset: 1000 - 300 = 700 at offset 300, and
    // 0 rather than -4000 at offset 5000. The /proc and /sys files are regular by type but report
    // sizes that don't match their contents, so for them the answer must be "unknown".
    const Case cases[] = {
        {"named file", file, "", 0, 1000},
        {"empty file", empty, "", 0, 0},
        {"/proc file of length 0", "/proc/self/status", "", 0, -1},
        {"character device", "/dev/null", "", 0, -1},
        {"/sys attribute, a page long by its size", "/sys/kernel/uevent_seqnum", "", 0, -1},
        {"FIFO", fifo, "", 0, -1},
        {"stdin from a file", "-", file, 0, 1000},
        {"stdin from a file at an offset", "-", file, 300, 700},
        {"stdin at the end of a file", "-", file, 1000, 0},
        {"stdin past the end of a file", "-", file, 5000, 0},
        {"stdin from a pipe", "-", "", 0, -1},
    };
    // Keeps the runner's standard input, which the cases replace, so that it can be put back after
    // the loop.
    int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    for (const Case& c : cases) {
        // The attribute may be absent or unreadable, for instance in a container. The case is then
        // left out instead of failing.
        if (c.name.rfind("/sys/", 0) == 0 && access(c.name.c_str(), R_OK) != 0) continue;
        if (c.name == "-") {
            // The pipe's end is duplicated because `fd` is closed below, and pipe_fds[0] must last
            // until the end of the test.
            int fd = c.stdin_path.empty() ? dup(pipe_fds[0]) : open(c.stdin_path.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            // A pipe can't be sought, so there the failure is accepted; for a file the offset must
            // really be set, or the lengths below would be wrong.
            ASSERT_EQ(lseek(fd, c.stdin_offset, SEEK_SET) >= 0 || c.stdin_path.empty(), true);
            ASSERT_EQ(dup2(fd, 0), 0);
            close(fd);
        }
        InputFile in;
        ASSERT_EQ(in.Open(c.name.c_str()), InputOpen::ok) << c.label;
        EXPECT_EQ(in.size_hint, c.want) << c.label;
        EXPECT_EQ(in.is_stdin, c.name == "-") << c.label;
        // Standard input from the pipe isn't read: its write end is open in this process and
        // nothing is written, so the read would wait for ever.
        if (c.name == "-" && !c.stdin_path.empty()) {
            // Offset 5000 is clamped to the 1000 bytes there are, which makes the expected text
            // empty and keeps the iterator inside the data.
            size_t from = std::min<size_t>(size_t(c.stdin_offset), data.size());
            EXPECT_EQ(read_all(in), std::string(data.begin() + ptrdiff_t(from), data.end()))
                << c.label;
            in.Close();
            EXPECT_NE(fcntl(0, F_GETFD), -1) << "closing must leave stdin open: " << c.label;
        }
    }
    ASSERT_EQ(dup2(saved_stdin, 0), 0);
    close(saved_stdin);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(fifo_writer);
}

TEST(files, a_file_of_length_0_with_data_is_read_whole) {
    InputFile in;
    ASSERT_EQ(in.Open("/proc/self/status"), InputOpen::ok);
    EXPECT_TRUE(in.meta.regular);
    EXPECT_EQ(in.size_hint, -1);
    // The probed byte comes first, then the rest from the descriptor.
    std::string got = read_all(in);
    // A lost probed byte would leave "ame:" at the start and a repeated one "NName:", so the
    // prefix catches both. The search for the Pid line shows that reading went on past the
    // beginning.
    EXPECT_EQ(got.rfind("Name:\t", 0), 0u) << got.substr(0, 20);
    EXPECT_NE(got.find("\nPid:\t"), std::string::npos);

    TempDir dir;
    write_file(dir / "empty", std::string());
    InputFile empty;
    ASSERT_EQ(empty.Open((dir / "empty").c_str()), InputOpen::ok);
    uint8_t b;
    // With a truly empty file the probe finds nothing, and the first Read must report the end at
    // once.
    EXPECT_EQ(empty.Read(&b, 1), 0);
}

TEST(files, only_a_lone_dash_is_standard_input) {
    TempDir dir;
    write_file(dir / "-", std::string("the file named dash"));
    write_file(dir / "-x", std::string("the file named dash x"));
    // An open descriptor on the old directory lets fchdir return to it without relying on its
    // path.
    int cwd = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(cwd, 0);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // Results are collected and compared later: an assertion inside the loop could leave the
    // function while the process was still in the temporary directory.
    std::vector<std::string> texts;
    bool any_stdin = false;
    for (const char* name : {"./-", "-x"}) {
        InputFile in;
        texts.push_back(in.Open(name) == InputOpen::ok ? read_all(in) : "(not opened)");
        any_stdin = any_stdin || in.is_stdin;
    }
    ASSERT_EQ(fchdir(cwd), 0);
    close(cwd);
    EXPECT_FALSE(any_stdin);
    EXPECT_EQ(texts, (std::vector<std::string>{"the file named dash", "the file named dash x"}));
}

// ------------------------------------------------------------ outputs

TEST(files, the_temporary_file_is_private_and_beside_its_output) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    // 255 bytes is the usual limit for one name on Linux file systems. The temporary name adds a
    // dot before the base, a dot after it and 6 characters, so 255 - 8 = 247 bytes of the base
    // fit.
    const std::string long_base(255, 'L');
    std::string two_byte_chars;
    // The two bytes are one UTF-8 character. 127 of them make 254 bytes, and the "x" added below
    // brings the name to 255. A cut at 247 would split the 124th character, so 246 bytes are
    // expected, which is 123 whole ones.
    for (int i = 0; i < 127; i++) two_byte_chars += "\xC3\xA9";
    struct Case {
        std::string final_name;
        std::string want_prefix;  // of the temporary name, then 6 characters
    };
    const Case cases[] = {
        {dir / "out.dova", dir / ".out.dova."},
        {dir / "sub/out", dir / "sub/.out."},
        // Cut short so that the temporary name is still one valid entry,
        // and at a character's first byte: 2-byte characters from the
        // start, so byte 247 is the second half of one.
        {dir / long_base, dir / ("." + std::string(247, 'L') + ".")},
        {dir / (two_byte_chars + "x"), dir / ("." + two_byte_chars.substr(0, 246) + ".")},
    };
    FileMeta meta = meta_of("/dev/null");
    for (const Case& c : cases) {
        OutputFile out;
        ASSERT_EQ(out.Create(c.final_name.c_str()), 0) << c.final_name;
        std::string temp = out.TempName();
        EXPECT_EQ(temp.rfind(c.want_prefix, 0), 0u) << temp;
        // The prefix check alone would accept a name of the wrong length; 6 more characters must
        // follow it and nothing else.
        EXPECT_EQ(temp.size(), c.want_prefix.size() + 6) << temp;
        struct stat st;
        ASSERT_EQ(stat(temp.c_str(), &st), 0) << temp;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // While it is being written, the data can be read by its owner alone, whatever mode the
        // finished output will get.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << temp;
        // A program started with exec while the output is open must not inherit the descriptor.
        EXPECT_NE(fcntl(out.writer.fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_TRUE(out.Write("abc", 3));
        ASSERT_EQ(out.Commit(meta, false).result, CommitResult::ok);
        EXPECT_EQ(as_string(read_file(c.final_name)), "abc");
        EXPECT_NE(stat(temp.c_str(), &st), 0) << "temporary name still there: " << temp;
        EXPECT_STREQ(out.TempName(), "");
    }

    // A name without a directory lands in the current one.
    int cwd = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(cwd, 0);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    std::string temp;
    {
        // The name is relative, so this block has to end before fchdir: the destructor can remove
        // the temporary file only while the name still leads to it.
        OutputFile out;
        if (out.Create("plain") == 0) temp = out.TempName();
    }
    ASSERT_EQ(fchdir(cwd), 0);
    close(cwd);
    EXPECT_EQ(temp.rfind(".plain.", 0), 0u) << temp;
}

TEST(files, create_failures_return_errno_and_leave_nothing) {
    TempDir dir;
    write_file(dir / "file", std::string("x"));
    struct Case {
        std::string name;
        int want;
    };
    // pathconf also returns -1 when there is no limit, and leaves errno alone then. Clearing it
    // first makes the message below tell the two cases apart.
    errno = 0;
    const long name_max = pathconf(dir.path.c_str(), _PC_NAME_MAX);
    ASSERT_GT(name_max, 8) << std::strerror(errno);
    const std::string too_long(size_t(name_max) + 1, 'n');
    // A trailing slash asks for a directory, so "sub/" is refused although no such directory
    // exists. In the last case both the directory and the length are wrong, and the missing
    // directory is the error to report.
    const Case cases[] = {
        {dir / "no-such-dir/out", ENOENT},
        {dir / "file/out", ENOTDIR},
        {dir / "sub/", EISDIR},
        // The rename at the end could never give it this name.
        {dir / too_long, ENAMETOOLONG},
        {dir / ("no-such-dir/" + too_long), ENOENT},
    };
    for (const Case& c : cases) {
        OutputFile out;
        EXPECT_EQ(out.Create(c.name.c_str()), c.want) << c.name;
        EXPECT_STREQ(out.TempName(), "");
    }
    EXPECT_EQ(entries(dir.path), names({"file"}));

    // One recorded temporary name per process: a second open output is
    // refused, and the first one's end frees the place.
    {
        // `first` holds the single place until the block ends. Its destructor then frees it
        // without a commit or an explicit abort, which is what the Create after the block relies
        // on.
        OutputFile first;
        ASSERT_EQ(first.Create((dir / "a").c_str()), 0);
        OutputFile second;
        EXPECT_EQ(second.Create((dir / "b").c_str()), EBUSY);
    }
    OutputFile again;
    EXPECT_EQ(again.Create((dir / "b").c_str()), 0);
}

TEST(files, create_in_a_directory_without_write_permission_fails) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    std::string locked = dir / "locked";
    // Mode 0555 lets the directory be searched but takes write permission even from its owner, so
    // the EACCES comes from creating the entry.
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    ChildEnd end = run_unprivileged([&] {
        OutputFile out;
        return out.Create((locked + "/out").c_str()) == EACCES ? 0 : 1;
    });
    EXPECT_EQ(end.code, 0);
    EXPECT_TRUE(entries(locked).empty());
}

TEST(files, abort_and_destructor_remove_the_temporary_file) {
    TempDir dir;
    // Three buffers' worth ensures that part of the data has reached the disk, so the removal is
    // tested on a file with contents and not just an empty one.
    std::vector<uint8_t> data(3 * BUF, 'z');
    for (bool explicit_abort : {true, false}) {
        {
            OutputFile out;
            ASSERT_EQ(out.Create((dir / "out").c_str()), 0);
            ASSERT_TRUE(out.Write(data.data(), data.size()));
            if (explicit_abort) {
                out.Abort();
                EXPECT_TRUE(entries(dir.path).empty());
                out.Abort();  // twice is harmless
            }
        }
        EXPECT_TRUE(entries(dir.path).empty()) << (explicit_abort ? "abort" : "destructor");
    }
}

TEST(files, write_keeps_every_byte_around_the_buffer_size) {
    TempDir dir;
    FileMeta meta = meta_of("/dev/null");
    // The sums meet the boundary in different ways. BUF - 1, 2, BUF - 1 lets a small write
    // straddle it and ends at exactly 2 * BUF; 7, 3 * BUF, 5 brings a large write while 7 bytes
    // still wait and must go first; the last list contains an empty write, fills the buffer
    // exactly (1 + 0 + BUF - 2 + 1) and then adds one byte. The empty list must still produce a
    // file.
    const std::vector<std::vector<size_t>> chunkings = {
        {},
        {1},
        {BUF - 1, 1},
        {BUF},
        {BUF + 1},
        {BUF - 1, 2, BUF - 1},
        {7, 3 * BUF, 5},
        {1, 0, BUF - 2, 1, 1},
    };
    uint64_t seed = 1;
    for (const std::vector<size_t>& chunks : chunkings) {
        std::string want;
        std::string label;
        std::string final_name = dir / ("out" + std::to_string(seed));
        OutputFile out;
        ASSERT_EQ(out.Create(final_name.c_str()), 0);
        for (size_t n : chunks) {
            // A new seed for each piece gives neighbouring pieces different contents, so a block
            // that is swapped or written twice shows up in the comparison.
            std::vector<uint8_t> piece = dova_test::random_bytes(n, seed++);
            want.append(piece.begin(), piece.end());
            label += std::to_string(n) + " ";
            ASSERT_TRUE(out.Write(piece.data(), piece.size()));
        }
        ASSERT_EQ(out.Commit(meta, false).result, CommitResult::ok) << label;
        // Compared inside EXPECT_TRUE so that a failure prints the chunk sizes and not megabytes
        // of random bytes.
        EXPECT_TRUE(as_string(read_file(final_name)) == want) << "chunks " << label;
        // The file name is built from the seed. The empty list doesn't advance it in the inner
        // loop, so without this step the next list would reuse "out1" and its commit would be
        // refused.
        seed++;
    }
}

TEST(files, commit_never_replaces_a_name_that_appeared_meanwhile) {
    TempDir dir;
    std::string final_name = dir / "out";
    OutputFile out;
    ASSERT_EQ(out.Create(final_name.c_str()), 0);
    ASSERT_TRUE(out.Write("new", 3));
    // The name was free at Create and is taken now, so the refusal has to come from the commit
    // itself.
    write_file(final_name, std::string("old"));
    CommitStatus st = out.Commit(meta_of("/dev/null"), false);
    EXPECT_EQ(st.result, CommitResult::exists);
    // The refused commit must also have removed its temporary file; the entry left is the one
    // written by the test.
    EXPECT_EQ(entries(dir.path), names({"out"}));
    EXPECT_EQ(as_string(read_file(final_name)), "old");
}

TEST(files, rename_fallback_through_link) {
    struct Case {
        const char* label;
        int rename_errno;
        int link_errno;  // 0: the real link
        bool taken_before;
        CommitResult want;
        int want_errno;
        int want_link_calls;
    };
    // EINVAL and ENOSYS mean that the file system or the kernel doesn't offer a rename that
    // refuses to replace, so a link followed by an unlink stands in for it. Other errors concern
    // the operation itself and must be reported unchanged, with no link tried. A taken name is an
    // outcome of its own, so its error number is 0.
    const Case cases[] = {
        {"EINVAL: link and unlink", EINVAL, 0, false, CommitResult::ok, 0, 1},
        {"ENOSYS: link and unlink", ENOSYS, 0, false, CommitResult::ok, 0, 1},
        {"link refused too (vfat)", EINVAL, EPERM, false, CommitResult::failed, EPERM, 1},
        {"link finds the name taken", EINVAL, 0, true, CommitResult::exists, 0, 1},
        {"other errors do not fall back", EXDEV, 0, false, CommitResult::failed, EXDEV, 0},
        {"nor does permission denied", EACCES, 0, false, CommitResult::failed, EACCES, 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string final_name = dir / "out";
        if (c.taken_before) write_file(final_name, std::string("old"));
        CommitStatus st;
        {
            FakeSysCalls fake(c.rename_errno, c.link_errno);
            st = write_output(final_name, "new", meta_of("/dev/null"));
            EXPECT_EQ(g_link_calls, c.want_link_calls) << c.label;
        }
        EXPECT_EQ(st.result, c.want) << c.label;
        EXPECT_EQ(st.sys_errno, c.want_errno) << c.label;
        // The name is there afterwards either because the commit worked or because it was taken
        // before. In the remaining cases the directory must be empty, without a temporary file.
        bool kept = c.taken_before || c.want == CommitResult::ok;
        EXPECT_EQ(entries(dir.path), kept ? names({"out"}) : names({})) << c.label;
        if (kept) {
            EXPECT_EQ(as_string(read_file(final_name)), c.taken_before ? "old" : "new")
                << c.label;
        }
    }
}

TEST(files, force_replaces_only_a_regular_file_that_is_not_the_input) {
    enum class Existing { nothing, regular, symlink, dangling_symlink, directory, fifo,
                          the_input, hard_link_to_input };
    struct Case {
        const char* label;
        Existing existing;
        CommitResult want;
    };
    const Case cases[] = {
        {"nothing there", Existing::nothing, CommitResult::ok},
        {"regular file", Existing::regular, CommitResult::ok},
        {"symbolic link", Existing::symlink, CommitResult::exists},
        {"dangling symbolic link", Existing::dangling_symlink, CommitResult::exists},
        {"directory", Existing::directory, CommitResult::exists},
        {"FIFO", Existing::fifo, CommitResult::exists},
        {"the input itself", Existing::the_input, CommitResult::exists},
        {"a hard link to the input", Existing::hard_link_to_input, CommitResult::exists},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string input = dir / "in";
        std::string other = dir / "other";
        write_file(input, std::string("input"));
        write_file(other, std::string("other"));
        std::string final_name = dir / "out";
        switch (c.existing) {
            case Existing::nothing:
                break;
            case Existing::regular:
                write_file(final_name, std::string("old"));
                break;
            case Existing::symlink:
                // The target is relative to the link's own directory. A commit that followed the
                // link would overwrite "other", which is why that file's contents are checked at
                // the end of the round.
                ASSERT_EQ(symlink("other", final_name.c_str()), 0);
                break;
            case Existing::dangling_symlink:
                ASSERT_EQ(symlink("nowhere", final_name.c_str()), 0);
                break;
            case Existing::directory:
                ASSERT_EQ(mkdir(final_name.c_str(), 0755), 0);
                break;
            case Existing::fifo:
                ASSERT_EQ(mkfifo(final_name.c_str(), 0600), 0);
                break;
            case Existing::the_input:
                // Output and input are now the same path, so replacing it would destroy the data
                // being read.
                final_name = input;
                break;
            case Existing::hard_link_to_input:
                // A different name for the same file: comparing paths would miss it, and the input
                // must be recognised by its identity.
                ASSERT_EQ(link(input.c_str(), final_name.c_str()), 0);
                break;
        }
        struct stat before;
        // lstat describes a symbolic link itself and not its target, so it also finds the dangling
        // one.
        bool had_entry = lstat(final_name.c_str(), &before) == 0;
        CommitStatus st = write_output(final_name, "new", meta_of(input), true);
        EXPECT_EQ(st.result, c.want) << c.label;
        struct stat after;
        if (c.want == CommitResult::ok) {
            EXPECT_EQ(as_string(read_file(final_name)), "new") << c.label;
        } else {
            ASSERT_EQ(lstat(final_name.c_str(), &after), 0) << c.label;
            EXPECT_TRUE(had_entry);
            // The same inode and mode mean that the entry was left alone, not removed and made
            // again as the same kind of thing.
            EXPECT_EQ(after.st_ino, before.st_ino) << c.label;
            EXPECT_EQ(after.st_mode, before.st_mode) << c.label;
        }
        EXPECT_EQ(as_string(read_file(input)), "input") << c.label;
        EXPECT_EQ(as_string(read_file(other)), "other") << c.label;
        for (const std::string& e : entries(dir.path))
            EXPECT_NE(e[0], '.') << "temporary file left: " << e << " (" << c.label << ")";
    }
}

// A no-replace rename that finds the name taken by a file that appears
// just before it: after the look that force makes first.
int appear_then_refuse(const char*, const char* to) {
    // The file is written on each call, so calling this rename again could not succeed either.
    write_file(to, std::string("old"));
    errno = EEXIST;
    return -1;
}

TEST(files, a_name_that_appears_after_the_look_is_looked_at_again) {
    for (bool force : {false, true}) {
        TempDir dir;
        std::string final_name = dir / "out";
        FilesSysCalls saved = files_sys;
        // Replaces the rename alone; the link stays real.
        files_sys.rename_noreplace = appear_then_refuse;
        CommitStatus st = write_output(final_name, "new", meta_of("/dev/null"), force);
        files_sys = saved;
        // What appeared is a regular file. With force a second look finds that it may be replaced,
        // and since the fake rename keeps refusing, the replacement must take another route.
        // Without force the commit stops at "exists".
        EXPECT_EQ(st.result, force ? CommitResult::ok : CommitResult::exists) << force;
        EXPECT_EQ(as_string(read_file(final_name)), force ? "new" : "old") << force;
        EXPECT_EQ(entries(dir.path), names({"out"})) << force;
    }
}

TEST(files, output_takes_the_inputs_permission_bits_and_times) {
    struct Case {
        uint32_t in_mode;
        uint32_t want;
    };
    // The expected mode is the input's mode & 0777: 04755 becomes 0755 and 01777 becomes 0777. A
    // set-id bit on the output would let it run with its owner's rights.
    const Case cases[] = {
        {0600, 0600}, {0640, 0640}, {0755, 0755}, {0444, 0444}, {0000, 0000},
        // Set-id and sticky bits are not carried over.
        {04755, 0755}, {02750, 0750}, {01777, 0777},
    };
    // Access and modification time differ, so swapping them would show. The nanoseconds have
    // digits beyond the microseconds, so a copy through a coarser time type would show as well.
    const struct timespec atime = {1000000000, 123456789};
    const struct timespec mtime = {1234567890, 987654321};
    for (const Case& c : cases) {
        TempDir dir;
        std::string input = dir / "in";
        write_file(input, std::string("data"));
        ASSERT_EQ(chmod(input.c_str(), mode_t(c.in_mode)), 0);
        const struct timespec times[2] = {atime, mtime};
        // Set after the write and the chmod, because writing the data would set the modification
        // time again.
        ASSERT_EQ(utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
        std::string final_name = dir / "out";
        ASSERT_EQ(write_output(final_name, "x", meta_of(input)).result, CommitResult::ok);
        struct stat st;
        ASSERT_EQ(stat(final_name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << "in " << c.in_mode;
        EXPECT_EQ(st.st_mtim.tv_sec, mtime.tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec);
        EXPECT_EQ(st.st_atim.tv_sec, atime.tv_sec);
        EXPECT_EQ(st.st_atim.tv_nsec, atime.tv_nsec);
    }
}

TEST(files, a_non_regular_input_gives_the_umask_default) {
    TempDir dir;
    time_t started = time(nullptr);
    // The expected mode is 0666 & ~mask, as for a newly created file: 022 gives 0644, 077 gives
    // 0600, 002 gives 0664 and 0 gives 0666. The last two also show that the temporary file's 0600
    // doesn't stay.
    for (mode_t mask : {mode_t(022), mode_t(077), mode_t(002), mode_t(0)}) {
        std::string final_name = dir / ("out" + std::to_string(mask));
        mode_t previous = umask(mask);
        CommitStatus st = write_output(final_name, "x", meta_of("/dev/null"));
        // The umask applies to the whole process, so it is restored before an assertion can leave
        // the function.
        umask(previous);
        ASSERT_EQ(st.result, CommitResult::ok);
        struct stat out;
        ASSERT_EQ(stat(final_name.c_str(), &out), 0);
        EXPECT_EQ(out.st_mode & 07777, 0666u & ~mask) << std::oct << "umask " << mask;
        // The times are the file's own, not the device's.
        EXPECT_GE(out.st_mtim.tv_sec, started - 1);
    }
}

TEST(files, root_gives_the_output_the_inputs_owner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    TempDir dir;
    std::string input = dir / "in";
    write_file(input, std::string("data"));
    // The output is created by root, so an owner of 65534 can come only from copying the input's.
    ASSERT_EQ(chown(input.c_str(), 65534, 65534), 0);
    std::string final_name = dir / "out";
    ASSERT_EQ(write_output(final_name, "x", meta_of(input)).result, CommitResult::ok);
    struct stat st;
    ASSERT_EQ(stat(final_name.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
}

TEST(files, a_file_size_limit_is_a_write_error_not_a_crash) {
    TempDir dir;
    const std::string final_name = dir / "out";
    struct Case {
        const char* label;
        size_t len;  // one Write of this size, then Commit
        bool fails_at_write;
    };
    // Both sizes exceed the limit of 100000 bytes set in the child. 3 * BUF overflows the buffer,
    // so Write has to reach the disk and fails; 200000 has to fit in the buffer, so Write succeeds
    // and the error first appears when Commit flushes. A buffer shorter than 200000 bytes would
    // break the second case.
    const Case cases[] = {
        {"past the limit in a write", 3 * BUF, true},
        {"past the limit at the final flush", 200000, false},
    };
    for (const Case& c : cases) {
        ChildEnd end = run_child([&] {
            files_install_signal_handlers();
            struct rlimit limit = {100000, 100000};
            // Writing past this limit raises SIGXFSZ, whose default action kills, and fork_child
            // has restored that default. The child therefore reaches an exit code only if the
            // signal is dealt with, and the write then fails with EFBIG.
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
            OutputFile out;
            if (out.Create(final_name.c_str()) != 0) return 91;
            std::vector<uint8_t> data(c.len, 'q');
            bool wrote = out.Write(data.data(), data.size());
            // True in both wrong outcomes: a write that succeeded where it should fail, or failed
            // where it should succeed.
            if (wrote == c.fails_at_write) return 1;
            if (!wrote) {
                // errno must still belong to the failed write when Write returns, because the
                // caller learns the reason from it.
                if (errno != EFBIG) return 2;
                out.Abort();
                return 0;
            }
            CommitStatus st = out.Commit(FileMeta{}, false);
            if (st.result != CommitResult::failed) return 3;
            return st.sys_errno == EFBIG ? 0 : 4;
        });
        EXPECT_FALSE(end.signaled) << c.label << ": signal " << end.signal;
        EXPECT_EQ(end.code, 0) << c.label;
        EXPECT_TRUE(entries(dir.path).empty()) << c.label;
    }
}

// ------------------------------------------------------------- stdout

TEST(files, stdout_sink_dies_quietly_by_sigpipe_when_the_reader_is_gone) {
    struct Case {
        const char* label;
        size_t len;
    };
    // 2 * BUF doesn't fit in the buffer, so the broken pipe is met inside Write; 10 bytes stay
    // buffered until Finish.
    const Case cases[] = {
        {"in a write", 2 * BUF},
        {"in the final flush", 10},
    };
    for (const Case& c : cases) {
        int err_pipe[2];
        ASSERT_EQ(pipe(err_pipe), 0);
        pid_t pid = fork_child([&] {
            close(err_pipe[0]);
            // Sends the child's standard error to the parent, which can then check that it died
            // without a message.
            dup2(err_pipe[1], 2);
            int data_pipe[2];
            if (pipe(data_pipe) != 0) return 90;
            // With its read end closed the pipe has no reader left, so the first write to
            // descriptor 1 fails.
            close(data_pipe[0]);
            dup2(data_pipe[1], 1);
            close(data_pipe[1]);
            files_install_signal_handlers();  // SIGPIPE ignored, as in the program
            sigset_t pipe_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            sigprocmask(SIG_BLOCK, &pipe_set, nullptr);  // must not keep it from dying
            StdoutSink sink;
            if (!sink.Start()) return 91;
            std::vector<uint8_t> data(c.len, 'p');
            if (!sink.Write(data.data(), data.size())) return 1;
            if (!sink.Finish()) return 2;
            // Reached only if both calls claim success. The other codes are failures as well: the
            // child is meant to die inside Write or Finish, before it can return at all.
            return 3;
        });
        // With the parent's write end closed and the child dead, the read below returns 0 for a
        // silent child instead of waiting.
        close(err_pipe[1]);
        ChildEnd end = wait_child(pid);
        char text[256];
        ssize_t n = read(err_pipe[0], text, sizeof text);
        close(err_pipe[0]);
        EXPECT_TRUE(end.signaled) << c.label << ": exit " << end.code;
        EXPECT_EQ(end.signal, SIGPIPE) << c.label;
        EXPECT_EQ(n, 0) << c.label << ": printed something";
    }
}

TEST(files, stdout_sink_reports_other_write_errors) {
    ChildEnd end = run_child([] {
        // Writes to /dev/full fail with ENOSPC, which gives a full disk without filling one.
        int full = open("/dev/full", O_WRONLY);
        if (full < 0) return 90;
        dup2(full, 1);
        close(full);
        StdoutSink sink;
        if (!sink.Start()) return 91;
        if (!sink.Write("small", 5)) return 1;  // buffered: no error yet
        if (sink.Finish() || errno != ENOSPC) return 2;
        // The sink is used again after the failed Finish and must report the new failure too, this
        // time from Write.
        std::vector<uint8_t> big(2 * BUF, 'b');
        if (sink.Write(big.data(), big.size()) || errno != ENOSPC) return 3;
        return 0;
    });
    EXPECT_FALSE(end.signaled);
    EXPECT_EQ(end.code, 0);
}

TEST(files, stdout_sink_delivers_every_byte_and_keeps_descriptor_1) {
    TempDir dir;
    std::string path = dir / "stdout";
    // The data is split into 5 bytes and the rest, so the large second write arrives while the
    // buffer already holds something, and the total is no multiple of the buffer size.
    std::vector<uint8_t> data = dova_test::random_bytes(2 * BUF + 17, 3);
    ChildEnd end = run_child([&] {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return 90;
        dup2(fd, 1);
        close(fd);
        StdoutSink sink;
        if (!sink.Start()) return 91;
        if (!sink.Write(data.data(), 5)) return 1;
        if (!sink.Write(data.data() + 5, data.size() - 5)) return 2;
        if (!sink.Finish()) return 3;
        // Finish must flush without closing descriptor 1: a closed number 1 would go to the next
        // file opened, and later standard output would land in it.
        return fcntl(1, F_GETFD) != -1 ? 0 : 4;
    });
    EXPECT_EQ(end.code, 0);
    EXPECT_TRUE(read_file(path) == data);
}

// A descriptor left non-blocking by the parent: EAGAIN is waited out.
// The peer is a grandchild that starts late, so the first call must meet
// an empty (input) or full (output) pipe.
TEST(files, non_blocking_pipes_are_waited_for) {
    ChildEnd input = run_child([] {
        int fds[2];
        if (pipe(fds) != 0) return 90;
        // The child makes its own writer process, so both ends of the pipe and descriptor 0 stay
        // out of the test runner.
        pid_t writer = fork();
        if (writer == 0) {
            close(fds[0]);
            usleep(100 * 1000);
            _exit(write(fds[1], "late", 4) == 4 ? 0 : 1);
        }
        // The grandchild now holds the last write end, so read_all sees the end of the input once
        // it has exited.
        close(fds[1]);
        // The flag belongs to the open pipe end and not to the number, so descriptor 0 made by
        // dup2 below is non-blocking too.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        dup2(fds[0], 0);
        InputFile in;
        if (in.Open("-") != InputOpen::ok) return 91;
        std::string got = read_all(in);
        int status = 0;
        waitpid(writer, &status, 0);
        // The empty pipe met at first must leave no trace: the text arrives whole and EAGAIN isn't
        // kept as an error.
        return got == "late" && in.sys_errno == 0 ? 0 : 1;
    });
    EXPECT_EQ(input.code, 0) << "input";

    ChildEnd output = run_child([] {
        int fds[2];
        if (pipe(fds) != 0) return 90;
        const size_t len = 3 * BUF + 5;
        pid_t reader = fork();
        if (reader == 0) {
            close(fds[1]);
            usleep(100 * 1000);
            std::vector<uint8_t> block(BUF);
            size_t total = 0;
            // The late reader drains the pipe to its end and compares the total, so bytes dropped
            // while the pipe was full would show in its exit status.
            for (ssize_t n; (n = read(fds[0], block.data(), block.size())) > 0;) total += size_t(n);
            _exit(total == len ? 0 : 1);
        }
        close(fds[0]);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        dup2(fds[1], 1);
        close(fds[1]);
        StdoutSink sink;
        if (!sink.Start()) return 91;
        std::vector<uint8_t> data(len, 'n');
        bool ok = sink.Write(data.data(), data.size()) && sink.Finish();
        // Closes the last write end, as fds[1] is already closed. Without it the reader would see
        // no end of the data, and the waitpid below would not return.
        close(1);
        int status = 0;
        waitpid(reader, &status, 0);
        if (!ok) return 2;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 3;
    });
    EXPECT_EQ(output.code, 0) << "output";
}

}  // namespace
}  // namespace dova
