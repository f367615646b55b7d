#include "fuzz_util.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/console.h"
#include "entropy/cdf.h"
#include "support/crc32.h"
#include "support/log2_table.h"

namespace dova_fuzz {

namespace {

int capture_fd = -1;
int input_fd = -1;
bool verbose = false;

ssize_t reader_read(void* cookie, char* buf, size_t n) {
    MemoryReader& r = *static_cast<MemoryReader*>(cookie);
    if (r.pos >= r.fail_at) {
        r.failed = true;
        errno = EIO;
        return -1;
    }
    size_t end = r.size < r.fail_at ? r.size : r.fail_at;
    size_t take = end - r.pos < n ? end - r.pos : n;
    std::memcpy(buf, r.data + r.pos, take);
    r.pos += take;
    return static_cast<ssize_t>(take);
}

ssize_t sink_write(void* cookie, const char* buf, size_t n) {
    MemorySink& s = *static_cast<MemorySink*>(cookie);
    size_t take = n;
    bool fail = false;
    if (s.fail_at != NO_FAILURE && n > s.fail_at - s.count) {
        take = s.fail_at - s.count;
        fail = true;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buf);
    if (s.expect != nullptr && !s.mismatch) {
        for (size_t i = 0; i < take; i++) {
            if (s.count + i >= s.expect_size || bytes[i] != s.expect[s.count + i]) {
                s.mismatch = true;
                s.mismatch_at = s.count + i;
                break;
            }
        }
    }
    if (s.keep != nullptr) s.keep->insert(s.keep->end(), bytes, bytes + take);
    s.crc = dova::crc32_calc(bytes, static_cast<long long>(take), s.crc);
    s.count += take;
    if (fail) {
        s.failed = true;
        errno = EFBIG;
        // A short count marks the stream as failed.
        return static_cast<ssize_t>(take);
    }
    return static_cast<ssize_t>(n);
}

void set_buffering(FILE* f, Buffering buffering) {
    if (f != nullptr && buffering == Buffering::none) std::setvbuf(f, nullptr, _IONBF, 0);
}

}  // namespace

void fuzz_init() {
    static bool done = false;
    if (done) return;
    done = true;
    dova::crc32_init();
    dova::log2_init();
    dova::cdf_init_mixins();
    dova::print_fill_init();
    const char* v = std::getenv("DOVA_FUZZ_VERBOSE");
    verbose = v != nullptr && *v != '\0' && *v != '0';
    std::fflush(stdout);
    capture_fd = memfd_create("dova-fuzz-stdout", MFD_CLOEXEC);
    input_fd = memfd_create("dova-fuzz-input", MFD_CLOEXEC);
    if (capture_fd < 0 || input_fd < 0 || dup2(capture_fd, 1) < 0) {
        std::perror("dova fuzz: memfd");
        std::abort();
    }
}

int StreamOwner::Close() {
    int r = 0;
    if (f != nullptr) r = std::fclose(f);
    f = nullptr;
    return r;
}

FILE* open_reader(MemoryReader& reader, Buffering buffering) {
    cookie_io_functions_t io{};
    io.read = reader_read;
    FILE* f = fopencookie(&reader, "rb", io);
    set_buffering(f, buffering);
    return f;
}

FILE* open_sink(MemorySink& sink, Buffering buffering) {
    cookie_io_functions_t io{};
    io.write = sink_write;
    FILE* f = fopencookie(&sink, "wb", io);
    set_buffering(f, buffering);
    return f;
}

FILE* open_regular_input(const uint8_t* data, size_t size) {
    if (ftruncate(input_fd, 0) != 0) return nullptr;
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(input_fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return nullptr;
        done += static_cast<size_t>(n);
    }
    if (lseek(input_fd, 0, SEEK_SET) != 0) return nullptr;
    int fd = dup(input_fd);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "rb");
    if (f == nullptr) close(fd);
    return f;
}

void capture_begin() {
    std::fflush(stdout);
    if (ftruncate(capture_fd, 0) != 0 || lseek(capture_fd, 0, SEEK_SET) != 0) {
        std::perror("dova fuzz: capture");
        std::abort();
    }
    // Progress padding depends on the longest line printed so far in the
    // run; each run starts as a fresh process would.
    dova::print_fill_max = 0;
}

std::string capture_end() {
    std::fflush(stdout);
    struct stat st;
    std::string text;
    if (fstat(capture_fd, &st) == 0 && st.st_size > 0) {
        text.resize(static_cast<size_t>(st.st_size));
        ssize_t n = pread(capture_fd, text.data(), text.size(), 0);
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (verbose) std::fprintf(stderr, "---- console ----\n%s\n-----------------\n", text.c_str());
    return text;
}

uint32_t reference_crc32(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; i++) {
        crc ^= data[i];
        for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

Summary parse_summary(const std::string& text) {
    Summary s;
    // The last line: the text after the last line feed or carriage return,
    // trailing ones aside.
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) end--;
    size_t cut = end == 0 ? std::string::npos : text.find_last_of("\r\n", end - 1);
    size_t start = cut == std::string::npos ? 0 : cut + 1;
    s.last_line = text.substr(start, end - start);
    s.stopped = s.last_line.rfind("Assert failed ", 0) == 0 ||
                s.last_line.rfind("Error: out of memory", 0) == 0;
    size_t done_at = text.rfind("\nDone (");
    if (done_at != std::string::npos) {
        unsigned crc = 0;
        if (std::sscanf(text.c_str() + done_at, "\nDone (%*s CRC32 %X", &crc) == 1) {
            s.done = true;
            s.crc = crc;
        }
    }
    size_t w = text.rfind("Working... ");
    if (w != std::string::npos) {
        unsigned long long in = 0;
        unsigned long long out = 0;
        if (std::sscanf(text.c_str() + w, "Working... %llu -> %llu", &in, &out) == 2) {
            s.last_in = in;
            s.last_out = out;
        }
    }
    return s;
}

std::string mask_seconds(const std::string& text) {
    const std::string& out = text;
    size_t at = out.rfind(" sec)");
    if (at == std::string::npos) return out;
    size_t start = out.rfind(", ", at);
    if (start == std::string::npos) return out;
    return out.substr(0, start + 2) + "T" + out.substr(at);
}

void defect(const char* what, const std::string& detail) {
    std::fprintf(stderr, "\nDOVA FUZZ DEFECT: %s\n%s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace dova_fuzz
