// Compression throughput and the cost of one parsed position, and CRC-32.
//
// BM_compress runs encode_file over generated text-like and binary inputs
// held in memory (fmemopen, output to /dev/null), so the figure is the
// parser and finders' cost per input byte: every position passes through
// exactly one parse_table call, so the time per byte is the time per parsed
// position. BM_crc32 measures the checksum on a 16 MB buffer.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "cli/console.h"
#include "entropy/cdf.h"
#include "stream/encoder.h"
#include "support/crc32.h"
#include "support/log2_table.h"

namespace {

using namespace dova;

void init_tables() {
    static bool done = false;
    if (done) return;
    crc32_init();
    log2_init();
    cdf_init_mixins();
    print_fill_init();
    done = true;
}

uint64_t next(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// Words from a small vocabulary (prose-like) or a mix of repeated records
// and noise (binary-like).
std::vector<uint8_t> make_input(bool text, size_t n) {
    static const char* const WORDS[] = {"the ",   "of ",     "and ",  "stream ", "window ",
                                        "match ", "symbol ", "frame ", "a ",      "to ",
                                        "in ",    "is ",     "that ", "with ",   "for ",
                                        "coded ", "bytes ",  "long ", "short ",  "\n"};
    std::vector<uint8_t> v;
    v.reserve(n + 64);
    uint64_t s = 12345;
    while (v.size() < n) {
        if (text) {
            for (const char* w = WORDS[next(s) % 20]; *w; w++) v.push_back(uint8_t(*w));
        } else if (next(s) % 4 == 0 && v.size() > 4096) {
            size_t from = v.size() - 1 - next(s) % 4000, len = 8 + next(s) % 56;
            for (size_t i = 0; i < len; i++) v.push_back(v[from + i]);
        } else {
            v.push_back(uint8_t(next(s) % 64));
        }
    }
    v.resize(n);
    return v;
}

void BM_compress(benchmark::State& state) {
    init_tables();
    const bool text = state.range(0) == 0;
    std::vector<uint8_t> input = make_input(text, size_t(4) << 20);
    FILE* saved_stdout = stdout;
    for (auto _ : state) {
        FILE* in = fmemopen(input.data(), input.size(), "rb");
        FILE* out = std::fopen("/dev/null", "wb");
        stdout = std::fopen("/dev/null", "w");  // the driver's console text
        encode_file(in, out, 22);
        std::fclose(stdout);
        stdout = saved_stdout;
        std::fclose(out);
        std::fclose(in);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
    state.SetLabel(text ? "text" : "binary");
    state.counters["ns_per_position"] = benchmark::Counter(
        double(state.iterations()) * double(input.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_compress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_crc32(benchmark::State& state) {
    init_tables();
    std::vector<uint8_t> data = make_input(false, size_t(16) << 20);
    uint32_t crc = 0;
    for (auto _ : state) {
        crc = crc32_calc(data.data(), static_cast<long long>(data.size()), crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_crc32)->Unit(benchmark::kMillisecond);

}  // namespace
