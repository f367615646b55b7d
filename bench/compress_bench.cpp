// Compression throughput and the cost of one parsed position, and CRC-32.
//
// BM_compress runs the library's compressor (dova_compress_stream, one
// thread, no size hint as for a pipe, so the full 4 MB window) over
// generated text-like and binary inputs held in memory, its output
// discarded, so the figure is the parser and finders' cost per input byte:
// every position passes through exactly one parse_table call, so the time
// per byte is the time per parsed position. BM_crc32 measures the checksum
// on a 16 MB buffer.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "dova.h"
#include "support/crc32.h"

namespace {

using namespace dova;

void init_tables() {
    static bool done = false;
    if (done) return;
    crc32_init();
    done = true;
}

struct MemoryInput {
    const uint8_t* data;
    size_t size;
    size_t pos;

    static long long Read(void* ctx, void* buf, size_t n) {
        MemoryInput& in = *static_cast<MemoryInput*>(ctx);
        size_t take = in.size - in.pos < n ? in.size - in.pos : n;
        std::memcpy(buf, in.data + in.pos, take);
        in.pos += take;
        return static_cast<long long>(take);
    }
};

int discard(void*, const void*, size_t) { return 0; }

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
    for (auto _ : state) {
        MemoryInput in{input.data(), input.size(), 0};
        int code = dova_compress_stream(&MemoryInput::Read, &in, -1, discard, nullptr, 22, 1, 0);
        if (code != DOVA_OK) state.SkipWithError(dova_error_string(code));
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
