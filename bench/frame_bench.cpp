// Speed of the entropy frames on a command stream shaped like the
// compressor's: mostly literals (a skewed, text-like byte distribution
// coded as two CDF4 nibbles, the low one in the context of the high one),
// some matches (a CDF3 length head, a distance slot as two CDF3 symbols and
// its extra bits as raw fields) and a few repeat matches (a 2-bit raw slot).
// Every table adapts after each symbol on both sides, as the model does.
//
//   frame_decode  Init and every item of one full frame      items/s, symbols/s
//   frame_encode  every write with adaptation, then Flush    items/s, symbols/s
//   frame_flush   Flush alone over the recorded symbols      symbols/s
//
// The frame buffer and symbol array have the compressor's sizes for the
// largest frames (2^17 bytes, 4 * 2^17 entries).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "entropy/cdf.h"
#include "entropy/code_frame.h"
#include "entropy/decode_frame.h"
#include "support/log2_table.h"

namespace dova {
namespace {

constexpr uint32_t FRAME_BITS = 17;
constexpr size_t FRAME_LEN = size_t(1) << FRAME_BITS;
constexpr uint32_t MAX_RANS_SYMS = 4u << FRAME_BITS;
// About 110 KB of coded frame for this mix of commands, close to what the
// compressor puts into one 128 KB frame.
constexpr uint32_t COMMANDS = 111000;

struct Tables {
    CDF2 cmd;
    CDF4 lit_hi;
    CDF4 lit_lo[16];
    CDF3 len_head;
    CDF3 slot_hi;
    CDF3 slot_lo[8];
    void Init() {
        cdf_init(cmd);
        cdf_init(lit_hi);
        for (CDF4& c : lit_lo) cdf_init(c);
        cdf_init(len_head);
        cdf_init(slot_hi);
        for (CDF3& c : slot_lo) cdf_init(c);
    }
};

enum Op : uint8_t { LIT_HI, LIT_LO, CMD, LEN, SLOT_HI, SLOT_LO, BITS };

// One item in stream order: which table (with its context) or a raw field.
struct Step {
    Op op;
    uint8_t ctx;
    uint8_t nb;
    uint32_t value;
};

uint64_t next_random(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// Text-like bytes: a Zipf law over 96 symbols mapped onto printable bytes.
std::vector<uint8_t> skewed_bytes(size_t n, uint64_t seed) {
    std::vector<double> cum;
    double total = 0;
    for (int r = 0; r < 96; r++) cum.push_back(total += 1.0 / (r + 1.5));
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; i++) {
        double u = double(next_random(seed) >> 11) / double(1ull << 53) * total;
        int r = 0;
        while (cum[size_t(r)] < u) r++;
        out[i] = static_cast<uint8_t>(32 + (r * 37) % 96);
    }
    return out;
}

std::vector<Step> command_stream(uint64_t seed) {
    std::vector<uint8_t> text = skewed_bytes(COMMANDS, seed);
    std::vector<Step> steps;
    for (uint32_t i = 0; i < COMMANDS; i++) {
        uint32_t r = uint32_t(next_random(seed) % 100);
        uint32_t cmd = r < 85 ? 0 : (r < 97 ? 1 : 2);
        steps.push_back({CMD, 0, 0, cmd});
        if (cmd == 0) {
            steps.push_back({LIT_HI, 0, 0, uint32_t(text[i] >> 4)});
            steps.push_back({LIT_LO, uint8_t(text[i] >> 4), 0, uint32_t(text[i] & 15)});
            continue;
        }
        uint32_t len = uint32_t(next_random(seed) % 100) < 70 ? uint32_t(next_random(seed) % 3)
                                                               : uint32_t(next_random(seed) % 8);
        steps.push_back({LEN, 0, 0, len});
        if (cmd == 2) {
            steps.push_back({BITS, 0, 2, uint32_t(next_random(seed) & 3)});
            continue;
        }
        uint32_t slot = 8 + uint32_t(next_random(seed) % 36);  // distances 2^3 .. 2^21
        steps.push_back({SLOT_HI, 0, 0, slot >> 3});
        steps.push_back({SLOT_LO, uint8_t(slot >> 3), 0, slot & 7});
        uint32_t n = (slot >> 1) - 1;
        uint32_t extra = uint32_t(next_random(seed)) & ((1u << n) - 1);
        if (n > 4) steps.push_back({BITS, 0, uint8_t(n - 4), extra >> 4});
        steps.push_back({BITS, 0, uint8_t(n > 4 ? 4 : n), n > 4 ? extra & 15 : extra});
    }
    return steps;
}

void encode_steps(CodeFrame& frame, Tables& t, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        int32_t v = static_cast<int32_t>(s.value);
        switch (s.op) {
            case CMD: frame.WriteCDF(t.cmd, v); cdf_update(t.cmd, v); break;
            case LIT_HI: frame.WriteCDF(t.lit_hi, v); cdf_update(t.lit_hi, v); break;
            case LIT_LO: frame.WriteCDF(t.lit_lo[s.ctx], v); cdf_update(t.lit_lo[s.ctx], v); break;
            case LEN: frame.WriteCDF(t.len_head, v); cdf_update(t.len_head, v); break;
            case SLOT_HI: frame.WriteCDF(t.slot_hi, v); cdf_update(t.slot_hi, v); break;
            case SLOT_LO: frame.WriteCDF(t.slot_lo[s.ctx], v); cdf_update(t.slot_lo[s.ctx], v); break;
            case BITS: frame.WriteBits(s.value, s.nb); break;
        }
    }
}

// Decodes the way the symbol model does: the command decides what follows.
uint64_t decode_all(DecodeFrame& frame, Tables& t) {
    uint64_t sum = 0;
    while (frame.num_syms != 0) {
        int32_t cmd = frame.ReadCDF(t.cmd);
        cdf_update(t.cmd, cmd);
        if (cmd == 0) {
            int32_t h = frame.ReadCDF(t.lit_hi);
            int32_t l = frame.ReadCDF(t.lit_lo[h]);
            cdf_update(t.lit_hi, h);
            cdf_update(t.lit_lo[h], l);
            sum += uint64_t(16 * h + l);
            continue;
        }
        int32_t len = frame.ReadCDF(t.len_head);
        cdf_update(t.len_head, len);
        sum += uint64_t(len);
        if (cmd == 2) {
            sum += frame.ReadBits(2);
            continue;
        }
        int32_t h = frame.ReadCDF(t.slot_hi);
        int32_t l = frame.ReadCDF(t.slot_lo[h]);
        cdf_update(t.slot_hi, h);
        cdf_update(t.slot_lo[h], l);
        uint32_t slot = uint32_t(8 * h + l);
        uint32_t n = (slot >> 1) - 1;
        uint32_t extra = 0;
        if (n > 4) extra = frame.ReadBits(n - 4) << 4;
        extra += frame.ReadBits(n > 4 ? 4 : n);
        sum += extra;
    }
    return sum;
}

struct Fixture {
    std::vector<Step> steps = command_stream(12345);
    std::vector<uint8_t> buf = std::vector<uint8_t>(FRAME_LEN);
    std::vector<uint32_t> syms = std::vector<uint32_t>(MAX_RANS_SYMS);
    uint32_t frame_size = 0;
    uint64_t symbols = 0;

    Fixture() {
        log2_init();
        cdf_init_mixins();
        for (const Step& s : steps) symbols += s.op != BITS;
        CodeFrame frame;
        frame.Init(buf.data(), buf.data() + buf.size(), syms.data(), MAX_RANS_SYMS);
        Tables t;
        t.Init();
        encode_steps(frame, t, steps);
        if (frame.NeedsFlush()) {
            std::fprintf(stderr, "the command stream does not fit one frame\n");
            std::abort();
        }
        frame_size = frame.Flush();
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void report(benchmark::State& state, const Fixture& f) {
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(f.steps.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.frame_size));
    state.counters["symbols/s"] =
        benchmark::Counter(double(f.symbols) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["frame_bytes"] = double(f.frame_size);
    state.counters["bits/symbol"] = 8.0 * f.frame_size / double(f.symbols);
}

void frame_decode(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        DecodeFrame frame;
        int32_t size = frame.Init(f.buf.data(), f.buf.data() + f.frame_size);
        Tables t;
        t.Init();
        benchmark::DoNotOptimize(decode_all(frame, t));
        benchmark::DoNotOptimize(size);
    }
    report(state, f);
}
BENCHMARK(frame_decode);

void frame_encode(benchmark::State& state) {
    const Fixture& f = fixture();
    std::vector<uint8_t> buf(FRAME_LEN);
    std::vector<uint32_t> syms(MAX_RANS_SYMS);
    for (auto _ : state) {
        CodeFrame frame;
        frame.Init(buf.data(), buf.data() + buf.size(), syms.data(), MAX_RANS_SYMS);
        Tables t;
        t.Init();
        encode_steps(frame, t, f.steps);
        benchmark::DoNotOptimize(frame.Flush());
        benchmark::ClobberMemory();
    }
    report(state, f);
}
BENCHMARK(frame_encode);

// Flush does not change the recorded symbols or the raw bits already
// stored, so restoring the frame's fields replays the same Flush.
void frame_flush(benchmark::State& state) {
    const Fixture& f = fixture();
    std::vector<uint8_t> buf(FRAME_LEN);
    std::vector<uint32_t> syms(MAX_RANS_SYMS);
    CodeFrame filled;
    filled.Init(buf.data(), buf.data() + buf.size(), syms.data(), MAX_RANS_SYMS);
    Tables t;
    t.Init();
    encode_steps(filled, t, f.steps);
    for (auto _ : state) {
        CodeFrame frame = filled;
        benchmark::DoNotOptimize(frame.Flush());
        benchmark::ClobberMemory();
    }
    state.counters["symbols/s"] =
        benchmark::Counter(double(f.symbols) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.frame_size));
}
BENCHMARK(frame_flush);

}  // namespace
}  // namespace dova
