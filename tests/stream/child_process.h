#pragma once
// Runs the real program as a child with both output streams captured, a
// wall-clock limit and its resource usage, and spreads many such runs over
// threads. Used by the suites that feed damaged files and failing writes to
// the program, where a run must be judged by its exit, its text, its
// standard error (a sanitizer report lands there) and its peak memory.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace dova_test {

struct ChildResult {
    int status = -1;        // 0..255, or 128 + signal
    bool signaled = false;  // killed by a signal (SIGKILL: over the time limit)
    std::string out;        // standard output
    std::string err;        // standard error
    double seconds = 0;     // wall-clock time
    long max_rss_kb = 0;    // peak resident memory of the child
};

// Runs argv (argv[0] is the path of the program) with standard input from
// /dev/null and the environment of this process plus DOVA=<the program>.
// A run still going after `limit_seconds` is killed (SIGKILL).
ChildResult run_child(const std::vector<std::string>& argv, unsigned limit_seconds = 30);

// The program with these arguments.
ChildResult run_program(const std::vector<std::string>& args, unsigned limit_seconds = 30);

// /bin/sh -c script, with the program's path in $DOVA.
ChildResult run_script(const std::string& script, unsigned limit_seconds = 30);

// Calls fn(i) for every i below n on a few threads (all cores, at least 2).
void parallel_for(size_t n, const std::function<void(size_t)>& fn);

// The last line of console text: after the last line feed or carriage
// return, trailing ones aside.
std::string final_line(const std::string& out);

// The text with the time of its last "Done" line replaced by "T".
std::string without_seconds(const std::string& out);

}  // namespace dova_test
