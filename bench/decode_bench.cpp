// Decompression throughput: the library's decoder (dova_decompress, one
// thread) over a generated stream held in memory, in MB/s of decoded
// output.
//
// The stream is built with the model's encode functions and the encoding
// frame, the way the compressor writes one: 16 MB of output from a mix of
// short literal runs, new-distance matches at distances spread over a 4 MB
// window, repeat matches and occasional long matches. The stream is read
// from memory, so the figure is the decoder's own cost (entropy decoding,
// the copy loop, the CRC) plus writing either nowhere (the `t` path) or to
// a temporary file through a 1 MB buffer (the `d` path).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "dova.h"
#include "entropy/cdf.h"
#include "entropy/code_frame.h"
#include "match/match_table.h"
#include "model/model.h"
#include "stream/container.h"
#include "support/bits.h"
#include "support/crc32.h"
#include "support/log2_table.h"

namespace {

using namespace dova;

constexpr uint32_t HIST_BITS = 22;
constexpr uint32_t FRAME_BITS = 17;
constexpr size_t OUTPUT_SIZE = size_t(16) << 20;

struct Xorshift {
    uint64_t s;
    uint64_t Next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
};

struct GeneratedStream {
    std::vector<uint8_t> bytes;
    size_t decoded_size = 0;
};

// Frames close on a budget that counts the rANS bytes in full (see the
// recorded cost), leaving room for one more command, or when one more
// command could take the frame's output past one block, the most a decoder
// accepts from a frame (a literal run adds at most 6 bytes, a match at most
// MATCH_MAX).
bool nearly_full(const CodeFrame& f, size_t frame_output) {
    if (f.num_rans_syms + 8 >= f.max_rans_syms) return true;
    if (frame_output + MATCH_MAX > container_block_limit(FRAME_BITS)) return true;
    size_t used = size_t(f.ptr_bits - f.begin) + (f.rans_cost >> 8) + (f.num_rans_syms >> 4);
    return used + 128 >= size_t(f.end - f.begin);
}

GeneratedStream generate() {
    GeneratedStream g;
    g.bytes.resize(4);
    container_write_header(g.bytes.data(), HIST_BITS, FRAME_BITS);
    std::vector<uint8_t> frame_buf(size_t(1) << FRAME_BITS);
    std::vector<uint32_t> syms(size_t(4) << FRAME_BITS);
    CodeFrame frame;
    frame.Init(frame_buf.data(), frame_buf.data() + frame_buf.size(), syms.data(),
               static_cast<uint32_t>(syms.size()));
    Model model;
    model_init(model);
    Xorshift rng{0x5DEECE66Dull};
    const char* alphabet = "etaoinshrdlucmfwypvbgkqjxz .,\n";
    const uint32_t max_delta = (1u << HIST_BITS) - 1;
    size_t pos = 0;
    size_t frame_start = 0;
    auto close_frame = [&] {
        uint32_t n = frame.Flush();
        g.bytes.insert(g.bytes.end(), frame_buf.begin(), frame_buf.begin() + n);
        frame_start = pos;
    };
    while (pos < OUTPUT_SIZE) {
        if (nearly_full(frame, pos - frame_start)) close_frame();
        uint32_t r = rng.Below(100);
        if (pos < 16 || r < 35) {
            uint32_t run = 1 + rng.Below(6);
            for (uint32_t i = 0; i < run; i++) {
                model_encode_literal(frame, model, alphabet[rng.Below(30)]);
                pos++;
            }
            continue;
        }
        uint32_t lv = rng.Below(10) == 0 ? 7 + rng.Below(200) : rng.Below(12);
        if (r < 80) {
            uint32_t limit = static_cast<uint32_t>(pos < max_delta ? pos : max_delta);
            uint32_t bits = static_cast<uint32_t>(clz32(limit));
            uint32_t b = rng.Below(bits + 1);
            uint32_t delta = (1u << b) + rng.Below(1u << b);
            if (delta > limit) delta = limit;
            uint32_t len = get_match_min(delta) + lv;
            if (len > MATCH_MAX) len = MATCH_MAX;
            model_encode_match(frame, model, delta, static_cast<uint16_t>(len));
            model.rep.Add(delta);
            pos += len;
        } else {
            uint32_t slot = rng.Below(4);
            uint32_t delta = model.rep.deltas[slot];
            if (delta > pos) continue;
            uint32_t len = get_match_min(delta) + lv;
            if (len > MATCH_MAX) len = MATCH_MAX;
            model_encode_rep(frame, model, static_cast<uint8_t>(slot), static_cast<uint16_t>(len));
            pos += len;
        }
    }
    close_frame();
    g.bytes.insert(g.bytes.end(), 4, 0);
    g.decoded_size = pos;
    return g;
}

const GeneratedStream& stream() {
    static const GeneratedStream g = [] {
        crc32_init();
        log2_init();
        cdf_init_mixins();
        return generate();
    }();
    return g;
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

int write_file(void* ctx, const void* buf, size_t n) {
    return std::fwrite(buf, 1, n, static_cast<FILE*>(ctx)) == n ? 0 : -1;
}

constexpr size_t OUT_BUFFER_SIZE = size_t(1) << 20;

void run(benchmark::State& state, bool to_file) {
    const GeneratedStream& g = stream();
    FILE* out = to_file ? std::tmpfile() : nullptr;
    std::vector<char> out_buffer(OUT_BUFFER_SIZE);
    if (out != nullptr) std::setvbuf(out, out_buffer.data(), _IOFBF, out_buffer.size());
    dova_params params{};
    params.struct_size = sizeof params;
    params.threads = 1;
    params.size_hint = -1;
    for (auto _ : state) {
        MemoryInput in{g.bytes.data(), g.bytes.size(), 0};
        if (out != nullptr) std::rewind(out);
        int code = dova_decompress(&params, &MemoryInput::Read, &in,
                                   out != nullptr ? write_file : nullptr, out, nullptr);

        if (out != nullptr && std::fflush(out) != 0) code = DOVA_E_WRITE;
        if (code != DOVA_OK) state.SkipWithError(dova_error_string(code));
    }
    if (out != nullptr) std::fclose(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.decoded_size));
    state.counters["ratio"] = double(g.bytes.size()) / double(g.decoded_size);
}

void BM_decode_test_command(benchmark::State& state) { run(state, false); }
void BM_decode_to_file(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_decode_test_command)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_to_file)->Unit(benchmark::kMillisecond);

// Frames of one literal each (32 bytes, the least a frame can be) in a
// header of 2^frame_bits: the reader's cost per input byte must not grow
// with the frame size it could hold. In MB/s of compressed input.
constexpr size_t SMALL_FRAMES = 300000;

std::vector<uint8_t> small_frame_stream(uint32_t frame_bits) {
    std::vector<uint8_t> bytes(4);
    container_write_header(bytes.data(), 12, frame_bits);
    std::vector<uint8_t> frame_buf(size_t(1) << 14);
    std::vector<uint32_t> syms(size_t(1) << 14);
    CodeFrame frame;
    frame.Init(frame_buf.data(), frame_buf.data() + frame_buf.size(), syms.data(),
               static_cast<uint32_t>(syms.size()));
    Model model;
    model_init(model);
    for (size_t i = 0; i < SMALL_FRAMES; i++) {
        model_encode_literal(frame, model, static_cast<uint8_t>('a' + i % 26));
        uint32_t n = frame.Flush();
        bytes.insert(bytes.end(), frame_buf.begin(), frame_buf.begin() + n);
    }
    bytes.insert(bytes.end(), 4, 0);
    return bytes;
}

void BM_decode_small_frames(benchmark::State& state) {
    crc32_init();
    log2_init();
    cdf_init_mixins();
    const uint32_t frame_bits = static_cast<uint32_t>(state.range(0));
    static std::vector<uint8_t> streams[21];
    std::vector<uint8_t>& bytes = streams[frame_bits];
    if (bytes.empty()) bytes = small_frame_stream(frame_bits);
    dova_params params{};
    params.struct_size = sizeof params;
    params.threads = static_cast<unsigned>(state.range(1));
    params.size_hint = -1;
    for (auto _ : state) {
        MemoryInput in{bytes.data(), bytes.size(), 0};
        int code = dova_decompress(&params, &MemoryInput::Read, &in, nullptr, nullptr, nullptr);
        if (code != DOVA_OK) state.SkipWithError(dova_error_string(code));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_decode_small_frames)
    ->ArgsProduct({{12, 20}, {1, 2}})
    ->ArgNames({"frame_bits", "threads"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
