/*
 * Helpers shared by the tests, covering child processes, files, generated data and checks on
 * output. Program and shell runs go through one fork-and-exec routine that collects the output in
 * a pipe and turns the wait status into a RunResult. The data generators depend only on their size
 * and seed, so a test can rebuild the same input. Linking this code also registers a googletest
 * environment that builds the lookup tables before the first test runs.
 */
#include "test_util.h"

#include "support/check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "entropy/cdf.h"
#include "support/crc32.h"
#include "support/log2_table.h"

namespace dova_test {

const char* dova_binary() { return DOVA_BINARY; }

namespace {

RunResult run_argv(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::string& stdin_path, bool keep_stderr) {
    // Everything the child needs is made before fork(): the tests run this
    // from several threads at once, and a child of a threaded process may
    // call nothing that allocates or takes a lock before exec. Descriptors
    // are close-on-exec so that a child never holds another run's pipe open.
    static const bool env_set = [] { return setenv("DOVA", DOVA_BINARY, 1) == 0; }();
    (void)env_set;
    // These pointers borrow from argv, which must stay unchanged until the exec. The const_cast is
    // only for execv's signature, and the closing null ends the list.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Opened in the parent, so a relative stdin_path resolves against the parent's directory, not
    // cwd. If it stays -1, the child keeps the parent's standard input.
    int in = -1;
    int master = -1;
    if (stdin_path == TERMINAL) {
        // A pseudo-terminal's far side as standard input; the near side stays
        // open until the run ends, so the terminal lives as long as it.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 &&
            ptsname_r(master, name, sizeof name) == 0)
            in = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
        in = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int pipe_fd[2];
    if (pipe2(pipe_fd, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        // 127 is also what a shell reports for a command it can't find, so a failed chdir or exec
        // looks the same to the caller.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        // dup2 clears close-on-exec on the copy, so descriptors 0 to 2 survive the exec while the
        // originals close.
        if (in >= 0) dup2(in, 0);
        dup2(pipe_fd[1], 1);
        dup2(keep_stderr ? pipe_fd[1] : null_fd, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    if (in >= 0) close(in);
    if (null_fd >= 0) close(null_fd);
    // While the parent holds a write end, the read loop below would never see end of file.
    close(pipe_fd[1]);
    RunResult result;
    // Drain the pipe before waiting: a child that fills it blocks until someone reads, so waiting
    // first could deadlock.
    char buf[65536];
    ssize_t n;
    while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) result.out.append(buf, size_t(n));
    close(pipe_fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (master >= 0) close(master);
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A child killed by SIGKILL (9) gives 137.
        result.status = 128 + WTERMSIG(status);
        result.signaled = true;
    }
    return result;
}

}  // namespace

RunResult run_dova(const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& stdin_path, bool keep_stderr) {
    std::vector<std::string> argv{DOVA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv, cwd, stdin_path, keep_stderr);
}

RunResult run_shell(const std::string& script, const std::string& cwd) {
    return run_argv({"/bin/sh", "-c", script}, cwd, "", false);
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "dova-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    char* made = mkdtemp(buf.data());
    path = made ? made : "";
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::vector<uint8_t> read_file(const std::string& path) {
    // A file that can't be opened yields an empty vector, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

void write_file(const std::string& path, const std::string& data) {
    write_file(path, std::vector<uint8_t>(data.begin(), data.end()));
}

std::set<std::string> list_dir(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

bool ends_with(const std::string& s, const std::string& tail) {
    // The size test comes first because the subtraction is unsigned and would wrap. An empty tail
    // matches any string.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool file_exists(const std::string& path) {
    struct stat st;
    // lstat doesn't follow links, so a dangling symlink counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
    Rng rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(rng.Next() >> 32);
    return v;
}

std::vector<uint8_t> text_like(size_t n, uint64_t seed) {
    static const char* const WORDS[] = {
        "the",    "of",      "and",   "a",      "to",     "in",    "is",      "you",
        "that",   "it",      "he",    "was",    "for",    "on",    "are",     "as",
        "with",   "his",     "they",  "at",     "be",     "this",  "have",    "from",
        "or",     "one",     "had",   "by",     "word",   "but",   "not",     "what",
        "window", "archive", "frame", "stream", "symbol", "match", "history", "compress"};
    Rng rng(seed);
    std::vector<uint8_t> v;
    // The loop overshoots by at most 8 bytes: from n - 1, an 8-letter word and its separator reach
    // n + 8. The reserve therefore covers all growth.
    v.reserve(n + 16);
    while (v.size() < n) {
        const char* w = WORDS[rng.Below(sizeof WORDS / sizeof WORDS[0])];
        while (*w) v.push_back(static_cast<uint8_t>(*w++));
        // On average one separator in 16 is a full stop, one a newline and the other 14 spaces.
        uint32_t r = rng.Below(16);
        v.push_back(r == 0 ? '.' : (r == 1 ? '\n' : ' '));
    }
    // Cuts the last word wherever n falls.
    v.resize(n);
    return v;
}

uint32_t crc_bitwise(const std::vector<uint8_t>& data) {
    // Starting with all ones and inverting at the end makes the CRC of empty data 0.
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        c ^= b;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

std::string hex_upper(uint32_t v) {
    char buf[16];
    // No zero padding: 0xABC gives "ABC", and 0 gives "0".
    std::snprintf(buf, sizeof buf, "%X", v);
    return buf;
}

std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    if (got == want) return "";
    // If one string is a prefix of the other, i stops at the shorter length: {1,2} against {1,2,3}
    // reports byte 2.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
           ", first difference at byte " + std::to_string(i);
}

std::string mask_seconds(const std::string& out) {
    // Only a figure with two decimals between a comma and a closing parenthesis matches: ", 0.53
    // sec)" becomes ", T sec)".
    static const std::regex SECONDS(R"(, [0-9]+\.[0-9]{2} sec\))");
    return std::regex_replace(out, SECONDS, ", T sec)");
}

std::string capture_stdout(const std::function<void()>& fn) {
    std::fflush(stdout);
    FILE* sink = std::tmpfile();
    if (sink == nullptr) return "<tmpfile failed>";
    int saved = dup(1);
    dup2(fileno(sink), 1);
    fn();
    std::string got;
    char buf[4096];
    ssize_t n;
    // Descriptor 1 and the sink share one file offset, which fn's writes have moved to the end.
    // pread takes its own offset, so it reads from the start and leaves the shared one alone.
    off_t at = 0;
    while ((n = pread(fileno(sink), buf, sizeof buf, at)) > 0) {
        got.append(buf, size_t(n));
        at += n;
    }
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(sink);
    return got;
}

void init_tables() {
    // A plain flag without a lock, so the first call must finish before other threads call this.
    static bool done = false;
    if (done) return;
    dova::crc32_init();
    dova::log2_init();
    dova::cdf_init_mixins();
    done = true;
}

namespace {
// Every test binary starts with the tables built, as main() does.
struct TablesEnvironment : ::testing::Environment {
    void SetUp() override { init_tables(); }
};
// googletest takes ownership of the environment and deletes it, so nothing here may. Registration
// happens during static initialization, ahead of RUN_ALL_TESTS.
const auto* const TABLES_ENVIRONMENT =
    ::testing::AddGlobalTestEnvironment(new TablesEnvironment);
}  // namespace

// Returns normally when fn does, so a death test whose check didn't fire sees no exit. Exceptions
// of other types pass through.
void exit_on_fatal_stop(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const dova::FatalStop& stop) {
        char line[256];
        std::printf("%s\n", stop.Line(line, sizeof line));
        std::fflush(stdout);
        std::exit(255);
    }
}

}  // namespace dova_test
