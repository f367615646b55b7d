#pragma once
// Shared pieces of the fuzz targets: memory callbacks for the library's
// read and write functions, with injectable failures; a check that the
// library printed nothing; and the checks a target uses to report a defect.
//
// The reader serves a byte range. It can fail (errno EIO) once a read would
// pass a chosen offset, claim one byte more than it was asked for at a
// chosen offset (a broken callback the library must refuse), and return
// short counts. It also enforces the library's side of the contract: read
// is never called with n == 0, nor again after it returned 0 or failed.
//
// The sink counts and checksums what it takes, keeps up to a limit of it,
// can compare it with the expected bytes, and can fail (errno EFBIG) the
// write that would pass a chosen offset. It too is never to be called again
// after it failed.
//
// Standard output is a memfd for the whole run; the library must never
// write to it (expect_no_output()). Set DOVA_FUZZ_VERBOSE=1 to have each
// library call's code and message printed to standard error (note()).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dova.h"

namespace dova_fuzz {

constexpr size_t NO_FAILURE = ~size_t(0);

// Builds the process-wide tables the internal code needs (the library
// builds its own on first use) and sends standard output to the memfd;
// idempotent.
void fuzz_init();

struct MemoryReader {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    // A read at or past this offset fails; one that would cross it returns
    // the bytes before it.
    size_t fail_at = NO_FAILURE;
    // The read that would cross (or start at) this offset copies what it
    // may and claims one byte more than it was asked for.
    size_t overrun_at = NO_FAILURE;
    // At most this many bytes per call; 0 for as many as asked.
    size_t max_chunk = 0;
    bool failed = false;   // a read reported the failure
    bool overran = false;  // a read claimed too many bytes
    bool ended = false;    // a read returned 0

    // A dova_read_fn; ctx is the MemoryReader.
    static long long Read(void* ctx, void* buf, size_t n);
};

struct MemorySink {
    // Keeps the first keep_max bytes taken here, when set.
    std::vector<uint8_t>* keep = nullptr;
    size_t keep_max = NO_FAILURE;
    // Compares everything taken with expect[0..expect_size), when set.
    const uint8_t* expect = nullptr;
    size_t expect_size = 0;
    uint64_t count = 0;  // bytes taken
    uint32_t crc = 0;    // their CRC-32
    // The write that would pass this offset fails and takes nothing.
    size_t fail_at = NO_FAILURE;
    bool failed = false;
    bool mismatch = false;
    uint64_t mismatch_at = 0;

    // A dova_write_fn; ctx is the MemorySink.
    static int Write(void* ctx, const void* buf, size_t n);
};

// Parameters and result with their struct_size set.
dova_params make_params(unsigned threads);
dova_result make_result();

// "code -1 (the compressed data is damaged), damage 1, message '...'".
std::string describe(int code, const dova_result& r);

// Aborts with a defect when anything reached standard output since the
// last call.
void expect_no_output();

// Prints to standard error when DOVA_FUZZ_VERBOSE is set.
void note(const char* what, int code, const dova_result& r);

// CRC-32 (reflected 0xEDB88320) one bit at a time: a reference that shares
// nothing with the library's table and folding code.
uint32_t reference_crc32(const uint8_t* data, size_t size);

uint32_t load_be32(const uint8_t* p);
uint64_t load_be64(const uint8_t* p);

// Whether p[0..20) is a checksum trailer (magic and own CRC, checked with
// the reference CRC); sets size and crc when it is.
bool reference_trailer(const uint8_t* p, uint64_t& size, uint32_t& crc);

constexpr size_t TRAILER_LEN = 20;

// Reports a defect found by a target and aborts, which the fuzzing engine
// records as a crash with the input that caused it.
[[noreturn]] void defect(const char* what, const std::string& detail = "");

}  // namespace dova_fuzz

// A property every input must keep.
#define FUZZ_EXPECT(cond, detail)                                     \
    do {                                                              \
        if (!(cond)) ::dova_fuzz::defect(#cond, (detail));            \
    } while (0)
