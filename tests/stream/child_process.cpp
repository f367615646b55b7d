/*
 * Starts child processes and drains their output and error pipes in one poll loop until both reach
 * end of file, then reaps the child for its exit and resource usage. run_program and run_script
 * only build an argument list for run_child, which keeps its state in locals so that parallel_for
 * workers can call it at the same time. The last two functions reduce captured console text to
 * forms that tests can compare.
 */
#include "stream/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "test_util.h"

namespace dova_test {

ChildResult run_child(const std::vector<std::string>& argv, unsigned limit_seconds) {
    ChildResult r;
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec matters because other threads may be spawning at the same moment: a child that
    // inherited this write end would hold the pipe open and delay its end of file. The dup2
    // actions below give the child copies without the flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return r;
    }
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (std::string& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; e++)
        if (std::string(*e).rfind("DOVA=", 0) != 0) env_strings.push_back(*e);
    env_strings.push_back(std::string("DOVA=") + dova_binary());
    std::vector<char*> cenv;
    // Pointers are taken only once env_strings is complete, since a growing vector moves its
    // strings and could leave them dangling.
    for (std::string& e : env_strings) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    // posix_spawn rather than fork: it does not copy this (possibly large,
    // sanitizer-shadowed) process's page tables, which makes thousands of
    // runs several times cheaper.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(limit_seconds);
    pid_t pid = -1;
    int spawn_error = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the pipes would never reach end of file and the loop
    // below would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawn_error != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return r;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    bool killed = false;
    char buf[65536];
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !killed) {
            // Over the limit: the child dies; its pipes then reach their end.
            kill(pid, SIGKILL);
            killed = true;
        }
        // The count is truncated, hence the extra 1: with 1.7 ms left it reads 1 and poll waits 2,
        // past the deadline. After the kill there is no timeout.
        int ready = poll(fds, 2, killed ? -1 : static_cast<int>(left.count()) + 1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the other pipe can still be drained.
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.max_rss_kb = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // SIGKILL (9) gives 137, which only the signaled flag tells from a plain exit with 137.
        r.status = 128 + WTERMSIG(status);
        r.signaled = true;
    }
    return r;
}

ChildResult run_program(const std::vector<std::string>& args, unsigned limit_seconds) {
    std::vector<std::string> argv{dova_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, limit_seconds);
}

ChildResult run_script(const std::string& script, unsigned limit_seconds) {
    return run_child({"/bin/sh", "-c", script}, limit_seconds);
}

void parallel_for(size_t n, const std::function<void(size_t)>& fn) {
    // hardware_concurrency may return 0 when the count is unknown.
    unsigned jobs = std::max(2u, std::thread::hardware_concurrency());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < jobs; j++) {
        workers.emplace_back([&] {
            // The atomic increment hands each index to one worker; fn runs concurrently and must
            // guard what it shares.
            for (size_t i = next++; i < n; i = next++) fn(i);
        });
    }
    for (std::thread& t : workers) t.join();
}

std::string final_line(const std::string& out) {
    size_t end = out.size();
    while (end > 0 && (out[end - 1] == '\n' || out[end - 1] == '\r')) end--;
    // For "a\rb\n" end is 3 and cut is 1, giving "b"; with nothing but line breaks end is 0 and
    // the result is empty.
    size_t cut = end == 0 ? std::string::npos : out.find_last_of("\r\n", end - 1);
    size_t start = cut == std::string::npos ? 0 : cut + 1;
    return out.substr(start, end - start);
}

// Turns ", 1.25 sec)" into ", T sec)"; text without that pattern comes back unchanged.
std::string without_seconds(const std::string& out) {
    const std::string& s = out;
    size_t at = s.rfind(" sec)");
    if (at == std::string::npos) return s;
    size_t start = s.rfind(", ", at);
    if (start == std::string::npos) return s;
    return s.substr(0, start + 2) + "T" + s.substr(at);
}

}  // namespace dova_test
