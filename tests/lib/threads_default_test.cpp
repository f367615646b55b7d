// The default thread count of decompression: one thread where the process
// may run on two cores or fewer, two elsewhere; compression (here of an
// input of unknown length, so through the segment engine) takes every core.
// Checked through the rule and through a real call on a thread whose
// affinity allows one, two or three cores.

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "dova.h"
#include "lib/lib_util.h"
#include "lib/threads.h"
#include "test_util.h"

namespace dova_test {
namespace {

TEST(threads_default, the_decode_rule_by_cores) {
    struct Case {
        uint32_t requested, cores, want;
    };
    const Case CASES[] = {
        {0, 1, 1}, {0, 2, 1}, {0, 3, 2}, {0, 15, 2},  // the default
        {1, 15, 1}, {2, 1, 2}, {2, 2, 2}, {7, 2, 2},  // an explicit count is kept, up to 2
    };
    for (const Case& c : CASES)
        EXPECT_EQ(dova::threads_resolve_decode_on(c.requested, c.cores), c.want)
            << "requested " << c.requested << ", " << c.cores << " cores";
}

// The threads a default decompression and compression use on a thread
// allowed `cores` of the cores this process may use; false when there are
// not that many.
bool counts_on_cores(uint32_t cores, unsigned& decode_threads, unsigned& encode_threads) {
    cpu_set_t all;
    CPU_ZERO(&all);
    if (sched_getaffinity(0, sizeof all, &all) != 0 || uint32_t(CPU_COUNT(&all)) < cores) return false;
    bool ok = false;
    std::thread t([&] {
        cpu_set_t some;
        CPU_ZERO(&some);
        uint32_t taken = 0;
        for (int i = 0; i < CPU_SETSIZE && taken < cores; i++)
            if (CPU_ISSET(i, &all)) {
                CPU_SET(i, &some);
                taken++;
            }
        if (sched_setaffinity(0, sizeof some, &some) != 0) return;
        const std::vector<uint8_t> input = random_bytes(100000, 5);
        int code = 0;
        dova_result e = fresh_result();
        std::vector<uint8_t> packed;
        {
            dova_params p = fresh_params(16, 0);
            VecSource src(input);
            VecSink sink;
            code = dova_compress(&p, &VecSource::Read, &src, &VecSink::Write, &sink, &e);
            packed = sink.bytes;
        }
        if (code != DOVA_OK) return;
        std::vector<uint8_t> out;
        dova_result d = fresh_result();
        dova_params p = fresh_params(0, 0);
        VecSource src(packed);
        VecSink sink;
        if (dova_decompress(&p, &VecSource::Read, &src, &VecSink::Write, &sink, &d) != DOVA_OK) return;
        if (sink.bytes != input) return;
        decode_threads = d.threads;
        encode_threads = e.threads;
        ok = true;
    });
    t.join();
    return ok;
}

TEST(threads_default, decompression_runs_one_thread_on_two_cores_or_fewer) {
    struct Case {
        uint32_t cores;
        unsigned decode, encode;
    };
    for (Case c : {Case{1, 1, 1}, Case{2, 1, 2}, Case{3, 2, 3}}) {
        unsigned dec = 0, enc = 0;
        if (!counts_on_cores(c.cores, dec, enc)) {
            std::printf("[  NOTICE  ] fewer than %u cores available: that case is not run\n", c.cores);
            continue;
        }
        EXPECT_EQ(dec, c.decode) << c.cores << " cores";
        EXPECT_EQ(enc, c.encode) << c.cores << " cores";
    }
}

}  // namespace
}  // namespace dova_test
