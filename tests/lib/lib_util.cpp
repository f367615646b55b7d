/*
 * Provides in-memory endpoints for the library's read and write callbacks, plus wrappers that run
 * whole calls over vectors. The callbacks get their context through `self` and record what the
 * library did, such as call counts, thread changes and calls after the end, for a test to inspect
 * afterwards. Their settings, such as `chunk` or `fail_at`, must be in place before the first
 * call. The capture helper works on descriptors, so it also sees output that bypasses stdio.
 */
#include "lib/lib_util.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dova_test {

long long VecSource::Read(void* self, void* buf, size_t n) {
    VecSource& s = *static_cast<VecSource*>(self);
    s.calls++;
    // A default id means no call has come yet. Each call is compared with the one before it,
    // whereas VecSink compares with the thread that built it.
    if (s.thread != std::thread::id() && s.thread != std::this_thread::get_id())
        s.other_thread = true;
    s.thread = std::this_thread::get_id();
    if (s.finished) {
        s.calls_after_finish++;
        return 0;
    }
    size_t left = s.data->size() - s.pos;
    size_t take = n < left ? n : left;
    if (s.chunk != 0 && take > s.chunk) take = s.chunk;
    // With fail_at 10, pos 8 and take 4, 12 > 10, so 2 bytes go out; the next call finds before ==
    // 0 and fails. A fail_at equal to the data size never fires, as the end is reached first.
    if (s.fail_at >= 0 && s.pos + take > static_cast<size_t>(s.fail_at)) {
        size_t before = static_cast<size_t>(s.fail_at) - s.pos;
        if (before != 0) {
            // Deliver what lies before the failing offset first; the next
            // call fails.
            std::memcpy(buf, s.data->data() + s.pos, before);
            s.pos += before;
            return static_cast<long long>(before);
        }
        s.finished = true;
        errno = EIO;
        return -1;
    }
    if (take != 0) std::memcpy(buf, s.data->data() + s.pos, take);
    s.pos += take;
    if (take == 0) s.finished = true;
    // Only the count is false: pos and buf reflect the bytes really copied.
    if (s.overfill && take != 0) return static_cast<long long>(n) + 1;
    return static_cast<long long>(take);
}

int VecSink::Write(void* self, const void* buf, size_t n) {
    VecSink& s = *static_cast<VecSink*>(self);
    s.calls++;
    if (std::this_thread::get_id() != s.owner) s.other_thread = true;
    if (s.failed) {
        s.calls_after_failure++;
        return -1;
    }
    // Recorded before the limit check, so a refused write counts too.
    if (n < s.smallest_call) s.smallest_call = n;
    // Reaching fail_after exactly is still accepted.
    if (s.fail_after >= 0 && s.bytes.size() + n > static_cast<size_t>(s.fail_after)) {
        s.failed = true;
        errno = ENOSPC;
        return -1;
    }
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    s.bytes.insert(s.bytes.end(), p, p + n);
    return 0;
}

dova_result fresh_result() {
    dova_result r;
    std::memset(&r, 0, sizeof r);
    r.struct_size = sizeof r;
    return r;
}

dova_params fresh_params(unsigned window_bits, unsigned threads, unsigned flags,
                         long long size_hint) {
    dova_params p;
    std::memset(&p, 0, sizeof p);
    p.struct_size = sizeof p;
    p.window_bits = window_bits;
    p.threads = threads;
    p.flags = flags;
    p.size_hint = size_hint;
    return p;
}

std::vector<uint8_t> compress_buf(const std::vector<uint8_t>& input, unsigned window_bits,
                                  unsigned threads, unsigned flags, int& code) {
    std::vector<uint8_t> out(dova_compress_bound(input.size()));
    size_t written = 0;
    code = dova_compress_buffer(input.data(), input.size(), out.data(), out.size(), &written,
                                window_bits, threads, flags);
    // A failed call yields an empty vector.
    out.resize(code == DOVA_OK ? written : 0);
    return out;
}

std::vector<uint8_t> decompress_buf(const std::vector<uint8_t>& stream, size_t capacity,
                                    unsigned threads, int& code) {
    std::vector<uint8_t> out(capacity);
    size_t written = 0;
    code = dova_decompress_buffer(stream.data(), stream.size(), out.data(), out.size(), &written,
                                  threads);
    // Clamped so that resize can't append zeros that were never decoded. Output written before an
    // error is kept.
    out.resize(written < capacity ? written : capacity);
    return out;
}

int decompress_vec(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out, dova_result& r,
                   unsigned threads) {
    VecSource src(stream);
    VecSink sink;
    dova_params p = fresh_params(0, threads);
    r = fresh_result();
    int code = dova_decompress(&p, &VecSource::Read, &src, &VecSink::Write, &sink, &r);
    // Moved out whatever the code, so callers can compare partial output after a failure.
    out = std::move(sink.bytes);
    return code;
}

namespace {

std::string read_all(FILE* f) {
    std::string got;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    // Writes through the duplicated descriptor moved the shared file offset, so reading names its
    // own offset from 0 instead of rewinding.
    while ((n = pread(fileno(f), buf, sizeof buf, at)) > 0) {
        got.append(buf, size_t(n));
        at += n;
    }
    return got;
}

}  // namespace

Captured capture_stdout_stderr(const std::function<void()>& fn) {
    // Text buffered earlier must reach the real descriptors, or it would show up in the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr) return {"<tmpfile failed>", "<tmpfile failed>"};
    int saved_out = dup(1);
    int saved_err = dup(2);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    fn();
    // Whatever the C streams still hold belongs to the captured text.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    Captured c{read_all(out), read_all(err)};
    std::fclose(out);
    std::fclose(err);
    return c;
}

}  // namespace dova_test
