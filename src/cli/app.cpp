// The command line: reads the whole argument list first (a `-` output at
// its end decides where the console goes), then prints the banner and the
// flag lines and runs one command.

#include "cli/app.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/conventional.h"
#include "cli/size_arg.h"
#include "console/console.h"
#include "dova.h"

namespace dova {

namespace {

// atoi() as the flags read it: leading blanks, a sign, digits. Values
// outside the int range, which atoi() leaves undefined, come back as
// `too_large`.
int64_t atoi_like(const char* text, bool& out_of_range) {
    const char* s = text;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    int64_t value = 0;
    out_of_range = false;
    for (; *s >= '0' && *s <= '9'; s++) {
        value = value * 10 + (*s - '0');
        if (value > int64_t(INT_MAX) + 1) {
            out_of_range = true;
            break;
        }
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) out_of_range = true;
    return value;
}

// atoi, then an unsigned clamp: a negative number is very large as an
// unsigned value and selects the maximum.
uint32_t parse_clamped(const char* text, uint32_t lo, uint32_t hi) {
    bool out_of_range = false;
    int64_t value = atoi_like(text, out_of_range);
    if (out_of_range) return hi;
    uint32_t as_unsigned = static_cast<uint32_t>(static_cast<int32_t>(value));
    return as_unsigned < lo ? lo : (as_unsigned > hi ? hi : as_unsigned);
}

// Flags that take no value match their whole word after lower-casing and
// dropping the leading dashes.
bool flag_is(const char* flag, const char* a, const char* b = nullptr) {
    return std::strcmp(flag, a) == 0 || (b != nullptr && std::strcmp(flag, b) == 0);
}

// Flushes the console; when the result on standard output could not be
// written, says so on standard error (if that still works) and returns false.
bool result_delivered() {
    errno = 0;
    if (console_flush_ok()) return true;
    const int err = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "Error: cannot write standard output: %s\n", std::strerror(err));
    std::fflush(stderr);
    return false;
}

}  // namespace

int _tolower(int c) { return c | 0x20; }

void _tolower(char* s) {
    for (; *s != '\0'; s++) *s = static_cast<char>(_tolower(static_cast<signed char>(*s)));
}

unsigned parse_window_bits(const char* text) {
    return parse_clamped(text, WINDOW_BITS_MIN, WINDOW_BITS_MAX);
}

unsigned parse_thread_count(const char* text) { return parse_clamped(text, 0, THREADS_MAX); }

int dova_main(int argc, char** argv) {
    // A first operand that is no command word (or none, with no person at
    // standard input) is for the conventional interface; all that follows
    // is the command-word interface, unchanged.
    if (conventional_interface_applies(argc, argv)) return conventional_main(argc, argv);
    print_fill_init();
    CommandLine cl;
    cl.window_bits = WINDOW_BITS_DEFAULT;

    // Flags come before the command word. Each one is dropped from the list
    // before it is examined, so an accepted flag never counts as the
    // command. The lines they print wait until the console's stream is
    // known.
    std::vector<std::string> flag_lines;
    const char* bad_flag = nullptr;
    const char* bad_value = nullptr;
    bool any_flag = false;
    bool help = false;
    bool version = false;
    while (argc > 1 && argv[1][0] == '-') {
        char* flag = argv[1];
        argc--;
        argv++;
        any_flag = true;
        _tolower(flag);
        while (*flag == '-') flag++;
        char line[64];
        if (std::strncmp(flag, "window:", 7) == 0) {
            cl.window_bits = parse_window_bits(flag + 7);
            std::snprintf(line, sizeof line, "Window bits: %d\n", static_cast<int>(cl.window_bits));
            flag_lines.push_back(line);
        } else if (std::strncmp(flag, "threads:", 8) == 0) {
            cl.threads = parse_thread_count(flag + 8);
            cl.threads_given = true;
        } else if (std::strncmp(flag, "memlimit:", 9) == 0) {
            uint64_t limit = 0;
            if (!parse_size_arg(flag + 9, limit)) {
                bad_value = flag;
                break;
            }
            cl.memory_limit = limit;
        } else if (flag_is(flag, "nocheck", "no-check")) {
            cl.nocheck = true;
        } else if (flag_is(flag, "exact")) {
            cl.exact = true;
        } else if (flag_is(flag, "q", "quiet")) {
            cl.quiet = true;
        } else if (flag_is(flag, "f", "force")) {
            cl.force = true;
        } else if (flag_is(flag, "d")) {
            cl.filter_decompress = true;
        } else if (flag_is(flag, "h", "help")) {
            help = true;
        } else if (flag_is(flag, "version")) {
            version = true;
        } else {
            bad_flag = flag;
            break;
        }
    }

    if (bad_flag != nullptr || bad_value != nullptr) {
        // The run ends at this flag, yet the rest of the command line still
        // says where its error belongs: a filter's standard output, or a `-`
        // output's, carries data and must not receive it. The flags after
        // it are skipped unread.
        while (argc > 1 && argv[1][0] == '-') {
            argc--;
            argv++;
        }
    }
    if (!help && !version) classify_command(argc, argv, any_flag, cl);

    // Where the console goes: stderr when the data goes to stdout.
    const bool data_on_stdout = cl.kind == CommandKind::filter ||
                                ((cl.kind == CommandKind::compress ||
                                  cl.kind == CommandKind::decompress) &&
                                 std::strcmp(cl.output, "-") == 0);
    const bool quiet = cl.quiet || cl.kind == CommandKind::filter;
    console_configure(data_on_stdout ? stderr : stdout, quiet);

    if (version) {
        console_result("%s\n", BANNER);
        return result_delivered() ? 0 : 255;
    }
    console_info("%s\n", BANNER);
    for (const std::string& line : flag_lines) console_info("%s", line.c_str());
    // Compressing, the count really used follows the memory report; the
    // other commands decode with at most two threads.
    if (cl.threads_given && cl.kind != CommandKind::compress && bad_flag == nullptr) {
        const unsigned n = dova_threads_resolve(cl.threads);
        console_info("Threads: %d\n", static_cast<int>(n < 2 ? n : 2));
    }
    if (bad_flag != nullptr) {
        console_error("Unrecognized flag %s\n", bad_flag);
        return 255;
    }
    if (bad_value != nullptr) {
        console_error("Error: -memlimit:%s is not a size (digits, then optionally k, m or g)\n",
                      bad_value + 9);
        return 255;
    }
    if (help) {
        console_result("%s\n", USAGE);
        return result_delivered() ? 0 : 255;
    }
    int status = run_command(cl);
    // Where the printed text is the result (a CRC, a test's verdict, a
    // listing, the usage text), a console that could not take it is a
    // failure. The data commands report their own failures; their output
    // is complete whatever became of the progress lines.
    const bool text_is_result = cl.kind != CommandKind::compress &&
                                cl.kind != CommandKind::decompress &&
                                cl.kind != CommandKind::filter;
    if (status == 0 && text_is_result && !result_delivered()) status = 255;
    if (!text_is_result) console_flush_ok();
    return status;
}

}  // namespace dova
