#pragma once
// The commands and the console text each one prints.

#include <cstddef>
#include <cstdint>

#include "dova.h"

namespace dova {

// The ranges of the window and thread flags, in both interfaces.
constexpr uint32_t WINDOW_BITS_DEFAULT = 22;
constexpr uint32_t WINDOW_BITS_MIN = 15;
constexpr uint32_t WINDOW_BITS_MAX = 28;
constexpr uint32_t THREADS_MAX = 64;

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
    unsigned long long memory_limit = 0;  // bytes; 0: none
    bool quiet = false;
    bool force = false;
    bool filter_decompress = false;
    const char* input = nullptr;
    const char* output = nullptr;
};

// Picks the command from what is left after the flags (argv[1] is the
// command word). any_flag: whether flags were given.
void classify_command(int argc, char** argv, bool any_flag, CommandLine& cl);

// The decoding memory `l` reports for a stream's header, in KB.
unsigned list_memory_kb(unsigned hist_bits, unsigned frame_bits);

// What a successful decoding left unread after its last stream, as the
// text of a warning (without "Warning: "); false when nothing was left.
// input_size: the input's length when known (a regular file), else -1; it
// gives the count where the library could not learn it.
bool decode_end_warning(const dova_result& r, long long input_size, char* text, size_t size);

// Runs it; returns the exit status.
int run_command(const CommandLine& cl);

}  // namespace dova
