// The public API from several threads at once, and with stage threads
// inside one call: independent calls give exactly what they give alone, and
// every callback runs on the thread that made the call. ThreadSanitizer
// runs this suite (its name holds "threads").

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dova.h"
#include "lib/lib_util.h"
#include "stream/compressor_util.h"
#include "test_util.h"

namespace dova_test {
namespace {

constexpr bool SANITIZED = built_with_sanitizers();

struct Job {
    std::vector<uint8_t> input;
    unsigned window;
    unsigned threads;
    std::vector<uint8_t> want;  // the stream made alone, beforehand
};

TEST(library_threads, concurrent_calls_each_get_their_own_result) {
    std::vector<Job> jobs;
    const unsigned WINDOWS[] = {15, 18, 22};
    for (size_t i = 0; i < 8; i++) {
        Job j;
        const size_t n = 20000 + i * 37000;
        j.input = i % 3 == 0 ? random_bytes(n, i) : (i % 3 == 1 ? text_like(n, i) : mixed_data(n, 1 << 16, i));
        j.window = WINDOWS[i % 3];
        j.threads = i % 2 == 0 ? 1 : 4;
        int code = 0;
        j.want = compress_buf(j.input, j.window, 1, 0, code);
        ASSERT_EQ(code, DOVA_OK);
        jobs.push_back(std::move(j));
    }
    // A damaged stream that some threads decode in between, so that failed
    // checks are thrown and caught in several threads at once.
    std::vector<uint8_t> damaged = jobs[1].want;
    damaged[damaged.size() / 2] ^= 0x40;

    const int ROUNDS = SANITIZED ? 2 : 4;
    std::vector<std::string> faults(jobs.size());
    std::vector<std::thread> workers;
    std::atomic<int> ready{0};
    for (size_t i = 0; i < jobs.size(); i++) {
        workers.emplace_back([&, i] {
            const Job& j = jobs[i];
            ready++;
            while (ready.load() < static_cast<int>(jobs.size())) std::this_thread::yield();
            for (int round = 0; round < ROUNDS && faults[i].empty(); round++) {
                int code = 0;
                std::vector<uint8_t> packed = compress_buf(j.input, j.window, j.threads, 0, code);
                if (code != DOVA_OK || packed != j.want) {
                    faults[i] = "compress: code " + std::to_string(code) + ", " + first_difference(packed, j.want);
                    break;
                }
                VecSource src(packed);
                VecSink sink;
                code = dova_decompress_stream(&VecSource::Read, &src, &VecSink::Write, &sink, j.threads);
                if (code != DOVA_OK || sink.bytes != j.input) {
                    faults[i] = "decompress: code " + std::to_string(code);
                    break;
                }
                if (i % 2 == 1) {
                    std::vector<uint8_t> out;
                    dova_result r;
                    code = decompress_vec(damaged, out, r, j.threads);
                    if (code == DOVA_OK && out != jobs[1].input) faults[i] = "damaged stream decoded wrongly";
                }
            }
        });
    }
    for (std::thread& w : workers) w.join();
    for (size_t i = 0; i < jobs.size(); i++) EXPECT_EQ(faults[i], "") << "job " << i;
}

// Records the thread of every callback.
struct ThreadCheck {
    std::thread::id caller;
    std::atomic<int> foreign{0};
    std::atomic<int> calls{0};
    void Seen() {
        calls++;
        if (std::this_thread::get_id() != caller) foreign++;
    }
    static void On(void* self, const dova_event*) { static_cast<ThreadCheck*>(self)->Seen(); }
};

struct CheckedSource {
    VecSource src;
    ThreadCheck* check;
    static long long Read(void* self, void* buf, size_t n) {
        CheckedSource& c = *static_cast<CheckedSource*>(self);
        c.check->Seen();
        return VecSource::Read(&c.src, buf, n);
    }
};

struct CheckedSink {
    VecSink sink;
    ThreadCheck* check;
    static int Write(void* self, const void* buf, size_t n) {
        CheckedSink& c = *static_cast<CheckedSink*>(self);
        c.check->Seen();
        return VecSink::Write(&c.sink, buf, n);
    }
};

TEST(library_threads, callbacks_run_on_the_calling_thread) {
    const std::vector<uint8_t> input = mixed_data(1500000, 1 << 18, 3);
    // The call is made from a thread of its own, so that "the calling
    // thread" is not simply the main one.
    std::thread caller([&] {
        ThreadCheck check;
        check.caller = std::this_thread::get_id();
        dova_params p = fresh_params(20, 4, 0, -1);
        p.event = &ThreadCheck::On;
        p.event_ctx = &check;
        CheckedSource in{VecSource(input), &check};
        in.src.chunk = 4000;
        CheckedSink out{VecSink(), &check};
        dova_result r = fresh_result();
        EXPECT_EQ(dova_compress(&p, &CheckedSource::Read, &in, &CheckedSink::Write, &out, &r), DOVA_OK);
        // The count used: what was asked for at most (a driver may have
        // fewer stages than that).
        EXPECT_GE(r.threads, 1u);
        EXPECT_LE(r.threads, 4u);

        CheckedSource back_in{VecSource(out.sink.bytes), &check};
        CheckedSink back_out{VecSink(), &check};
        dova_result d = fresh_result();
        EXPECT_EQ(dova_decompress(&p, &CheckedSource::Read, &back_in, &CheckedSink::Write, &back_out, &d),
                  DOVA_OK);
        EXPECT_GE(d.threads, 1u);
        EXPECT_LE(d.threads, 4u);
        EXPECT_EQ(back_out.sink.bytes, input);
        EXPECT_GT(check.calls.load(), 100);
        EXPECT_EQ(check.foreign.load(), 0);
    });
    caller.join();
}

}  // namespace
}  // namespace dova_test
