// The conventional command line: getopt-style options, FILE operands with
// derived output names, and "dova: NAME: message" on standard error.

#include "cli/conventional.h"

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/callbacks.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/list_table.h"
#include "cli/size_arg.h"
#include "console/console.h"
#include "dova.h"

namespace dova {

namespace {

// At most four progress updates a second.
constexpr long long PROGRESS_INTERVAL_MS = 250;

// The steady clock does not jump when the system time is set, so differences between two calls are
// true durations. The value by itself is no time of day.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* const STDIN_NAME = "(stdin)";
const char* const STDOUT_NAME = "(stdout)";

// What follows the command-word interface's text in --help.
const char* const CONVENTIONAL_USAGE =
    "Like xz and zstd: dova [OPTION...] [FILE...]\n"
    "\tFILE = Compress FILE into FILE.dova beside it, keeping FILE; no FILE or - = standard "
    "input to standard output\n"
    "\t-z, --compress = Compress (the default)\n"
    "\t-d, --decompress, --uncompress = FILE.dova becomes FILE, FILE.tdova becomes FILE.tar\n"
    "\t-t, --test = Decode each FILE without writing it\n"
    "\t-l, --list = A table of each FILE's streams, frames, sizes, ratio, check and window\n"
    "\t-c, --stdout = Write to standard output, one stream per FILE\n"
    "\t-o NAME, --output=NAME = Write every FILE's output into NAME, kept only if all succeed\n"
    "\t-k, --keep = Keep the input (the default); --rm = remove it once its output is "
    "complete (after -d, only when its stored checksum matched)\n"
    "\t-r, --recursive = Descend into directories\n"
    "\t-f, --force = Replace existing outputs; take symbolic links and inputs otherwise skipped\n"
    "\t-T N, --threads=N = Threads, 0 (the default count) to 64\n"
    "\t-M SIZE, --memlimit=SIZE = Refuse what needs more memory; SIZE is digits with an "
    "optional k, m or g\n"
    "\t-window:bits, -threads:N, -memlimit:SIZE, -nocheck, -exact = As above, anywhere, "
    "values checked\n"
    "\t-exact = Compress the whole input as one segment\n"
    "\t-q, --quiet = No warnings; -v, --verbose = A summary line per file\n"
    "\t-h, --help = This text; -V, --version = The version line\n"
    "\t-- = Every later argument is a FILE\n"
    "\tExit status: 0 success, 1 an error, 2 warnings only";

enum class Mode : uint8_t { compress, decompress, test, list };

// What parse_options collects. output and files point into argv and are not copies, so argv has to
// outlive this. Run refers to the same object rather than holding its own.
struct Options {
    Mode mode = Mode::compress;
    bool to_stdout = false;
    const char* output = nullptr;  // -o NAME
    bool remove_input = false;
    bool recursive = false;
    bool force = false;
    // Counts -q. One silences the text of warn(), two also that of fail(). The exit status is the
    // same either way, and usage_error does not consult it.
    int quiet = 0;
    int verbose = 0;
    uint32_t window_bits = WINDOW_BITS_DEFAULT;
    uint32_t threads = 0;
    uint64_t memory_limit = 0;
    bool nocheck = false;
    bool exact = false;
    bool help = false;
    bool version = false;
    std::vector<const char*> files;
};

// ---- Messages --------------------------------------------------------

// A progress line is on the terminal: a message first clears it.
bool g_progress_showing = false;

// Returns to the first column and erases to the end of the line. The flag check keeps these
// control characters out of a standard error that has had no progress line, such as a redirected
// one.
void clear_progress() {
    if (!g_progress_showing) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    g_progress_showing = false;
}

// usage_error, fail and warn all print through here, so a progress line is wiped before any of
// their messages. The caller starts and ends args; a null name leaves out the "NAME: " part.
void vsay(const char* name, const char* format, va_list args) {
    clear_progress();
    std::fputs("dova: ", stderr);
    if (name != nullptr) std::fprintf(stderr, "%s: ", name);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// A message about the command line itself, before any FILE.
void usage_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Reports without touching any run state, since no Run exists yet while options are read. The
// callers turn the error into exit status 1 themselves.
void usage_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsay(nullptr, format, args);
    va_end(args);
}

void bad_value(const char* option, const char* value, const char* accepted) {
    usage_error("%s: invalid value '%s' (accepted: %s)", option, value, accepted);
}

// ---- Reading the argument list ---------------------------------------

// Options whose value is the next argument when not joined to them.
bool takes_separate_value(const char* arg) {
    // Whole arguments are compared: -T4 and --threads=4 carry their value inside, so the argument
    // after them must not be taken for one.
    static const char* const NAMES[] = {"-o", "-T", "-M", "--output", "--threads", "--memlimit"};
    for (const char* name : NAMES)
        if (std::strcmp(arg, name) == 0) return true;
    return false;
}

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The command-word interface's flags, recognised in any case and with any
// number of dashes, but with their values checked. 1: taken; 0: not such
// a flag; -1: a bad value (reported).
int take_word_flag(const char* arg, Options& o) {
    // Lower-cases ASCII letters by hand, so the result does not depend on the locale. This copy
    // serves for matching only; values are read from arg itself.
    std::string low;
    for (const char* s = arg; *s != '\0'; s++)
        low += (*s >= 'A' && *s <= 'Z') ? static_cast<char>(*s - 'A' + 'a') : *s;
    // Drops the leading dashes, however many. An argument of dashes alone becomes empty, matches
    // no flag below and is returned as 0.
    low.erase(0, low.find_first_not_of('-'));
    if (starts_with(low, "window:")) {
        // Finds the value in the original text by counting from its end. For "--Window:20", low is
        // "window:20" with 9 characters, so the value has 9 - 7 = 2, and arg + (11 - 2) points at
        // "20". An error message thus shows what was typed.
        const char* value = arg + (std::strlen(arg) - (low.size() - 7));
        if (!parse_count_arg(value, WINDOW_BITS_MIN, WINDOW_BITS_MAX, o.window_bits)) {
            bad_value("-window", value, "15 to 28");
            return -1;
        }
        return 1;
    }
    if (starts_with(low, "threads:")) {
        const char* value = arg + (std::strlen(arg) - (low.size() - 8));
        if (!parse_count_arg(value, 0, THREADS_MAX, o.threads)) {
            bad_value("-threads", value, "0 to 64");
            return -1;
        }
        return 1;
    }
    if (starts_with(low, "memlimit:")) {
        const char* value = arg + (std::strlen(arg) - (low.size() - 9));
        if (!parse_size_arg(value, o.memory_limit)) {
            bad_value("-memlimit", value, "digits with an optional k, m or g");
            return -1;
        }
        return 1;
    }
    if (low == "nocheck" || low == "no-check") {
        o.nocheck = true;
        return 1;
    }
    if (low == "exact") {
        o.exact = true;
        return 1;
    }
    // A flag without its colon, such as --threads, also ends here and goes on to the ordinary
    // option readers.
    return 0;
}

// Option identities: the short letter where there is one.
constexpr char OPT_RM = 1;
// These small codes equal none of the letters that take_short_options accepts, so the long options
// they stand for cannot be reached through a short one.
constexpr char OPT_BEST = 2;
constexpr char OPT_FAST = 3;

struct LongOption {
    const char* name;
    bool has_value;
    char id;
};

// Entries with the same id are synonyms. has_value decides in take_long_option whether a value is
// demanded or refused, and must agree with the cases of apply_option that read value.
const LongOption LONG_OPTIONS[] = {
    {"compress", false, 'z'}, {"decompress", false, 'd'}, {"uncompress", false, 'd'},
    {"stdout", false, 'c'},   {"to-stdout", false, 'c'},  {"output", true, 'o'},
    {"keep", false, 'k'},     {"rm", false, OPT_RM},      {"test", false, 't'},
    {"list", false, 'l'},     {"recursive", false, 'r'},  {"force", false, 'f'},
    {"threads", true, 'T'},   {"memlimit", true, 'M'},    {"quiet", false, 'q'},
    {"verbose", false, 'v'},  {"best", false, OPT_BEST},  {"fast", false, OPT_FAST},
    {"help", false, 'h'},     {"version", false, 'V'},
};

// Reached from a digit used as a short option, such as -9, and from --best and --fast. The 1 it
// returns becomes the exit status, so no FILE is processed.
int no_levels(const char* shown) {
    usage_error(
        "%s: there are no compression levels; -window:N chooses the window (%u to %u "
        "bits, default %u)",
        shown, WINDOW_BITS_MIN, WINDOW_BITS_MAX, WINDOW_BITS_DEFAULT);
    return 1;
}

// Applies one option; -1 to go on, else the exit status.
int apply_option(char id, const char* value, const char* shown, Options& o) {
    // Options apply in the order given and a later one overrides: -z after -d compresses, and -k
    // after --rm keeps the input. value is null except for o, T and M, whose callers have made
    // sure that there is one.
    switch (id) {
        case 'z': o.mode = Mode::compress; break;
        case 'd': o.mode = Mode::decompress; break;
        case 't': o.mode = Mode::test; break;
        case 'l': o.mode = Mode::list; break;
        case 'c': o.to_stdout = true; break;
        case 'o': o.output = value; break;
        case 'k': o.remove_input = false; break;
        case OPT_RM: o.remove_input = true; break;
        case 'r': o.recursive = true; break;
        case 'f': o.force = true; break;
        case 'q': o.quiet++; break;
        case 'v': o.verbose++; break;
        case 'h': o.help = true; break;
        case 'V': o.version = true; break;
        case 'T':
            if (!parse_count_arg(value, 0, THREADS_MAX, o.threads)) {
                bad_value(shown, value, "0 to 64");
                return 1;
            }
            break;
        case 'M':
            if (!parse_size_arg(value, o.memory_limit)) {
                bad_value(shown, value, "digits with an optional k, m or g");
                return 1;
            }
            break;
        case OPT_BEST:
        case OPT_FAST: return no_levels(shown);
        default: return 1;
    }
    return -1;
}

// Follows messages about the form of an option. A rejected value gets no such line, because
// bad_value already lists what is accepted.
void try_help() {
    std::fputs("Try 'dova --help' for more information.\n", stderr);
}

// "--name", "--name=value" or "--name value"; unique prefixes count, as
// with getopt_long.
int take_long_option(int argc, char** argv, int& i, Options& o) {
    // i is a reference because a value in the next argument is consumed here, and the loop in
    // parse_options must then step over it.
    const char* arg = argv[i] + 2;
    const char* eq = std::strchr(arg, '=');
    // The length of the name without any "=value". For "--thr=8" it is 3, "thr" is a prefix of
    // "threads" alone, and the value is "8".
    const size_t len = eq != nullptr ? size_t(eq - arg) : std::strlen(arg);
    const LongOption* found = nullptr;
    bool ambiguous = false;
    for (const LongOption& opt : LONG_OPTIONS) {
        if (std::strncmp(opt.name, arg, len) != 0) continue;
        // A full name ends the search and cancels an ambiguity noted on the way, so an option
        // whose name begins another's would still be reachable.
        if (std::strlen(opt.name) == len) {
            found = &opt;
            ambiguous = false;
            break;
        }
        // Two matches clash only when their ids differ. "--ver" fits both verbose and version,
        // which have ids v and V, and is refused; "--verb" fits one.
        if (found != nullptr && found->id != opt.id) ambiguous = true;
        if (found == nullptr) found = &opt;
    }
    const std::string name(arg, len);
    // An empty name, as in "--=x", is a prefix of every entry and would have found something, so
    // the length is tested as well. A plain "--" does not get this far.
    if (found == nullptr || len == 0) {
        usage_error("unrecognized option '--%s'", name.c_str());
        try_help();
        return 1;
    }
    if (ambiguous) {
        usage_error("option '--%s' is ambiguous", name.c_str());
        try_help();
        return 1;
    }
    // Messages from here on show the full option name even when an abbreviation was typed. The
    // string lives until apply_option has returned.
    const std::string shown = std::string("--") + found->name;
    const char* value = nullptr;
    if (found->has_value) {
        if (eq != nullptr) {
            value = eq + 1;
        } else if (i + 1 < argc) {
            // The next argument is taken whatever it looks like, even when it starts with a dash.
            value = argv[++i];
        } else {
            usage_error("option '%s' requires an argument", shown.c_str());
            try_help();
            return 1;
        }
    } else if (eq != nullptr) {
        usage_error("option '%s' doesn't allow an argument", shown.c_str());
        try_help();
        return 1;
    }
    return apply_option(found->id, value, shown.c_str(), o);
}

// "-abc", "-T4", "-T 4", "-o out".
int take_short_options(int argc, char** argv, int& i, Options& o) {
    // Walks a cluster letter by letter, applying each as it is met. In "-kT4", k is applied first,
    // then T takes the rest, "4", as its value.
    const char* arg = argv[i];
    for (size_t k = 1; arg[k] != '\0'; k++) {
        const char ch = arg[k];
        char shown[3] = {'-', ch, '\0'};
        // Digits count as levels wherever a letter is expected, so -9 and -k9 are both refused.
        // The 4 of -T4 does not come here, because T has already taken it.
        if (ch >= '0' && ch <= '9') return no_levels(shown);
        if (ch == 'T' || ch == 'M' || ch == 'o') {
            const char* value = nullptr;
            if (arg[k + 1] != '\0') {
                value = arg + k + 1;
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                usage_error("option requires an argument -- '%c'", ch);
                try_help();
                return 1;
            }
            // The value has used up the rest of the argument or the whole next one, so the cluster
            // ends here and the result is passed straight on.
            return apply_option(ch, value, shown, o);
        }
        // Lists the letters that take no value; T, M and o were dealt with above. A letter added
        // here needs a case in apply_option too, whose default ends the run with status 1.
        if (std::strchr("zdtlckrfqvhV", ch) == nullptr) {
            usage_error("invalid option -- '%c'", ch);
            try_help();
            return 1;
        }
        const int status = apply_option(ch, nullptr, shown, o);
        if (status >= 0) return status;
    }
    return -1;
}

// -1 when the run goes on, else its exit status.
int parse_options(int argc, char** argv, Options& o) {
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        // Operands and options may be mixed in any order. A lone "-" is an operand, standard
        // input, and so is an empty argument, since it does not start with a dash.
        if (options_end || arg[0] != '-' || arg[1] == '\0') {
            o.files.push_back(arg);
            continue;
        }
        // Tested before the option readers, to which "--" would be a long option with an empty
        // name. After the first one, a second "--" is an operand.
        if (std::strcmp(arg, "--") == 0) {
            options_end = true;
            continue;
        }
        // Word flags are tried first because they look like clusters of short options:
        // "-threads:4" would otherwise be read as t, h and r and then fail at e.
        const int word = take_word_flag(arg, o);
        if (word < 0) return 1;
        if (word > 0) continue;
        const int status = arg[1] == '-' ? take_long_option(argc, argv, i, o)
                                         : take_short_options(argc, argv, i, o);
        if (status >= 0) return status;
    }
    // "-o -" means the same as -c. This and the checks below run after the loop and judge the
    // final settings, so the order of the options does not matter: "-c -o -" is accepted, "-c -o
    // x" refused.
    if (o.output != nullptr && std::strcmp(o.output, "-") == 0) {
        o.output = nullptr;
        o.to_stdout = true;
    }
    if (o.output != nullptr && o.output[0] == '\0') {
        usage_error("-o: the output name is empty");
        return 1;
    }
    if (o.output != nullptr && o.to_stdout) {
        usage_error("-c and -o name two outputs; give one");
        return 1;
    }
    // Testing and listing produce no data to put into NAME. Refusing here, before
    // open_joint_output, leaves an existing NAME alone.
    if (o.output != nullptr && (o.mode == Mode::test || o.mode == Mode::list)) {
        usage_error("-o writes no output with %s", o.mode == Mode::test ? "-t" : "-l");
        return 1;
    }
    return -1;
}

// ---- State across the files of one run -------------------------------

struct Run {
    // A reference, so the Options must outlive the Run. It also lets conventional_main add the
    // default "-" operand after the Run has been made.
    const Options& opt;
    // Decides what warnings do to the exit status: with a named FILE they give 2, in a pure
    // standard input run 0.
    bool named = false;  // FILE operands other than - were given
    bool error = false;
    bool warning = false;
    bool progress_allowed = false;  // stderr is a terminal and the run not quiet
    int terminal_width = 80;

    StdoutSink sink;
    // The sink is started by the first FILE that writes to standard output and then shared by the
    // later ones; this keeps start_sink from starting it twice.
    bool sink_started = false;

    // -o NAME: one output for every FILE.
    OutputFile joint;
    bool joint_open = false;
    bool joint_failed = false;
    FileMeta joint_meta;
    // Counts the inputs that got as far as writing to the joint output. Zero means there is
    // nothing to keep, and exactly one lets that input's metadata pass to the output.
    int joint_inputs = 0;
    // The entry that -o NAME replaces under -f, which no input may be.
    bool joint_replaces = false;
    // Device and inode together identify a file whatever path leads to it, so another spelling of
    // the name or a hard link is recognised too.
    dev_t joint_dev = 0;
    ino_t joint_ino = 0;
    // Inputs that --rm removes once the joint output has its name.
    std::vector<std::string> remove_after_commit;

    // Sum of the rows that list_one printed. It holds nothing useful until listed is at least 1,
    // since the first row is assigned and later ones are added.
    ListRow total;
    uint64_t listed = 0;

    explicit Run(const Options& o) : opt(o) {}
};

void fail(Run& run, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The error is recorded before the quiet test, so -q -q hides the text but still yields exit
// status 1 and still makes close_joint_output discard its file.
void fail(Run& run, const char* name, const char* format, ...) {
    run.error = true;
    if (run.opt.quiet >= 2) return;
    va_list args;
    va_start(args, format);
    vsay(name, format, args);
    va_end(args);
}

void warn(Run& run, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Like fail(), this records first and prints afterwards; a single -q is enough to hide the text,
// and the exit status can still become 2.
void warn(Run& run, const char* name, const char* format, ...) {
    run.warning = true;
    if (run.opt.quiet >= 1) return;
    va_list args;
    va_start(args, format);
    vsay(name, format, args);
    va_end(args);
}

bool is_dash(const char* name) {
    return std::strcmp(name, "-") == 0;
}

const char* shown_input(const char* name) {
    return is_dash(name) ? STDIN_NAME : name;
}

// ---- Progress and the summary line -------------------------------------

struct Progress {
    // run and name are borrowed. The library gets a pointer to this object as the event context,
    // so it has to stay in place until the library call returns.
    Run* run;
    const char* name;
    bool compress;
    bool enabled;
    int64_t total_len;  // the input's size, when known, else -1
    // The library counts each joined stream from zero; the line counts the
    // whole FILE, on this program's own clock.
    long long start_ms = now_ms();
    // on_event adds a stream's counts when that stream ends. show_progress adds the running
    // stream's counts on top, which gives the position in the whole FILE.
    uint64_t done_in = 0;   // the finished streams' counts
    uint64_t done_out = 0;
    // Starting one interval in the past lets the first event through: at 0 ms, 0 - (-250) is 250,
    // which is not below the limit.
    long long last_ms = -PROGRESS_INTERVAL_MS;
    // The input's streams as the library reports them (joined input).
    uint64_t streams = 0;
    ListRow listed;  // their sum, for -l

    Progress(Run& r, const char* shown, bool compressing, bool show, int64_t size)
        : run(&r), name(shown), compress(compressing), enabled(show), total_len(size) {}
};

// 250 of 1000 gives "25.0%". Data that grew when compressed gives more than 100%. A whole of zero,
// as for empty input, has no ratio and prints dashes instead of dividing by zero.
void format_ratio(uint64_t part, uint64_t whole, char* buf, size_t cap) {
    if (whole == 0)
        std::snprintf(buf, cap, "---");
    else
        std::snprintf(buf, cap, "%.1f%%",
                      100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// Compressed and uncompressed counts of a direction.
void packed_and_plain(bool compress, uint64_t in, uint64_t out, uint64_t& packed, uint64_t& plain) {
    // Lets the ratio be compressed over uncompressed in both directions, so compressing a file and
    // decompressing it again show the same percentage. Speeds are likewise counted in uncompressed
    // bytes.
    packed = compress ? out : in;
    plain = compress ? in : out;
}

void show_progress(Progress& p, const dova_event& ev) {
    // Events that come too soon after the last line shown are dropped. Nothing is lost by that,
    // because an event carries running totals and not increments.
    const long long at_ms = now_ms() - p.start_ms;
    if (at_ms - p.last_ms < PROGRESS_INTERVAL_MS) return;
    p.last_ms = at_ms;
    const uint64_t bytes_in = p.done_in + ev.bytes_in;
    const uint64_t bytes_out = p.done_out + ev.bytes_out;
    uint64_t packed = 0, plain = 0;
    packed_and_plain(p.compress, bytes_in, bytes_out, packed, plain);
    char in_text[32], out_text[32], ratio[16], speed[32];
    format_human_size(bytes_in, in_text, sizeof in_text);
    format_human_size(bytes_out, out_text, sizeof out_text);
    format_ratio(packed, plain, ratio, sizeof ratio);
    // At least one millisecond, so that the divisions for speed and time left have a nonzero
    // divisor.
    const long long ms = at_ms > 0 ? at_ms : 1;
    format_human_size(
        static_cast<uint64_t>(static_cast<double>(plain) * 1000.0 / static_cast<double>(ms)), speed,
        sizeof speed);
    char line[1024];
    int n = std::snprintf(line, sizeof line, "%s: ", p.name);
    if (p.total_len > 0) {
        // Capped at 100%, since the input can turn out longer than the size known at the start.
        // Without a known size, or with a size of zero, the percentage is left out.
        const double done =
            std::min(1.0, static_cast<double>(bytes_in) / static_cast<double>(p.total_len));
        n += std::snprintf(line + n, sizeof line - size_t(n), "%.1f%%, ", 100.0 * done);
    }
    n += std::snprintf(line + n, sizeof line - size_t(n), "%s -> %s (%s), %s/s", in_text, out_text,
                       ratio, speed);
    // -1 leaves the time out. The library's own estimate is used when compressing, if it has one.
    // Otherwise time is scaled by bytes: 25 MB of 100 MB read in 2 s leaves 2 * 75 / 25 = 6 s,
    // shown as "0:06 left".
    long long left = -1;
    if (p.compress && ev.seconds_left >= 0)
        left = ev.seconds_left;
    else if (p.total_len > 0 && bytes_in > 0 && bytes_in < uint64_t(p.total_len))
        left = static_cast<long long>(static_cast<double>(ms) / 1000.0 *
                                      static_cast<double>(uint64_t(p.total_len) - bytes_in) /
                                      static_cast<double>(bytes_in));
    if (left >= 0 && n > 0 && size_t(n) < sizeof line)
        std::snprintf(line + n, sizeof line - size_t(n), ", %lld:%02lld left", left / 60,
                      left % 60);
    // One terminal line: a longer one would wrap and no longer be cleared.
    const size_t width = static_cast<size_t>(std::max(p.run->terminal_width - 1, 10));
    // 80 columns leave room for 79 bytes. Because the length is compared first, the cut falls
    // inside the text even when the terminal is wider than the buffer.
    if (std::strlen(line) > width) line[width] = '\0';
    // Overwrites the previous line in place and erases what a longer one left over. No line feed
    // is written, so the flush is needed to make it appear, and the flag tells the next message to
    // clear it.
    std::fprintf(stderr, "\r%s\033[K", line);
    std::fflush(stderr);
    g_progress_showing = true;
}

// The library calls this with the Progress that was set as event_ctx. Stream ends are gathered
// even when the display is off, because list_one takes its row from them.
void on_event(void* ctx, const dova_event* ev) {
    Progress& p = *static_cast<Progress*>(ctx);
    if (ev->kind == DOVA_EVENT_PROGRESS && p.enabled) {
        show_progress(p, *ev);
    } else if (ev->kind == DOVA_EVENT_STREAM_END) {
        p.streams++;
        p.done_in += ev->bytes_in;
        p.done_out += ev->bytes_out;
        ListRow row;
        row.streams = 1;
        row.frames = ev->frames;
        row.hist_bits = ev->hist_bits;
        row.frame_bits = ev->frame_bits;
        // A stream counts as checked only with a verified trailer; the stored size is marked as
        // known on the same condition.
        row.any_checked = ev->trailer == DOVA_TRAILER_VERIFIED;
        row.any_plain = !row.any_checked;
        row.uncompressed_known = row.any_checked;
        row.uncompressed_len = ev->stored_size;
        row.stored_crc32 = ev->stored_crc32;
        // The first row is assigned and later ones are added. files is then set to 1 again, since
        // all these streams belong to the same FILE.
        if (p.streams == 1) {
            p.listed = row;
        } else {
            p.listed.Add(row);
            p.listed.files = 1;
        }
    }
}

void print_summary(const Run& run, const char* name, bool compress, uint64_t in, uint64_t out,
                   long long elapsed_ms) {
    // Printed only with -v, and on standard error, so it does not mix with data written to
    // standard output. For speed, a duration of zero counts as 1 ms, while the seconds shown keep
    // the real value: 5,000,000 bytes in 2000 ms make 2,500,000 a second.
    if (run.opt.verbose == 0) return;
    uint64_t packed = 0, plain = 0;
    packed_and_plain(compress, in, out, packed, plain);
    char in_text[32], out_text[32], ratio[16], speed[32];
    format_human_size(in, in_text, sizeof in_text);
    format_human_size(out, out_text, sizeof out_text);
    format_ratio(packed, plain, ratio, sizeof ratio);
    const long long ms = elapsed_ms > 0 ? elapsed_ms : 1;
    format_human_size(
        static_cast<uint64_t>(static_cast<double>(plain) * 1000.0 / static_cast<double>(ms)), speed,
        sizeof speed);
    clear_progress();
    std::fprintf(stderr, "%s: %s -> %s (%s), %s/s, %.1f s\n", name, in_text, out_text, ratio, speed,
                 static_cast<double>(elapsed_ms) / 1000.0);
    std::fflush(stderr);
}

// ---- Failures and notes from the library's result ---------------------

void report_failure(Run& run, int code, const dova_result& r, const char* in_shown,
                    const char* out_shown, bool streamed) {
    // Turns a library code into one message through fail(). Read errors are blamed on the input
    // and write errors on the output. Damage leaves this switch by break and is told apart by
    // r.damage below; other codes return from here.
    char asked[32], allowed[32];
    switch (code) {
        case DOVA_E_READ:
            fail(run, in_shown, "cannot read: %s", std::strerror(r.sys_errno));
            return;
        case DOVA_E_WRITE:
            fail(run, out_shown, "cannot write: %s", std::strerror(r.sys_errno));
            return;
        case DOVA_E_MEMORY:
            fail(run, in_shown, "out of memory (%llu bytes)", r.memory_bytes);
            return;
        case DOVA_E_MEMLIMIT:
            // A limit_hit of 2 gets a message about the output, with no amounts. Other hits show
            // the memory needed, both rounded and in exact bytes, beside the limit set with -M.
            format_human_size(run.opt.memory_limit, allowed, sizeof allowed);
            if (r.limit_hit == 2) {
                fail(run, in_shown, "the output would pass its limit");
                return;
            }
            format_human_size(r.memory_bytes, asked, sizeof asked);
            fail(run, in_shown, "needs %s of memory (%llu bytes), more than the limit of %s", asked,
                 r.memory_bytes, allowed);
            return;
        case DOVA_E_NOT_DOVA: fail(run, in_shown, "File format not recognized"); return;
        case DOVA_E_SIZE:
            fail(run, in_shown, "%s while it was read",
                 r.size_error == DOVA_SIZE_GREW ? "grew" : "shrank");
            return;
        case DOVA_E_INTERNAL:
            fail(run, in_shown, "internal error%s%s", r.message[0] != '\0' ? ": " : "", r.message);
            return;
        case DOVA_E_DAMAGED: break;
        default: fail(run, in_shown, "%s", dova_error_string(code)); return;
    }
    // A named output is discarded after a failure, but bytes sent down standard output cannot be
    // taken back, so the message warns about them. streamed is true only when decompressing to
    // standard output.
    const char* tail = streamed ? "; what was written to standard output is not to be trusted" : "";
    switch (r.damage) {
        case DOVA_DAMAGE_MISMATCH:
            fail(run, in_shown,
                 "Compressed data is corrupt: decoded %llu bytes with CRC32 %X, stored %llu "
                 "bytes with CRC32 %X%s",
                 r.bytes_out, r.crc32, r.stored_size, r.stored_crc32, tail);
            return;
        case DOVA_DAMAGE_TRAILER_CORRUPT:
            fail(run, in_shown, "Compressed data is corrupt: its checksum trailer is corrupt%s",
                 tail);
            return;
        case DOVA_DAMAGE_ENDS_EARLY:
            fail(run, in_shown,
                 "Compressed data is corrupt: the stream ends before its stored checksum%s", tail);
            return;
        default: fail(run, in_shown, "Compressed data is corrupt%s", tail); return;
    }
}

// What a successful decoding leaves to say about the bytes after it, in
// the words of the other interface's warning. True when bytes were ignored.
bool note_bytes_after(Run& run, const char* in_shown, const dova_result& r,
                      const InputFile& in) {
    // The input's size goes along so that a count can be given when the library has none.
    // compress_or_decompress uses the result to keep an input that holds undecoded bytes.
    char text[160];
    if (!decode_end_warning(r, in.size_hint, text, sizeof text)) return false;
    warn(run, in_shown, "%s", text);
    return true;
}

bool open_input(Run& run, const char* name, InputFile& in) {
    // Reports the failure itself, so callers just return on false. The system error text is used
    // only for the general case; the other two have fixed wording.
    switch (in.Open(name)) {
        case InputOpen::ok: return true;
        case InputOpen::not_found: fail(run, name, "No such file or directory"); return false;
        case InputOpen::is_directory: fail(run, name, "Is a directory"); return false;
        case InputOpen::failed:
            fail(run, shown_input(name), "%s", std::strerror(in.sys_errno));
            return false;
    }
    return false;
}

bool start_sink(Run& run) {
    // Started on first use, so a run that writes only named files does not depend on standard
    // output being open. After a failed start the flag stays false, and the next FILE tries again.
    if (run.sink_started) return true;
    if (!run.sink.Start()) {
        // Start() leaves its cause in errno. EBADF, a descriptor that is not open, is reported as
        // such; any other cause is reported as a failure to get the buffer.
        if (errno == EBADF)
            fail(run, STDOUT_NAME, "cannot write: %s", std::strerror(EBADF));
        else
            fail(run, STDOUT_NAME, "out of memory (%llu bytes)",
                 static_cast<unsigned long long>(FdWriter::BUFFER_LEN));
        return false;
    }
    run.sink_started = true;
    return true;
}

// An existing entry of that name may be replaced only with -f, and only
// when it is a regular file other than the input.
bool may_replace(Run& run, const char* out_name, const FileMeta* input) {
    // lstat looks at the entry itself, so a symbolic link counts as existing, even a dangling one,
    // and is refused even with -f because it is not a regular file. When lstat fails, the answer
    // is yes and any real problem shows up when the output is created.
    struct stat st;
    if (lstat(out_name, &st) != 0) return true;
    // Comparing device and inode also catches an output name that is a hard link to the input.
    // input is null for -o, where compress_or_decompress compares each input instead.
    const bool same_file = input != nullptr && input->dev == st.st_dev && input->ino == st.st_ino;
    if (run.opt.force && S_ISREG(st.st_mode) && !same_file) return true;
    fail(run, out_name, "File exists");
    return false;
}

// ---- Output names ------------------------------------------------------

bool ends_with(const std::string& s, const char* tail) {
    // The size test comes first because s.size() - n would wrap around for a string shorter than
    // the tail.
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The base name is more than the suffix.
bool has_suffix(const std::string& name, const char* suffix) {
    // Only the part after the last slash counts. "dir/a.dova" has the suffix, as 6 exceeds 5;
    // "dir/.dova" does not, since removing the suffix would leave no file name.
    if (!ends_with(name, suffix)) return false;
    const size_t base_start = name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1;
    return name.size() - base_start > std::strlen(suffix);
}

// The output name derived from FILE, or "" when FILE is skipped.
std::string derived_output(Run& run, const char* name) {
    // The two suffixes exclude each other, since "x.tdova" ends in "tdova" and not in ".dova".
    // When decompressing, "a.dova" gives "a", "a.tdova" gives "a.tar" and, with -f, "notes" gives
    // "notes.out". Compressing "a.dova" with -f gives "a.dova.dova".
    const std::string in = name;
    if (run.opt.mode == Mode::compress) {
        if ((has_suffix(in, ".dova") || has_suffix(in, ".tdova")) && !run.opt.force) {
            warn(run, name, "File already has the '%s' suffix, skipping",
                 has_suffix(in, ".dova") ? ".dova" : ".tdova");
            return "";
        }
        return in + ".dova";
    }
    if (has_suffix(in, ".dova")) return in.substr(0, in.size() - 5);
    if (has_suffix(in, ".tdova")) return in.substr(0, in.size() - 6) + ".tar";
    if (!run.opt.force) {
        warn(run, name, "Filename has an unknown suffix, skipping");
        return "";
    }
    return in + ".out";
}

// ---- One FILE ----------------------------------------------------------

dova_params make_params(const Run& run, Progress& progress, bool compress, int64_t size_hint) {
    // Zeroed first, so fields not set here are 0. The caller's progress is stored by address and
    // must outlive the library call.
    dova_params p{};
    p.struct_size = sizeof p;
    p.window_bits = run.opt.window_bits;
    p.threads = run.opt.threads;
    if (compress) {
        p.flags =
            (run.opt.nocheck ? DOVA_FLAG_NOCHECK : 0u) | (run.opt.exact ? DOVA_FLAG_EXACT : 0u);
        p.size_hint = size_hint;
    } else {
        // Decoding goes on through streams that follow one another in the input, so concatenated
        // files decode as one. The size is passed as -1 whatever the caller gave; the display uses
        // the one in Progress.
        p.flags = DOVA_FLAG_JOINED;
        p.size_hint = -1;
    }
    p.memory_limit = run.opt.memory_limit;
    p.event = on_event;
    p.event_ctx = &progress;
    return p;
}

// Failing to remove is a warning and not an error, because by this point the output is complete
// and has its name.
void remove_input(Run& run, const char* name) {
    if (unlink(name) != 0) warn(run, name, "cannot remove: %s", std::strerror(errno));
}

// Whether --rm may remove a decompressed input: only after its stored
// checksum matched.
bool checked_for_removal(Run& run, const char* name, const dova_result& r) {
    if (r.trailer == DOVA_TRAILER_VERIFIED) return true;
    warn(run, name, "not removed: the stream has no stored checksum");
    return false;
}

// Handles one input for three destinations: the joint output of -o, standard output, or a file
// called derived. An empty derived means one of the first two. Nothing is created until the input
// is open and the names are checked, and the input is removed only after its output is complete.
void compress_or_decompress(Run& run, const char* name, const std::string& derived) {
    const Options& o = run.opt;
    const bool compress = o.mode == Mode::compress;
    const bool from_stdin = is_dash(name);
    const char* in_shown = shown_input(name);
    const bool to_joint = o.output != nullptr;
    const bool to_stdout = !to_joint && derived.empty();
    const char* out_shown = to_joint ? o.output : (to_stdout ? STDOUT_NAME : derived.c_str());
    // Applies to compressed output alone, and -f does not lift it. Decompressed data may go to a
    // terminal.
    if (compress && to_stdout && fd_is_terminal(1)) {
        fail(run, STDOUT_NAME, "compressed data is not written to a terminal");
        return;
    }
    if (!compress && from_stdin && fd_is_terminal(0)) {
        fail(run, STDIN_NAME, "compressed data is not read from a terminal");
        return;
    }
    // Without -f, an existing output is refused before the input is even opened. The full test in
    // may_replace has to wait, because it needs the opened input's device and inode.
    if (!derived.empty()) {
        struct stat st;
        if (lstat(derived.c_str(), &st) == 0 && !o.force) {
            fail(run, derived.c_str(), "File exists");
            return;
        }
    }
    InputFile in;
    if (!open_input(run, name, in)) return;
    if (!derived.empty() && !may_replace(run, derived.c_str(), &in.meta)) return;

    OutputFile out;
    dova_write_fn write_fn = callback_write_stdout;
    void* write_ctx = &run.sink;
    if (to_joint) {
        // The input is the very file that -o is to replace. Marking the joint output as failed
        // makes close_joint_output discard it, so that file is not replaced by an output that
        // lacks its data.
        if (run.joint_replaces && in.meta.dev == run.joint_dev && in.meta.ino == run.joint_ino) {
            fail(run, name, "is the output %s itself", o.output);
            run.joint_failed = true;
            return;
        }
        write_fn = callback_write_output;
        write_ctx = &run.joint;
        // Keeps the metadata of the first input, which close_joint_output uses only if no second
        // one followed.
        if (run.joint_inputs++ == 0) run.joint_meta = in.meta;
    } else if (!to_stdout) {
        const int err = out.Create(derived.c_str());
        if (err != 0) {
            fail(run, derived.c_str(), "cannot create: %s", std::strerror(err));
            return;
        }
        write_fn = callback_write_output;
        write_ctx = &out;
    } else if (!start_sink(run)) {
        return;
    }

    // When the data goes to standard output, the line appears only if -v asks for it, since both
    // may share one terminal.
    Progress progress(run, in_shown, compress,
                      run.progress_allowed && (!to_stdout || o.verbose > 0), in.size_hint);
    dova_params p = make_params(run, progress, compress, in.size_hint);
    dova_result r{};
    r.struct_size = sizeof r;
    int code = compress ? dova_compress(&p, callback_read_input, &in, write_fn, write_ctx, &r)
                        : dova_decompress(&p, callback_read_input, &in, write_fn, write_ctx, &r);
    clear_progress();
    // On standard output, what was written stays, also after a failure.
    if (to_stdout && !run.sink.Finish() && code == DOVA_OK) {
        // Finish() is called for standard output even after a failure, so what was decoded so far
        // is delivered. Its own error is used only if the library reported success; otherwise the
        // earlier cause would be hidden.
        code = DOVA_E_WRITE;
        r.sys_errno = run.sink.writer.sys_errno;
    }
    if (code != DOVA_OK) {
        // Drops the unfinished output file, so a failure leaves no partial result under the
        // derived name. For -o, the flag does the same for the whole joint file once the run ends.
        out.Abort();
        if (to_joint) run.joint_failed = true;
        report_failure(run, code, r, in_shown, out_shown, to_stdout && !compress);
        return;
    }
    if (!to_stdout && !to_joint) {
        // The file gets its name here, after all data has been written. An entry may have appeared
        // under that name since the earlier checks, so "exists" is still a possible result.
        const CommitStatus done = out.Commit(in.meta, o.force);
        if (done.result == CommitResult::exists) {
            fail(run, out_shown, "File exists");
            return;
        }
        if (done.result == CommitResult::failed) {
            fail(run, out_shown, "cannot write: %s", std::strerror(done.sys_errno));
            return;
        }
    }
    // Compression reports the bytes it read. Decompression prefers the stream size and falls back
    // to the bytes read when that is zero.
    const uint64_t in_len = compress || r.stream_size == 0 ? r.bytes_in : r.stream_size;
    print_summary(run, in_shown, compress, in_len, r.bytes_out, r.elapsed_ms);
    // Done before the --rm tests so that the warning about leftover bytes appears whether or not
    // removal was asked for.
    const bool ignored = !compress && note_bytes_after(run, in_shown, r, in);
    if (!o.remove_input || from_stdin || to_stdout) return;
    if (!compress && !checked_for_removal(run, name, r)) return;
    // Those bytes may be a stream with a damaged header: they exist only
    // in the input.
    if (ignored) {
        warn(run, name, "not removed: it holds bytes that were not decoded");
        return;
    }
    // With -o the removal waits for the commit, because until then the input may be the only copy
    // of the data. The list stores its own string, since a name from process_directory does not
    // outlive this call.
    in.Close();
    if (to_joint)
        run.remove_after_commit.push_back(name);
    else
        remove_input(run, name);
}

// Compressed data is never read from a terminal.
bool open_compressed_input(Run& run, const char* name, InputFile& in) {
    // Tests standard input before opening it, so that the run reports an error instead of waiting
    // for someone to type compressed data.
    if (is_dash(name) && fd_is_terminal(0)) {
        fail(run, STDIN_NAME, "compressed data is not read from a terminal");
        return false;
    }
    return open_input(run, name, in);
}

void test_one(Run& run, const char* name) {
    const char* in_shown = shown_input(name);
    InputFile in;
    if (!open_compressed_input(run, name, in)) return;
    Progress progress(run, in_shown, false, run.progress_allowed, in.size_hint);
    dova_params p = make_params(run, progress, false, -1);
    dova_result r{};
    r.struct_size = sizeof r;
    // Null output arguments make this a decode without writing. make_params sets the same flags as
    // for -d, so both accept the same inputs and find the same damage.
    const int code = dova_decompress(&p, callback_read_input, &in, nullptr, nullptr, &r);
    clear_progress();
    if (code != DOVA_OK) {
        report_failure(run, code, r, in_shown, nullptr, false);
        return;
    }
    print_summary(run, in_shown, false, r.stream_size != 0 ? r.stream_size : r.bytes_in,
                  r.bytes_out, r.elapsed_ms);
    note_bytes_after(run, in_shown, r, in);
}

void list_one(Run& run, const char* name) {
    const char* in_shown = shown_input(name);
    InputFile in;
    if (!open_compressed_input(run, name, in)) return;
    // Display is off here; the object exists to collect the stream-end events that on_event sums
    // up in listed.
    Progress progress(run, in_shown, false, false, -1);
    dova_params p{};
    p.struct_size = sizeof p;
    p.flags = DOVA_FLAG_JOINED;
    p.size_hint = -1;
    p.memory_limit = run.opt.memory_limit;
    p.event = on_event;
    p.event_ctx = &progress;
    dova_result r{};
    r.struct_size = sizeof r;
    const int code = dova_inspect(&p, callback_read_input, &in, &r);
    if (code != DOVA_OK) {
        report_failure(run, code, r, in_shown, nullptr, false);
        return;
    }
    ListRow row;
    // With stream events, the row is their sum. Without them, the result describes the single
    // stream and the row is filled by the same rules as in on_event.
    if (progress.streams > 0) {
        row = progress.listed;
    } else {
        // One stream, as the result describes it.
        row.streams = 1;
        row.frames = r.frames;
        row.hist_bits = r.hist_bits;
        row.frame_bits = r.frame_bits;
        row.any_checked = r.trailer == DOVA_TRAILER_VERIFIED;
        row.any_plain = !row.any_checked;
        row.uncompressed_known = row.any_checked;
        row.uncompressed_len = r.stored_size;
        row.stored_crc32 = r.stored_crc32;
    }
    row.files = 1;
    row.compressed_len = r.stream_size;
    // Trailing bytes that are not part of a stream are taken off: 1000 bytes with 40 left over
    // give 960. ULLONG_MAX marks an unknown count, and the second test keeps the unsigned
    // subtraction from wrapping.
    if (r.bytes_after != ULLONG_MAX && r.bytes_after <= r.stream_size)
        row.compressed_len -= r.bytes_after;
    list_table_print_row(row, in_shown, run.opt.verbose > 0);
    if (run.listed++ == 0)
        run.total = row;
    else
        run.total.Add(row);
    note_bytes_after(run, in_shown, r, in);
}

// Declared ahead because it and process_directory call each other to walk down a tree.
void process_path(Run& run, const char* name, bool in_recursion);

void process_directory(Run& run, const char* name) {
    DIR* dir = opendir(name);
    if (dir == nullptr) {
        fail(run, name, "%s", std::strerror(errno));
        return;
    }
    // All names are read before any is processed. Outputs created beside their inputs therefore do
    // not turn up as new entries, and no directory stays open while deeper ones are walked.
    std::vector<std::string> entries;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero beforehand.
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            entries.push_back(entry->d_name);
    }
    // Saved at once, because closedir may change errno. After a read error, the names gathered so
    // far are still processed.
    const int read_errno = errno;
    closedir(dir);
    if (read_errno != 0) fail(run, name, "%s", std::strerror(read_errno));
    // A stable order: the same tree gives the same messages and -l table.
    std::sort(entries.begin(), entries.end());
    std::string prefix = name;
    if (!ends_with(prefix, "/")) prefix += '/';
    for (const std::string& entry : entries) process_path(run, (prefix + entry).c_str(), true);
}

// Sorts out what a path is and sends it to the right handler; skipped paths give warnings,
// unreadable ones errors. "-" means standard input only as an operand, not for an entry found in a
// directory.
void process_path(Run& run, const char* name, bool in_recursion) {
    const Options& o = run.opt;
    if (is_dash(name) && !in_recursion) {
        if (o.mode == Mode::list) return list_one(run, name);
        if (o.mode == Mode::test) return test_one(run, name);
        return compress_or_decompress(run, name, "");
    }
    struct stat st;
    // lstat shows whether the name itself is a link. With -f, stat then fills st again, so the
    // tests below judge the link's target.
    if (lstat(name, &st) != 0) {
        fail(run, name, "%s", std::strerror(errno));
        return;
    }
    const bool is_link = S_ISLNK(st.st_mode);
    if (is_link) {
        if (!o.force) {
            warn(run, name, "Is a symbolic link, skipping");
            return;
        }
        if (stat(name, &st) != 0) {
            fail(run, name, "%s", std::strerror(errno));
            return;
        }
    }
    // A link to a directory is not entered even with -r and -f, which keeps a link pointing back
    // up the tree from making the walk endless.
    if (S_ISDIR(st.st_mode)) {
        if (!o.recursive)
            warn(run, name, "Is a directory, skipping");
        else if (is_link)
            warn(run, name, "Is a symbolic link to a directory, skipping");
        else
            process_directory(run, name);
        return;
    }
    // True when the output name comes from the input name. Pipes and devices are skipped only in
    // that case; with -c, -o, -t or -l they are read like other inputs.
    const bool derives_name = (o.mode == Mode::compress || o.mode == Mode::decompress) &&
                              !o.to_stdout && o.output == nullptr;
    if (!S_ISREG(st.st_mode) && derives_name && !o.force) {
        warn(run, name, "Is not a regular file, skipping");
        return;
    }
    if (o.mode == Mode::list) return list_one(run, name);
    if (o.mode == Mode::test) return test_one(run, name);
    if (!derives_name) return compress_or_decompress(run, name, "");
    const std::string derived = derived_output(run, name);
    // An empty name here means that the input was skipped. It must not be passed on, because
    // compress_or_decompress would take it for standard output.
    if (!derived.empty()) compress_or_decompress(run, name, derived);
}

// ---- -o NAME -----------------------------------------------------------

bool open_joint_output(Run& run) {
    // Runs once, before any FILE is opened, so there is no input to compare with yet. The identity
    // of an entry to be replaced is saved instead, and inputs are checked against it later.
    if (!may_replace(run, run.opt.output, nullptr)) return false;
    struct stat st;
    if (lstat(run.opt.output, &st) == 0) {
        run.joint_replaces = true;
        run.joint_dev = st.st_dev;
        run.joint_ino = st.st_ino;
    }
    const int err = run.joint.Create(run.opt.output);
    if (err != 0) {
        fail(run, run.opt.output, "cannot create: %s", std::strerror(err));
        return false;
    }
    run.joint_open = true;
    return true;
}

// Gives the joint output its name when every FILE succeeded; else nothing
// is kept.
void close_joint_output(Run& run) {
    // An error on any FILE discards the output, even one that wrote nothing, such as a missing
    // input. With no inputs, when all were skipped, no empty file is left behind.
    if (run.error || run.joint_failed || run.joint_inputs == 0) {
        run.joint.Abort();
        return;
    }
    // One input passes on its mode and times; several inputs none.
    const FileMeta meta = run.joint_inputs == 1 ? run.joint_meta : FileMeta{};
    const CommitStatus done = run.joint.Commit(meta, run.opt.force);
    if (done.result == CommitResult::exists) {
        fail(run, run.opt.output, "File exists");
        return;
    }
    if (done.result == CommitResult::failed) {
        fail(run, run.opt.output, "cannot write: %s", std::strerror(done.sys_errno));
        return;
    }
    // Reached only after a successful commit, so on the failure paths above the inputs all stay.
    for (const std::string& name : run.remove_after_commit) remove_input(run, name.c_str());
}

// Asks descriptor 2 because the progress line goes to standard error. A failed query or a width of
// zero falls back to 80 columns.
int terminal_width() {
    struct winsize ws;
    if (ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

}  // namespace

// Accepts any prefix of a command word in any case: "c", "Comp" and "DECOMPRESS" all count. A
// character other than an ASCII letter rules it out, so "c.txt" is a file name.
bool is_command_word(const char* arg) {
    static const char* const WORDS[] = {"compress", "decompress", "test", "hash", "list"};
    const size_t n = std::strlen(arg);
    // The longest word, "decompress", has 10 letters. This bound also keeps the copy and its final
    // NUL within the 11 bytes of low.
    if (n == 0 || n > 10) return false;
    char low[11];
    for (size_t i = 0; i < n; i++) {
        const char c = arg[i];
        if (c >= 'A' && c <= 'Z')
            low[i] = static_cast<char>(c - 'A' + 'a');
        else if (c >= 'a' && c <= 'z')
            low[i] = c;
        else
            return false;
    }
    low[n] = '\0';
    if (n == 1) return std::strchr("cdthl", low[0]) != nullptr;
    for (const char* word : WORDS)
        if (std::strncmp(word, low, n) == 0) return true;
    return false;
}

bool conventional_interface_applies(int argc, char** argv) {
    // Without arguments, the conventional interface applies when data is piped in; on a terminal
    // the answer is no.
    if (argc <= 1) return !fd_is_terminal(0);
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (arg[0] == '-') {
            // Steps over the option's value. In "-o list x", "list" is an output name and would
            // otherwise be taken for the command word.
            if (takes_separate_value(arg)) i++;
            continue;
        }
        // The first argument that is not an option decides. If there are only options, the loop
        // runs out and the conventional interface applies.
        return !is_command_word(arg);
    }
    return true;
}

int conventional_main(int argc, char** argv) {
    // Nothing of the other interface's console text is printed here; its
    // module still sees where errors would go.
    console_configure(stderr, true);
    Options o;
    const int parsed = parse_options(argc, argv, o);
    if (parsed >= 0) return parsed;
    // Acted on only after the whole command line has been accepted, so a bad option beside --help
    // is still an error. With both given, the help text wins.
    if (o.help || o.version) {
        if (o.help)
            std::printf("%s\n%s\n", USAGE, CONVENTIONAL_USAGE);
        else
            std::printf("%s\n", BANNER);
        // Output is buffered, so a full disk or closed descriptor may show up only at this flush.
        // If errno holds no cause, EIO stands in for it.
        if (console_flush_ok()) return 0;
        std::fprintf(stderr, "dova: %s: cannot write: %s\n", STDOUT_NAME,
                     std::strerror(errno != 0 ? errno : EIO));
        return 1;
    }

    Run run(o);
    // `dova -d -` is the same stdin-to-stdout run as `dova -d`.
    run.named = std::any_of(o.files.begin(), o.files.end(),
                            [](const char* name) { return !is_dash(name); });
    if (o.files.empty()) o.files.push_back("-");
    run.progress_allowed = fd_is_terminal(2) && o.quiet == 0;
    if (run.progress_allowed) run.terminal_width = terminal_width();

    // Opened before the first FILE, so an unusable NAME ends the run before any input has been
    // read.
    if (o.output != nullptr && !open_joint_output(run)) return 1;
    if (o.mode == Mode::list) list_table_print_header(o.verbose > 0);
    for (const char* name : o.files) process_path(run, name, false);
    if (o.mode == Mode::list && run.listed > 1) list_table_print_total(run.total, o.verbose > 0);
    // Must come before the status is worked out, since a failed commit sets run.error. The same
    // holds for the flush that follows.
    if (run.joint_open) close_joint_output(run);
    if (!console_flush_ok()) fail(run, STDOUT_NAME, "cannot write: %s", std::strerror(errno));
    if (run.error) return 1;
    // Errors outrank warnings. Warnings alone give 2, but only if a named FILE was involved; a
    // plain filter run returns 0 and leaves just the message.
    return run.warning && run.named ? 2 : 0;
}

}  // namespace dova
