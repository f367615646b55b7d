/*
 * Support code that the fuzz targets share. fuzz_init redirects descriptor 1 into an in-memory
 * file, and expect_no_output later measures that file, so it must run after fuzz_init. The reader
 * and sink callbacks feed and collect stream bytes while policing how they are called. The
 * reference CRC and trailer parser are computed here without the library, so they can contradict
 * it. A broken expectation ends in defect, which reports on stderr because stdout is captured, and
 * aborts.
 */
#include "fuzz_util.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "entropy/cdf.h"
#include "support/crc32.h"
#include "support/log2_table.h"

namespace dova_fuzz {

namespace {

int capture_fd = -1;
bool verbose = false;

}  // namespace

// Every target's initialisation, for libFuzzer and for the corpus replay
// (replay_main.cpp); the targets also call fuzz_init() themselves, so that
// an engine that skips this hook changes nothing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    return 0;
}

void fuzz_init() {
    static bool done = false;
    if (done) return;
    done = true;
    dova::crc32_init();
    dova::log2_init();
    dova::cdf_init_mixins();
    const char* v = std::getenv("DOVA_FUZZ_VERBOSE");
    verbose = v != nullptr && *v != '\0' && *v != '0';
    // Text still buffered must go out before descriptor 1 is replaced, or it would land in the
    // capture and count as library output.
    std::fflush(stdout);
    capture_fd = memfd_create("dova-fuzz-stdout", MFD_CLOEXEC);
    if (capture_fd < 0 || dup2(capture_fd, 1) < 0) {
        std::perror("dova fuzz: memfd");
        std::abort();
    }
}

// A result of 0, a failure or an overrun is final: a later call is a defect. At least one byte is
// delivered before a failure point that lies ahead.
long long MemoryReader::Read(void* ctx, void* buf, size_t n) {
    MemoryReader& r = *static_cast<MemoryReader*>(ctx);
    if (n == 0) defect("read called for 0 bytes");
    if (r.ended) defect("read called again after it returned 0");
    if (r.failed || r.overran) defect("read called again after it failed");
    if (r.pos >= r.fail_at) {
        r.failed = true;
        errno = EIO;
        return -1;
    }
    // With size 100, fail_at 60 and pos 50, a request for 20 gets 10 bytes, and the next call
    // fails with EIO.
    size_t end = r.size < r.fail_at ? r.size : r.fail_at;
    size_t take = end - r.pos < n ? end - r.pos : n;
    if (r.max_chunk != 0 && take > r.max_chunk) take = r.max_chunk;
    // Only the returned count lies: the copy below never exceeds n bytes.
    const bool overrun = r.overrun_at != NO_FAILURE && r.pos + take >= r.overrun_at;
    if (take != 0) std::memcpy(buf, r.data + r.pos, take);
    r.pos += take;
    if (overrun) {
        r.overran = true;
        // The count of a callback that overran a buffer of n bytes.
        return static_cast<long long>(n) + 1;
    }
    if (take == 0) r.ended = true;
    return static_cast<long long>(take);
}

int MemorySink::Write(void* ctx, const void* buf, size_t n) {
    MemorySink& s = *static_cast<MemorySink*>(ctx);
    if (s.failed) defect("write called again after it failed");
    // A write that would cross fail_at is refused whole, so count never passes fail_at and the
    // subtraction cannot wrap. With fail_at 10 and count 8, a write of 3 fails and count stays 8.
    if (s.fail_at != NO_FAILURE && n > s.fail_at - s.count) {
        s.failed = true;
        errno = EFBIG;
        return -1;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(buf);
    // Only the first difference is recorded. Surplus bytes count as one, but output that stops
    // short does not, so count must be compared too.
    if (s.expect != nullptr && !s.mismatch) {
        for (size_t i = 0; i < n; i++) {
            if (s.count + i >= s.expect_size || bytes[i] != s.expect[s.count + i]) {
                s.mismatch = true;
                s.mismatch_at = s.count + i;
                break;
            }
        }
    }
    if (s.keep != nullptr && s.keep->size() < s.keep_max) {
        size_t room = s.keep_max - s.keep->size();
        s.keep->insert(s.keep->end(), bytes, bytes + (n < room ? n : room));
    }
    s.crc = dova_crc32(s.crc, bytes, n);
    s.count += n;
    return 0;
}

dova_params make_params(unsigned threads) {
    dova_params p{};
    p.struct_size = sizeof p;
    p.threads = threads;
    p.size_hint = -1;
    return p;
}

dova_result make_result() {
    dova_result r{};
    r.struct_size = sizeof r;
    return r;
}

std::string describe(int code, const dova_result& r) {
    char line[600];
    std::snprintf(line, sizeof line,
                  "code %d (%s), damage %d, in %llu, out %llu, crc %08X, frames %llu, "
                  "window %u/%u, trailer %d, stream %llu, stored %llu/%08X, threads %u, "
                  "limit %d/%llu, message '%s'",
                  code, dova_error_string(code), r.damage, r.bytes_in, r.bytes_out, r.crc32,
                  r.frames, r.hist_bits, r.frame_bits, r.trailer, r.stream_size, r.stored_size,
                  r.stored_crc32, r.threads, r.limit_hit, r.memory_bytes, r.message);
    return line;
}

void expect_no_output() {
    std::fflush(stdout);
    struct stat st;
    if (fstat(capture_fd, &st) != 0) {
        std::perror("dova fuzz: capture");
        std::abort();
    }
    if (st.st_size == 0) return;
    // dup2 made descriptor 1 share its offset with capture_fd. pread leaves that offset alone, and
    // truncating without the seek would put the next output after a gap of zeros.
    std::string text(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = pread(capture_fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // Empty again, so that a replay goes on to report the next input.
    if (ftruncate(capture_fd, 0) != 0 || lseek(capture_fd, 0, SEEK_SET) != 0) std::abort();
    defect("the library wrote to standard output", text);
}

void note(const char* what, int code, const dova_result& r) {
    if (verbose) std::fprintf(stderr, "  %s: %s\n", what, describe(code, r).c_str());
}

uint32_t reference_crc32(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; i++) {
        crc ^= data[i];
        // The subtraction gives an all-ones mask when the low bit is set and zero otherwise, which
        // applies the polynomial without a branch.
        for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint64_t load_be64(const uint8_t* p) { return uint64_t(load_be32(p)) << 32 | load_be32(p + 4); }

// The caller must supply 20 readable bytes: magic, 8-byte size, 4-byte CRC, then a CRC over those
// first 16. On false, size and crc keep their old values.
bool reference_trailer(const uint8_t* p, uint64_t& size, uint32_t& crc) {
    if (std::memcmp(p, "DVCK", 4) != 0 || load_be32(p + 16) != reference_crc32(p, 16))
        return false;
    size = load_be64(p + 4);
    crc = load_be32(p + 12);
    return true;
}

void defect(const char* what, const std::string& detail) {
    std::fprintf(stderr, "\nDOVA FUZZ DEFECT: %s\n%s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace dova_fuzz
