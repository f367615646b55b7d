#pragma once
// The commands and the console text each one prints.

#include <cstdint>

namespace dova {

extern const char* const BANNER;
extern const char* const USAGE;

enum class CommandKind : uint8_t {
    usage_ok,      // no arguments with a terminal on stdin: the usage text, status 0
    usage_error,   // a wrong invocation: the usage text, status 255
    filter,        // no command word and stdin not a terminal
    filter_with_command,  // -d given together with a command word
    compress,
    decompress,
    test,
    checksum,
    list,
};

struct CommandLine {
    CommandKind kind = CommandKind::usage_ok;
    uint32_t window_bits = 22;
    uint32_t threads = 0;
    bool nocheck = false;
    bool exact = false;          // -exact: the whole input as one segment
    bool threads_given = false;  // -threads: was given (its line follows the memory report)
    bool quiet = false;
    bool force = false;
    bool filter_decompress = false;
    const char* input = nullptr;
    const char* output = nullptr;
};

// Picks the command from what is left after the flags (argv[1] is the
// command word). any_flag: whether flags were given.
void classify_command(int argc, char** argv, bool any_flag, CommandLine& cl);

// Runs it; returns the exit status.
int run_command(const CommandLine& cl);

}  // namespace dova
