// The stream calls of the public API: reads and writes of any size over a
// real pipe, callbacks that fail part-way or break their contract, size
// hints that the input does not keep, argument checks, events, and the
// struct_size rule for callers built against shorter structures.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dova.h"
#include "lib/lib_util.h"
#include "stream/compressor_util.h"
#include "test_util.h"

namespace dova_test {
namespace {

// The sanitizers' allocators reserve address space of their own and end
// the process on a failed allocation rather than return null.
constexpr bool sanitizer_allocator() { return built_with_any_sanitizer(); }

// One byte per read(2) from a pipe that a thread fills; the library's read
// callback therefore sees short reads of one byte throughout.
struct PipeIn {
    int fd;
    static long long Read(void* self, void* buf, size_t n) {
        if (n == 0) return 0;
        ssize_t got;
        do got = read(static_cast<PipeIn*>(self)->fd, buf, 1);
        while (got < 0 && errno == EINTR);
        return got;
    }
};

// Every byte the library writes goes into a pipe one write(2) at a time; a
// thread drains the pipe.
struct PipeOut {
    int fd;
    static int Write(void* self, const void* buf, size_t n) {
        const uint8_t* p = static_cast<const uint8_t*>(buf);
        for (size_t i = 0; i < n; i++) {
            ssize_t put;
            do put = write(static_cast<PipeOut*>(self)->fd, p + i, 1);
            while (put < 0 && errno == EINTR);
            if (put != 1) return -1;
        }
        return 0;
    }
};

// Runs `call` with its input fed from `input` through one pipe and its
// output collected from another; returns the collected bytes.
template <class Call>
std::vector<uint8_t> through_pipes(const std::vector<uint8_t>& input, int& code, Call&& call) {
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) {
        code = INT_MIN;
        return {};
    }
    std::thread feeder([&] {
        size_t at = 0;
        while (at < input.size()) {
            ssize_t put = write(in_pipe[1], input.data() + at, input.size() - at);
            if (put <= 0) break;
            at += size_t(put);
        }
        close(in_pipe[1]);
    });
    std::vector<uint8_t> collected;
    std::thread drainer([&] {
        uint8_t buf[4096];
        ssize_t got;
        while ((got = read(out_pipe[0], buf, sizeof buf)) > 0) collected.insert(collected.end(), buf, buf + got);
    });
    PipeIn in{in_pipe[0]};
    PipeOut out{out_pipe[1]};
    code = call(in, out);
    close(out_pipe[1]);
    drainer.join();
    feeder.join();
    close(in_pipe[0]);
    close(out_pipe[0]);
    return collected;
}

TEST(library_stream, one_byte_reads_and_writes_give_the_same_stream) {
    for (size_t n : {size_t(0), size_t(1), size_t(5000), size_t(40000)}) {
        const std::vector<uint8_t> input = text_like(n, 900 + n);
        const std::string label = "size " + std::to_string(n);
        int code = 0;
        const std::vector<uint8_t> want = compress_buf(input, 16, 1, 0, code);
        ASSERT_EQ(code, DOVA_OK) << label;

        std::vector<uint8_t> packed = through_pipes(input, code, [&](PipeIn& in, PipeOut& out) {
            return dova_compress_stream(&PipeIn::Read, &in, static_cast<long long>(n),
                                        &PipeOut::Write, &out, 16, 1, 0);
        });
        EXPECT_EQ(code, DOVA_OK) << label;
        EXPECT_EQ(first_difference(packed, want), "") << label;

        std::vector<uint8_t> back = through_pipes(want, code, [&](PipeIn& in, PipeOut& out) {
            return dova_decompress_stream(&PipeIn::Read, &in, &PipeOut::Write, &out, 1);
        });
        EXPECT_EQ(code, DOVA_OK) << label;
        EXPECT_EQ(first_difference(back, input), "") << label;

        // In memory, one byte per read call as well: the same counts.
        VecSource src(want);
        src.chunk = 1;
        dova_result r = fresh_result();
        dova_params p = fresh_params();
        EXPECT_EQ(dova_decompress(&p, &VecSource::Read, &src, nullptr, nullptr, &r), DOVA_OK)
            << label;
        EXPECT_EQ(r.bytes_out, n) << label;
        EXPECT_EQ(r.stream_size, want.size()) << label;
        EXPECT_EQ(src.calls_after_finish, 0u) << label;
    }
}

TEST(library_stream, callbacks_failing_part_way) {
    const std::vector<uint8_t> input = text_like(100000, 3);
    int code = 0;
    const std::vector<uint8_t> packed = compress_buf(input, 0, 1, 0, code);
    ASSERT_EQ(code, DOVA_OK);
    // At the first byte, inside the first block, at a block's edge, and
    // just before the end.
    for (long long at : {0LL, 1LL, 14848LL, 50000LL, 99999LL}) {
        VecSource src(input);
        src.fail_at = at;
        src.chunk = 777;
        VecSink sink;
        dova_params p = fresh_params(0, 1, 0, static_cast<long long>(input.size()));
        dova_result r = fresh_result();
        EXPECT_EQ(dova_compress(&p, &VecSource::Read, &src, &VecSink::Write, &sink, &r), DOVA_E_READ)
            << "compress, read fails at " << at;
        EXPECT_EQ(r.sys_errno, EIO) << at;
        EXPECT_EQ(src.calls_after_finish, 0u) << at;
    }
    for (long long at : {0LL, 1LL, 4LL, 1000LL, static_cast<long long>(packed.size()) - 21,
                         static_cast<long long>(packed.size()) - 1}) {
        VecSource src(packed);
        src.fail_at = at;
        VecSink sink;
        dova_params p = fresh_params();
        dova_result r = fresh_result();
        EXPECT_EQ(dova_decompress(&p, &VecSource::Read, &src, &VecSink::Write, &sink, &r),
                  DOVA_E_READ)
            << "decompress, read fails at " << at;
        EXPECT_EQ(r.sys_errno, EIO) << at;
        EXPECT_EQ(src.calls_after_finish, 0u) << at;
        // Also through dova_inspect.
        VecSource again(packed);
        again.fail_at = at;
        r = fresh_result();
        EXPECT_EQ(dova_inspect(&p, &VecSource::Read, &again, &r), DOVA_E_READ) << "inspect " << at;
        EXPECT_EQ(again.calls_after_finish, 0u) << at;
    }
    for (long long after : {0LL, 3LL, 1000LL, static_cast<long long>(packed.size()) - 1}) {
        VecSource src(input);
        VecSink sink;
        sink.fail_after = after;
        dova_params p = fresh_params(0, 1, 0, static_cast<long long>(input.size()));
        dova_result r = fresh_result();
        EXPECT_EQ(dova_compress(&p, &VecSource::Read, &src, &VecSink::Write, &sink, &r), DOVA_E_WRITE)
            << "compress, write fails after " << after;
        EXPECT_EQ(r.sys_errno, ENOSPC) << after;
        EXPECT_EQ(sink.calls_after_failure, 0u) << after;
    }
    for (long long after : {0LL, 4095LL, 60000LL, static_cast<long long>(input.size()) - 1}) {
        VecSource src(packed);
        VecSink sink;
        sink.fail_after = after;
        EXPECT_EQ(dova_decompress_stream(&VecSource::Read, &src, &VecSink::Write, &sink, 1),
                  DOVA_E_WRITE)
            << "decompress, write fails after " << after;
        EXPECT_EQ(sink.calls_after_failure, 0u) << after;
    }
}

TEST(library_stream, read_returning_more_than_asked_is_a_read_error) {
    const std::vector<uint8_t> input = text_like(10000, 4);
    int code = 0;
    const std::vector<uint8_t> packed = compress_buf(input, 0, 1, 0, code);
    VecSource a(input);
    a.overfill = true;
    VecSink sink;
    EXPECT_EQ(dova_compress_stream(&VecSource::Read, &a, -1, &VecSink::Write, &sink, 0, 1, 0),
              DOVA_E_READ);
    VecSource b(packed);
    b.overfill = true;
    EXPECT_EQ(dova_decompress_stream(&VecSource::Read, &b, &VecSink::Write, &sink, 1), DOVA_E_READ);
}

TEST(library_stream, size_hint_is_a_promise) {
    struct HintCase {
        size_t actual;
        long long hint;
        int size_error;
    };
    const HintCase cases[] = {
        {0, 1, DOVA_SIZE_SHRANK},       {1, 0, DOVA_SIZE_GREW},
        {5000, 5001, DOVA_SIZE_SHRANK}, {5000, 4999, DOVA_SIZE_GREW},
        {5000, 100, DOVA_SIZE_GREW},    {40000, 1LL << 40, DOVA_SIZE_SHRANK},
        {40000, 14848, DOVA_SIZE_GREW},
    };
    for (const HintCase& c : cases) {
        const std::string label =
            std::to_string(c.actual) + " bytes promised as " + std::to_string(c.hint);
        const std::vector<uint8_t> input = text_like(c.actual, 8);
        VecSource src(input);
        VecSink sink;
        dova_params p = fresh_params(0, 1, 0, c.hint);
        dova_result r = fresh_result();
        EXPECT_EQ(dova_compress(&p, &VecSource::Read, &src, &VecSink::Write, &sink, &r), DOVA_E_SIZE)
            << label;
        EXPECT_EQ(r.size_error, c.size_error) << label;
        EXPECT_EQ(src.calls_after_finish, 0u) << label;
        // What was written must not pass for a stream of this input.
        std::vector<uint8_t> out;
        dova_result d;
        int code = decompress_vec(sink.bytes, out, d);
        EXPECT_FALSE(code == DOVA_OK && out == input) << label << ": the partial output decodes";
    }
    // -1 reads to the end; an input that ends within the read-ahead gets
    // the window for its size, as an exact promise and the buffer call do.
    const std::vector<uint8_t> input = text_like(3000, 9);
    for (long long hint : {-1LL, 3000LL}) {
        VecSource src(input);
        VecSink sink;
        dova_params p = fresh_params(20, 1, 0, hint);
        dova_result r = fresh_result();
        ASSERT_EQ(dova_compress(&p, &VecSource::Read, &src, &VecSink::Write, &sink, &r), DOVA_OK)
            << hint;
        EXPECT_EQ(r.hist_bits, 12u) << hint;
        EXPECT_EQ(read_layout(sink.bytes).hist_bits, r.hist_bits) << hint;
        EXPECT_EQ(r.bytes_in, input.size()) << hint;
        EXPECT_EQ(r.bytes_out, sink.bytes.size()) << hint;
        EXPECT_EQ(r.crc32, crc_bitwise(input)) << hint;
        std::vector<uint8_t> out;
        dova_result d;
        EXPECT_EQ(decompress_vec(sink.bytes, out, d), DOVA_OK) << hint;
        EXPECT_EQ(out, input) << hint;
        int code = 0;
        EXPECT_EQ(sink.bytes, compress_buf(input, 20, 1, 0, code)) << hint;
    }
}

TEST(library_stream, argument_errors) {
    const std::vector<uint8_t> input = {1, 2, 3};
    auto compress_with = [&](dova_params p, bool null_read = false, bool null_write = false) {
        VecSource src(input);
        VecSink sink;
        return dova_compress(&p, null_read ? nullptr : &VecSource::Read, &src,
                             null_write ? nullptr : &VecSink::Write, &sink, nullptr);
    };
    struct ParamCase {
        const char* name;
        dova_params params;
    };
    const ParamCase bad[] = {
        {"window 14", fresh_params(14)},
        {"window 29", fresh_params(29)},
        {"window UINT_MAX", fresh_params(UINT_MAX)},
        {"threads 65", fresh_params(0, 65)},
        {"flags 8", fresh_params(0, 1, 8)},
        {"flags 9", fresh_params(0, 1, 9)},
        {"size hint -2", fresh_params(0, 1, 0, -2)},
        {"size hint LLONG_MIN", fresh_params(0, 1, 0, LLONG_MIN)},
        {"struct_size 0", [] {
             dova_params p = fresh_params();
             p.struct_size = 0;
             return p;
         }()},
    };
    for (const ParamCase& c : bad) EXPECT_EQ(compress_with(c.params), DOVA_E_ARGUMENT) << c.name;
    EXPECT_EQ(compress_with(fresh_params(), true, false), DOVA_E_ARGUMENT) << "NULL read";
    EXPECT_EQ(compress_with(fresh_params(), false, true), DOVA_E_ARGUMENT) << "NULL write";
    EXPECT_EQ(compress_with(fresh_params(0, 1, 0, 3)), DOVA_OK);

    VecSink sink;
    VecSource src(input);
    EXPECT_EQ(dova_compress_stream(&VecSource::Read, &src, -2, &VecSink::Write, &sink, 0, 1, 0),
              DOVA_E_ARGUMENT);
    EXPECT_EQ(dova_compress_stream(nullptr, &src, -1, &VecSink::Write, &sink, 0, 1, 0),
              DOVA_E_ARGUMENT);
    EXPECT_EQ(dova_compress_stream(&VecSource::Read, &src, -1, &VecSink::Write, &sink, 0, 1,
                                   DOVA_FLAG_EXACT << 2),
              DOVA_E_ARGUMENT);
    EXPECT_EQ(dova_decompress_stream(nullptr, &src, &VecSink::Write, &sink, 1), DOVA_E_ARGUMENT);
    EXPECT_EQ(dova_decompress_stream(&VecSource::Read, &src, nullptr, nullptr, 1), DOVA_E_ARGUMENT);
    EXPECT_EQ(dova_decompress_stream(&VecSource::Read, &src, &VecSink::Write, &sink, 65),
              DOVA_E_ARGUMENT);
    dova_params p = fresh_params(0, 65);
    EXPECT_EQ(dova_decompress(&p, &VecSource::Read, &src, nullptr, nullptr, nullptr), DOVA_E_ARGUMENT);
    EXPECT_EQ(dova_inspect(nullptr, nullptr, nullptr, nullptr), DOVA_E_ARGUMENT);
    // No argument was touched: nothing was read or written.
    EXPECT_EQ(src.calls, 0u);
    EXPECT_EQ(sink.calls, 0u);
    // A NULL parameter structure means the defaults.
    int code = 0;
    std::vector<uint8_t> packed = compress_buf(input, 0, 0, 0, code);
    VecSource s2(packed);
    dova_result r = fresh_result();
    EXPECT_EQ(dova_decompress(nullptr, &VecSource::Read, &s2, nullptr, nullptr, &r), DOVA_OK);
    EXPECT_EQ(r.bytes_out, 3u);
}

struct EventLog {
    std::vector<dova_event> events;
    static void On(void* self, const dova_event* ev) { static_cast<EventLog*>(self)->events.push_back(*ev); }
};

// The memory report comes once, before any progress; progress counts never
// go back; the end event comes last, once, with the result's counts.
void check_events(const EventLog& log, const dova_result& r, bool compress, const std::string& label) {
    ASSERT_FALSE(log.events.empty()) << label;
    EXPECT_EQ(log.events[0].kind, DOVA_EVENT_MEMORY) << label;
    size_t memory = 0;
    unsigned long long in = 0, out = 0;
    long long ms = 0;
    for (const dova_event& ev : log.events) {
        if (ev.kind == DOVA_EVENT_MEMORY) {
            memory++;
            EXPECT_EQ(ev.hist_bits, r.hist_bits) << label;
            EXPECT_EQ(ev.frame_bits, r.frame_bits) << label;
            EXPECT_GT(ev.model_kb, 0u) << label;
            EXPECT_GT(ev.dictionary_kb, 0u) << label;
            if (!compress) {
                EXPECT_EQ(ev.parser_kb + ev.search_kb, 0u) << label;
            }
            continue;
        }
        if (ev.kind == DOVA_EVENT_STREAM_END) {
            // One stream: its end comes right before the call's, with the
            // same counts.
            EXPECT_FALSE(compress) << label;
            EXPECT_EQ(&ev + 1, &log.events.back()) << label;
            EXPECT_EQ(ev.bytes_in, r.bytes_in) << label;
            EXPECT_EQ(ev.bytes_out, r.bytes_out) << label;
            EXPECT_EQ(ev.crc32, r.crc32) << label;
            EXPECT_EQ(ev.frames, r.frames) << label;
            EXPECT_EQ(ev.trailer, r.trailer) << label;
            EXPECT_EQ(ev.stored_size, r.stored_size) << label;
            EXPECT_EQ(ev.stream_index, 0u) << label;
            continue;
        }
        if (ev.kind == DOVA_EVENT_END) {
            EXPECT_EQ(&ev, &log.events.back()) << label << ": events after the end";
            EXPECT_EQ(ev.bytes_in, r.bytes_in) << label;
            EXPECT_EQ(ev.bytes_out, r.bytes_out) << label;
            EXPECT_EQ(ev.elapsed_ms, r.elapsed_ms) << label;
            continue;
        }
        EXPECT_EQ(ev.kind, DOVA_EVENT_PROGRESS) << label;
        EXPECT_GE(ev.bytes_in, in) << label;
        EXPECT_GE(ev.bytes_out, out) << label;
        EXPECT_GE(ev.elapsed_ms, ms) << label;
        in = ev.bytes_in;
        out = ev.bytes_out;
        ms = ev.elapsed_ms;
    }
    EXPECT_EQ(memory, 1u) << label;
    EXPECT_EQ(log.events.back().kind, DOVA_EVENT_END) << label;
    EXPECT_GE(log.events.size(), 3u) << label;
    EXPECT_LE(out, r.bytes_out) << label;
    EXPECT_LE(in, r.bytes_in) << label;
}

TEST(library_stream, events_memory_once_then_progress_in_order) {
    const std::vector<uint8_t> input = mixed_data(3000000, 1 << 20, 12);
    for (long long hint : {-1LL, static_cast<long long>(input.size())}) {
        const std::string label = "hint " + std::to_string(hint);
        EventLog log;
        dova_params p = fresh_params(0, 1, 0, hint);
        p.event = &EventLog::On;
        p.event_ctx = &log;
        VecSource src(input);
        VecSink sink;
        dova_result r = fresh_result();
        ASSERT_EQ(dova_compress(&p, &VecSource::Read, &src, &VecSink::Write, &sink, &r), DOVA_OK);
        check_events(log, r, true, "compress, " + label);

        EventLog dlog;
        dova_params dp = fresh_params();
        dp.event = &EventLog::On;
        dp.event_ctx = &dlog;
        VecSource dsrc(sink.bytes);
        dova_result dr = fresh_result();
        ASSERT_EQ(dova_decompress(&dp, &VecSource::Read, &dsrc, nullptr, nullptr, &dr), DOVA_OK);
        check_events(dlog, dr, false, "decompress, " + label);
        EXPECT_EQ(dr.bytes_out, input.size());
    }
}

// A caller built against shorter structures: only its part of the result
// is written, and missing parameter fields take their defaults.
TEST(library_stream, shorter_structures_of_older_callers) {
    const std::vector<uint8_t> input = text_like(5000, 14);
    int code = 0;
    const std::vector<uint8_t> packed = compress_buf(input, 0, 1, 0, code);

    constexpr size_t SHORT = offsetof(dova_result, crc32) + sizeof(unsigned);
    alignas(dova_result) unsigned char area[sizeof(dova_result) + 16];
    std::memset(area, 0xA5, sizeof area);
    dova_result* r = reinterpret_cast<dova_result*>(area);
    r->struct_size = SHORT;
    VecSource src(packed);
    ASSERT_EQ(dova_decompress(nullptr, &VecSource::Read, &src, nullptr, nullptr, r), DOVA_OK);
    EXPECT_EQ(r->struct_size, SHORT);
    EXPECT_EQ(r->bytes_out, input.size());
    EXPECT_EQ(r->crc32, crc_bitwise(input));
    for (size_t i = SHORT; i < sizeof area; i++) ASSERT_EQ(area[i], 0xA5) << "byte " << i;

    // Parameters that end before size_hint: the hint is -1 (unknown), so
    // the false promise beyond the structure is never read.
    dova_params p = fresh_params(18, 1, 0, 1);
    p.struct_size = offsetof(dova_params, size_hint);
    VecSource src2(input);
    VecSink sink;
    dova_result full = fresh_result();
    ASSERT_EQ(dova_compress(&p, &VecSource::Read, &src2, &VecSink::Write, &sink, &full), DOVA_OK);
    EXPECT_EQ(full.hist_bits, 13u);
    EXPECT_EQ(sink.bytes, compress_buf(input, 18, 1, 0, code));
}

// Pages of address space this process holds now.
size_t address_space_bytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// With too little address space for a window of 2^28 bytes, both calls say
// DOVA_E_MEMORY with the size that failed, and the process goes on to
// finish a small call. Run in a child, where the limit can be set.
TEST(library_memory, allocation_failure_is_a_code_and_the_next_call_works) {
    if (sanitizer_allocator()) GTEST_SKIP() << "a sanitizer's allocator does not return null";
    const std::vector<uint8_t> input = text_like(5000, 15);
    // A stream whose header asks for the largest window: a small one's,
    // relabelled (a larger window decodes the same commands alike).
    int made = 0;
    std::vector<uint8_t> big = compress_buf(input, 15, 1, 0, made);
    ASSERT_EQ(made, DOVA_OK);
    big[1] = 28;
    std::vector<uint8_t> decoded;
    dova_result plain_run;
    ASSERT_EQ(decompress_vec(big, decoded, plain_run), DOVA_OK);
    ASSERT_EQ(decoded, input);
    EXPECT_EXIT(
        {
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = address_space_bytes() + (64u << 20);
            if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(10);
            std::vector<uint8_t> out;
            dova_result r;
            if (decompress_vec(big, out, r) != DOVA_E_MEMORY) std::_Exit(11);
            if (r.memory_bytes < (1u << 28)) std::_Exit(12);
            // A promised length that takes the largest window: the memory
            // is set up, and fails, before anything is read.
            VecSource again(input);
            VecSink packed;
            dova_params p = fresh_params(28, 1, 0, 1LL << 27);
            dova_result c = fresh_result();
            if (dova_compress(&p, &VecSource::Read, &again, &VecSink::Write, &packed, &c) != DOVA_E_MEMORY)
                std::_Exit(13);
            if (c.memory_bytes == 0) std::_Exit(14);
            int code = 0;
            std::vector<uint8_t> small = compress_buf(input, 15, 1, 0, code);
            if (code != DOVA_OK) std::_Exit(15);
            if (decompress_buf(small, input.size(), 1, code) != input || code != DOVA_OK) std::_Exit(16);
            // An unknown length that turns out short takes the memory of
            // its own size, not of the window asked for.
            VecSource short_input(input);
            VecSink short_packed;
            dova_params unknown = fresh_params(28, 1, 0, -1);
            if (dova_compress(&unknown, &VecSource::Read, &short_input, &VecSink::Write,
                              &short_packed, nullptr) != DOVA_OK)
                std::_Exit(17);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dova_test
