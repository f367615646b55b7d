// Speed of the match finders, fed the way the parser feeds them: every
// position of a 4 MB input in order, the dictionary advanced in steps of
// 4096 positions (one parse call) with the bytes copied into the ring, a
// lookahead of the compressor's input-buffer size, and the driver's table
// sizes for the default 22-bit window. Inputs:
//
//   text    words drawn with a skewed frequency from a 4000-word
//           vocabulary, with punctuation and line breaks
//   binary  fixed-size records of small integers, growing offsets and
//           noise, with copies of earlier stretches at all distances
//
//   ht2, ht3, bt, rk  one finder alone
//   all               the four in the parser's order, with its rule for
//                     long matches (every eighth position, no tree, from a
//                     longest match of 64 on)
//
// As in the parser, each position's match table is carried over from the
// previous one (CarryFrom), so a report mostly lowers entries that exist
// rather than writing all of them anew; the carry is part of the time.
//
// Reported: positions per second. Set-up (Init, which clears the tables)
// is outside the timed region.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "match/match_finder_bt.h"
#include "match/match_finder_ht.h"
#include "match/match_finder_rk256.h"
#include "support/bits.h"
#include "support/memory.h"

namespace dova {
namespace {

constexpr uint32_t HIST_BITS = 22;
constexpr size_t INPUT_LEN = size_t(4) << 20;
// The compressor's input buffer at 22 bits: a 122368-byte block plus 265.
constexpr uint32_t LOOKAHEAD_CAP = 122633;
constexpr uint32_t PARSE_STEP = 4096;

struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t Next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
};

std::vector<uint8_t> make_text(size_t n) {
    Rng rng(1);
    std::vector<std::string> words(4000);
    for (std::string& w : words) {
        const uint32_t len = 1 + rng.Below(4) + rng.Below(6);
        for (uint32_t i = 0; i < len; i++) w.push_back(static_cast<char>('a' + rng.Below(26)));
    }
    std::vector<uint8_t> v;
    v.reserve(n + 32);
    while (v.size() < n) {
        // Product of two uniforms: small indices (common words) dominate.
        const std::string& w = words[(uint64_t(rng.Below(4000)) * rng.Below(4000)) / 4000];
        v.insert(v.end(), w.begin(), w.end());
        const uint32_t r = rng.Below(20);
        v.push_back(r == 0 ? '.' : r == 1 ? ',' : r == 2 ? '\n' : ' ');
    }
    v.resize(n);
    return v;
}

std::vector<uint8_t> make_binary(size_t n) {
    Rng rng(2);
    std::vector<uint8_t> v;
    v.reserve(n + 8192);
    uint32_t offset = 0x1000;
    while (v.size() < n) {
        if (v.size() > 65536 && rng.Below(8) == 0) {
            // A copy of an earlier stretch, near or far.
            const uint32_t len = 64 + rng.Below(4000);
            const size_t back = 1 + rng.Below(static_cast<uint32_t>(std::min<size_t>(v.size() - len, 3u << 20)));
            const size_t from = v.size() - len - back;  // back <= v.size() - len
            for (uint32_t i = 0; i < len; i++) v.push_back(v[from + i]);
            continue;
        }
        // A 16-byte record: a type, two small counts, a growing offset and
        // eight bytes of which some are noise.
        offset += rng.Below(512);
        const uint8_t rec[16] = {
            static_cast<uint8_t>(rng.Below(6)), 0, static_cast<uint8_t>(rng.Below(40)), 0,
            static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
            static_cast<uint8_t>(offset >> 16), 0,
            static_cast<uint8_t>(rng.Below(3) ? 0 : rng.Next()), static_cast<uint8_t>(rng.Next()),
            0xFF, 0xFF, static_cast<uint8_t>(rng.Below(2)), 0, 0, static_cast<uint8_t>(rng.Next())};
        v.insert(v.end(), rec, rec + 16);
    }
    v.resize(n);
    return v;
}

const std::vector<uint8_t>& input(int which) {
    static const std::vector<uint8_t> text = make_text(INPUT_LEN);
    static const std::vector<uint8_t> binary = make_binary(INPUT_LEN);
    return which == 0 ? text : binary;
}

// The window over an input in memory, advanced as the driver does.
struct Feed {
    const std::vector<uint8_t>& data;
    std::unique_ptr<uint8_t[]> ring;
    RingDictionary dict{};
    size_t coded = 0;
    explicit Feed(const std::vector<uint8_t>& d) : data(d), ring(alloc_array<uint8_t>(size_t(1) << HIST_BITS)) {
        std::memset(ring.get(), 0, size_t(1) << HIST_BITS);
        dict.hist_buf = ring.get();
        dict.hist_bits = HIST_BITS;
        dict.hist_mask = (1u << HIST_BITS) - 1;
        CodeTo(0);
    }
    void CodeTo(size_t off) {
        for (; coded < off; coded++) ring[dict.hist_pos++ & dict.hist_mask] = data[coded];
        dict.lookahead = data.data() + coded;
        dict.lookahead_len = static_cast<uint32_t>(std::min<size_t>(LOOKAHEAD_CAP, data.size() - coded));
    }
};

uint32_t le(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

enum Which { HT2, HT3, BT, RK, ALL };

struct Finders {
    MatchFinderHT ht2{}, ht3{};
    MatchFinderBT bt{};
    MatchFinderRK256 rk{};
    void Init() {
        ht2.Init(12, 1, HIST_BITS);
        ht3.Init(Clamp(HIST_BITS, 15u, 17u) - 3, 2, HIST_BITS);
        bt.Init(Clamp(HIST_BITS, 16u, 20u) - 3, HIST_BITS);
        rk.Init(Clamp(HIST_BITS, 16u, 22u) - 1, HIST_BITS);
    }
    void Release() {
        ht2.Release();
        ht3.Release();
        bt.Release();
        rk.Release();
    }
};

void BM_finder(benchmark::State& state, Which which) {
    const std::vector<uint8_t>& data = input(static_cast<int>(state.range(0)));
    state.SetLabel(state.range(0) == 0 ? "text" : "binary");
    auto finders = std::make_unique<Finders>();
    auto table_a = std::make_unique<MatchTable>();
    auto table_b = std::make_unique<MatchTable>();
    uint64_t positions = 0, reported = 0;
    for (auto _ : state) {
        state.PauseTiming();
        finders->Init();
        Feed feed(data);
        std::memset(table_a.get(), 0, sizeof(MatchTable));
        std::memset(table_b.get(), 0, sizeof(MatchTable));
        MatchTable* table = table_a.get();
        MatchTable* prev = table_b.get();
        state.ResumeTiming();
        for (size_t off = 0; off + 4 <= data.size(); off++) {
            if (off % PARSE_STEP == 0) feed.CodeTo(off);
            const RingDictionary& dict = feed.dict;
            const uint8_t* s = data.data() + off;
            const uint32_t pos = static_cast<uint32_t>(off);
            const bool rk_room = dict.lookahead_len >= pos - dict.hist_pos + 256;
            table->CarryFrom(*prev, 1);
            if (which == ALL) {
                const bool long_match = table->max_len >= MATCH_NICE_LENGTH;
                if (!long_match || (off & MATCH_SKIP_UPDATES_NICE_LENGTH) == 0) {
                    finders->ht2.FindAndUpdate(*table, le(s, 2) * MATCH_HASH_MULTIPLIER, pos, dict);
                    finders->ht3.FindAndUpdate(*table, le(s, 3) * MATCH_HASH_MULTIPLIER, pos, dict);
                    if (!long_match) finders->bt.FindAndUpdate(*table, le(s, 4) * MATCH_HASH_MULTIPLIER, pos, dict);
                    if (rk_room) finders->rk.FindAndUpdate(*table, pos, dict);
                }
            } else {
                switch (which) {
                    case HT2: finders->ht2.FindAndUpdate(*table, le(s, 2) * MATCH_HASH_MULTIPLIER, pos, dict); break;
                    case HT3: finders->ht3.FindAndUpdate(*table, le(s, 3) * MATCH_HASH_MULTIPLIER, pos, dict); break;
                    case BT: finders->bt.FindAndUpdate(*table, le(s, 4) * MATCH_HASH_MULTIPLIER, pos, dict); break;
                    case RK:
                        if (rk_room) finders->rk.FindAndUpdate(*table, pos, dict);
                        break;
                    default: break;
                }
            }
            reported += table->max_len;
            positions++;
            std::swap(table, prev);
        }
        state.PauseTiming();
        finders->Release();
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(reported);
    state.counters["pos/s"] = benchmark::Counter(static_cast<double>(positions), benchmark::Counter::kIsRate);
    state.counters["avg_len"] = static_cast<double>(reported) / static_cast<double>(positions);
}

BENCHMARK_CAPTURE(BM_finder, ht2, HT2)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_finder, ht3, HT3)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_finder, bt, BT)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_finder, rk, RK)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_finder, all, ALL)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dova
