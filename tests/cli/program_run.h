#pragma once
// Runs the built program the way a shell, a pipeline or a terminal would:
// each standard descriptor can be a pipe this process feeds or reads, a
// pseudo-terminal, a file, /dev/full, or closed. The child starts with
// default signal actions and an empty signal mask (a test runner, or a
// non-interactive shell's background job, may have changed them), a
// umask of 022 and no core dumps.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dova_test {

// What one standard descriptor of the child is connected to.
enum class Std : uint8_t {
    null,      // /dev/null
    pipe,      // stdin: a pipe fed with Launch::in_bytes, then closed;
               // stdout, stderr: a pipe whose text lands in Ran::out / Ran::err
    terminal,  // the far side of a pseudo-terminal; what the program writes
               // to it lands in Ran::terminal
    file,      // stdin: Launch::in_path opened for reading; stdout:
               // Launch::out_path created (or truncated) for writing
    full,      // /dev/full: every write fails with ENOSPC
    closed,    // not open at all when the program starts
};

struct Launch {
    // "" for the program under test; else the path of another program to
    // run the same way (a shell that runs tar), with $DOVA set.
    std::string program;
    std::vector<std::string> args;  // after argv[0]
    std::string cwd;                // "" for this process's directory
    Std in = Std::null;
    Std out = Std::pipe;
    Std err = Std::pipe;
    std::string in_bytes;  // for in == Std::pipe
    std::string in_path;   // for in == Std::file
    std::string out_path;  // for out == Std::file
    // Stdout read through a pipe: after this many bytes its read end is
    // closed, as `| head -c N` does.
    size_t out_limit = SIZE_MAX;
    // Run as the user nobody when this process is root.
    bool unprivileged = false;
};

struct Ran {
    int status = -1;  // 0..255, or 128 + the signal that ended the process
    bool signaled = false;
    int signal = 0;
    bool timed_out = false;  // killed by us after the time limit
    std::string out;
    std::string err;
    std::string terminal;
};

// A started child and this process's ends of its pipes.
struct Running {
    pid_t pid = -1;
    int in_fd = -1;   // write end feeding stdin
    int out_fd = -1;  // read end of stdout
    int err_fd = -1;  // read end of stderr
    int pty_fd = -1;  // near side of the pseudo-terminal
    std::string in_bytes;
    size_t out_limit = SIZE_MAX;
};

// Starts the program; pid -1 when it could not be started.
Running start_program(const Launch& how);

// Feeds and reads the child's pipes until it ends (or until `limit_seconds`
// have passed: then it is killed and timed_out is set), and reaps it.
Ran finish_program(Running& child, unsigned limit_seconds = 120);

// start_program, then finish_program.
Ran launch(const Launch& how);

// The program with these arguments, stdin from /dev/null, both output
// streams read.
Ran launch(const std::vector<std::string>& args, const std::string& cwd = "");

// The description of a run for failure messages: arguments and streams.
std::string describe(const Launch& how);
// The command line alone.
std::string show(const std::vector<std::string>& args);

// True when `name` is a program found on PATH.
bool have_program(const char* name);

}  // namespace dova_test
