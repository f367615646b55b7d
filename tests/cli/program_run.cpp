/*
 * Starts a program with chosen standard streams, collects what it writes and turns its end into a
 * Ran. start_program prepares arguments, environment and descriptors, forks, and returns a Running
 * that holds the pid and this process's ends. finish_program must then be given that Running: it
 * feeds and reads those ends in one poll loop, enforces the deadline and reaps the child. In a
 * Running, a descriptor of -1 means not open and a pid of -1 means nothing to reap. The launch
 * functions do both steps; the rest word failure messages and search PATH.
 */
#include "cli/program_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "test_util.h"

namespace dova_test {

namespace {

// Serves as both user and group id, so the child needs no account lookup between fork and exec.
constexpr uid_t NOBODY = 65534;

// Resets the caller's variable to -1, so closing the same field again on a later cleanup path does
// nothing.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Opens the near side of a new pseudo-terminal and returns it; `far` gets
// the path of its far side.
int open_terminal(std::string& far) {
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return -1;
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        close(master);
        return -1;
    }
    far = ptsname(master);
    return master;
}

// In the child: makes `fd` the descriptor `target` (or closes target when
// fd is -1). Only async-signal-safe calls.
bool place(int fd, int target) {
    if (fd < 0) {
        close(target);
        return true;
    }
    if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;  // keep it across exec
    // dup2 leaves close-on-exec clear on the new descriptor, so the target survives exec while the
    // source does not.
    return dup2(fd, target) == target;
}

}  // namespace

// A setup or fork failure returns pid -1 with the descriptors closed again. A failure in the child
// after fork shows up only as exit status 126 or 127 from finish_program.
Running start_program(const Launch& how) {
    Running child;
    child.in_bytes = how.in_bytes;
    child.out_limit = how.out_limit;

    // Everything the child needs is prepared here: after fork it only
    // moves descriptors and calls exec.
    std::vector<std::string> argv_strings{how.program.empty() ? std::string(dova_binary())
                                                              : how.program};
    argv_strings.insert(argv_strings.end(), how.args.begin(), how.args.end());
    std::vector<char*> argv;
    // These pointers refer into argv_strings, which must not grow or change from here until exec;
    // envp depends on env_strings in the same way.
    for (std::string& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    // An inherited DOVA is dropped, so the entry added below is the only one the child can find.
    for (char** e = environ; *e != nullptr; e++)
        if (std::strncmp(*e, "DOVA=", 5) != 0) env_strings.push_back(*e);
    env_strings.push_back(std::string("DOVA=") + dova_binary());
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child's ends, all close-on-exec until placed.
    int fds[3] = {-1, -1, -1};
    // Terminal streams are left out of this list: up to three of them share far_fd, which is
    // closed once on its own.
    int own[3] = {-1, -1, -1};  // descriptors to close in the parent after fork
    std::string far;
    const bool want_terminal =
        how.in == Std::terminal || how.out == Std::terminal || how.err == Std::terminal;
    int far_fd = -1;
    if (want_terminal) {
        child.pty_fd = open_terminal(far);
        if (child.pty_fd < 0) return child;
        far_fd = open(far.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (far_fd < 0) {
            close_fd(child.pty_fd);
            return child;
        }
    }
    const Std kinds[3] = {how.in, how.out, how.err};
    bool ok = true;
    for (int i = 0; i < 3 && ok; i++) {
        switch (kinds[i]) {
            case Std::null:
                fds[i] = open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
                break;
            case Std::full:
                fds[i] = open("/dev/full", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
                break;
            case Std::terminal:
                fds[i] = far_fd;
                break;
            case Std::file:
                fds[i] = i == 0 ? open(how.in_path.c_str(), O_RDONLY | O_CLOEXEC)
                                : open(how.out_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                break;
            case Std::pipe: {
                int p[2];
                if (pipe2(p, O_CLOEXEC) != 0) {
                    ok = false;
                    break;
                }
                if (i == 0) {
                    fds[0] = p[0];
                    child.in_fd = p[1];
                } else {
                    fds[i] = p[1];
                    (i == 1 ? child.out_fd : child.err_fd) = p[0];
                }
                break;
            }
            case Std::closed:
                fds[i] = -1;
                break;
        }
        // Only a closed stream may have -1 here; for the other kinds it means that opening failed,
        // which ends the loop and skips the fork.
        if (kinds[i] != Std::closed && fds[i] < 0) ok = false;
        if (kinds[i] != Std::terminal) own[i] = fds[i];
    }
    const std::string cwd = how.cwd;
    // Decided before the fork; when this process is not root the request has no effect and the
    // child keeps the current user.
    const bool unprivileged = how.unprivileged && geteuid() == 0;

    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ok ? fork() : -1;
    if (pid == 0) {
        // Move the three ends out of the way of 0..2 first, so that placing
        // one never closes another.
        int high[3];
        for (int i = 0; i < 3; i++) high[i] = fds[i] < 0 ? -1 : fcntl(fds[i], F_DUPFD_CLOEXEC, 10);
        // The copies made above are numbered 10 or higher and close-on-exec, so after exec only
        // the placed 0, 1 and 2 remain of them.
        for (int i = 0; i < 3; i++)
            if (!place(high[i], i)) _exit(126);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        // Exec resets caught signals by itself but keeps ignored ones ignored, and it also keeps
        // the signal mask, so both are reset here.
        for (int sig = 1; sig < NSIG; sig++)
            if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        umask(022);
        // Groups go first and the user id last: once setuid has given up root, the other two calls
        // would be refused. The chdir above has already happened with the original rights.
        if (unprivileged &&
            (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0))
            _exit(126);
        // execve does not search PATH, so Launch::program has to be a path.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends. A write end left open here would keep
    // the output pipes from ever reporting their end, and an open far side would do the same for
    // the terminal.
    for (int& fd : own) close_fd(fd);
    close_fd(far_fd);
    if (pid < 0) {
        close_fd(child.in_fd);
        close_fd(child.out_fd);
        close_fd(child.err_fd);
        close_fd(child.pty_fd);
        return child;
    }
    child.pid = pid;
    // Feeding stdin must never block this process: the child may stop
    // reading (it refuses the data, or fails) while we still write.
    if (child.in_fd >= 0) fcntl(child.in_fd, F_SETFL, O_NONBLOCK);
    // With nothing to feed, closing at once lets the child see the end of its input immediately.
    if (child.in_fd >= 0 && child.in_bytes.empty()) close_fd(child.in_fd);
    return child;
}

// Works in two stages: the poll loop runs until the streams are finished, then the child is waited
// for if the loop has not reaped it already. On return the pid and the descriptors in `child` are
// -1, so a second call returns a default Ran.
Ran finish_program(Running& child, unsigned limit_seconds) {
    Ran ran;
    if (child.pid < 0) return ran;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    // A write to a pipe whose reader has gone must fail here, not kill us.
    struct sigaction ignore_pipe {};
    ignore_pipe.sa_handler = SIG_IGN;
    struct sigaction saved_pipe {};
    sigaction(SIGPIPE, &ignore_pipe, &saved_pipe);

    size_t fed = 0;
    bool killed = false;
    char buf[65536];
    for (;;) {
        // The poll set is rebuilt on each pass from the descriptors still open. The three arrays
        // run in parallel: owners[i] is the field to reset on closing, and sinks[i] is the string
        // to append to, or null for stdin.
        pollfd fds[4];
        int* owners[4];
        std::string* sinks[4];
        nfds_t n = 0;
        if (child.in_fd >= 0) {
            fds[n] = {child.in_fd, POLLOUT, 0};
            owners[n] = &child.in_fd;
            sinks[n++] = nullptr;
        }
        if (child.out_fd >= 0) {
            fds[n] = {child.out_fd, POLLIN, 0};
            owners[n] = &child.out_fd;
            sinks[n++] = &ran.out;
        }
        if (child.err_fd >= 0) {
            fds[n] = {child.err_fd, POLLIN, 0};
            owners[n] = &child.err_fd;
            sinks[n++] = &ran.err;
        }
        if (child.pty_fd >= 0) {
            fds[n] = {child.pty_fd, POLLIN, 0};
            owners[n] = &child.pty_fd;
            sinks[n++] = &ran.terminal;
        }
        // A pseudo-terminal never reports the end while its near side is
        // open, and its far side may stay open in a grandchild: once the
        // child itself has ended and the pipes are read, we are done.
        const bool only_terminal = n == 1 && child.pty_fd >= 0;
        if (n == 0) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !killed) {
            kill(child.pid, SIGKILL);
            killed = true;
        }
        // The wait is capped at 100 ms so that the child's exit and the deadline are checked
        // regularly. The cast drops fractions, so 5.7 ms left counts as 5 and waits 6, not waking
        // just short of the deadline. After the kill `left` may be negative, which poll would take
        // as no limit, hence the fixed 100.
        int wait_ms = killed ? 100 : static_cast<int>(std::min<long long>(left.count() + 1, 100));
        int ready = poll(fds, n, wait_ms);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            // After a kill the pipes may still be held open by a grandchild, so the child's own
            // end is enough to stop. Before that, open pipes are read until they report their end.
            if (only_terminal || killed) {
                int status = 0;
                if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
                    // Reaped here: record it and stop reading.
                    if (WIFSIGNALED(status)) {
                        ran.signaled = true;
                        ran.signal = WTERMSIG(status);
                        ran.status = 128 + ran.signal;
                    } else if (WIFEXITED(status)) {
                        ran.status = WEXITSTATUS(status);
                    }
                    // Marks the child as reaped, so the waiting stage below is skipped and its pid
                    // is not used again.
                    child.pid = -1;
                    break;
                }
            }
            continue;
        }
        for (nfds_t i = 0; i < n; i++) {
            // A hang-up or error without readable data also passes this test; the read or write
            // below then reports it and the descriptor is closed.
            if (fds[i].revents == 0) continue;
            if (sinks[i] == nullptr) {
                // Feeding stdin.
                ssize_t done =
                    write(child.in_fd, child.in_bytes.data() + fed, child.in_bytes.size() - fed);
                // A write may take only part of the data; `fed` remembers where the next one
                // resumes.
                if (done > 0) fed += size_t(done);
                // A full pipe or an interruption just waits for the next pass. Other errors, such
                // as EPIPE from a child that closed its stdin, end the feeding without failing the
                // run.
                if ((done < 0 && errno != EAGAIN && errno != EINTR) ||
                    fed == child.in_bytes.size())
                    close_fd(child.in_fd);
                continue;
            }
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, size_t(got));
                // One read can overshoot the limit: with a limit of 10 and 4096 bytes read, 10 are
                // kept. Closing the read end makes the child's next write to stdout raise SIGPIPE.
                if (owners[i] == &child.out_fd && ran.out.size() >= child.out_limit) {
                    ran.out.resize(child.out_limit);
                    close_fd(child.out_fd);
                }
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // The end of a pipe, or EIO from a terminal whose far side
                // has closed everywhere.
                close_fd(*owners[i]);
            }
        }
    }
    // The loop can stop early with pipes still open; closing them also releases a child blocked on
    // one of them.
    close_fd(child.in_fd);
    close_fd(child.out_fd);
    close_fd(child.err_fd);
    if (child.pid >= 0) {
        // Still running with every pipe closed (it may be blocked writing to
        // a terminal nobody reads): give it until the deadline.
        int status = 0;
        for (;;) {
            pid_t got = waitpid(child.pid, &status, WNOHANG);
            if (got == child.pid) break;
            if (got < 0 && errno != EINTR) break;
            if (!killed && std::chrono::steady_clock::now() >= deadline) {
                kill(child.pid, SIGKILL);
                killed = true;
            }
            // A blocking waitpid could not honour the deadline, so the status is polled about
            // every millisecond.
            usleep(1000);
        }
        if (WIFSIGNALED(status)) {
            ran.signaled = true;
            ran.signal = WTERMSIG(status);
            // The shell's convention: a child ended by SIGKILL, signal 9, gets status 137.
            ran.status = 128 + ran.signal;
        } else if (WIFEXITED(status)) {
            ran.status = WEXITSTATUS(status);
        }
        child.pid = -1;
    }
    if (child.pty_fd >= 0) {
        // What the terminal still holds.
        fcntl(child.pty_fd, F_SETFL, O_NONBLOCK);
        // Non-blocking reads stop with an error once the terminal is drained, even if a grandchild
        // still holds the far side.
        for (;;) {
            ssize_t got = read(child.pty_fd, buf, sizeof buf);
            if (got <= 0) break;
            ran.terminal.append(buf, size_t(got));
        }
        close_fd(child.pty_fd);
    }
    ran.timed_out = killed;
    sigaction(SIGPIPE, &saved_pipe, nullptr);
    return ran;
}

Ran launch(const Launch& how) {
    Running child = start_program(how);
    return finish_program(child);
}

Ran launch(const std::vector<std::string>& args, const std::string& cwd) {
    Launch how;
    how.args = args;
    how.cwd = cwd;
    return launch(how);
}

// The quotes only show where each argument begins and ends; nothing inside is escaped, so the text
// is for reading, not for pasting into a shell.
std::string show(const std::vector<std::string>& args) {
    std::string s = "dova";
    for (const std::string& a : args) s += " '" + a + "'";
    return s;
}

std::string describe(const Launch& how) {
    // Indexed by the value of Std, so the order must match the enumerators.
    static const char* const NAMES[] = {"null", "pipe", "terminal", "file", "full", "closed"};
    std::string s = show(how.args);
    s += std::string(" (stdin ") + NAMES[int(how.in)] + ", stdout " + NAMES[int(how.out)] +
         ", stderr " + NAMES[int(how.err)] + ")";
    return s;
}

bool have_program(const char* name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string dirs = path;
    size_t start = 0;
    // `<=` together with stepping past the colon covers the last entry: for "a:b", start goes 0,
    // 2, then 4, which exceeds the length 3 and ends the loop.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace dova_test
