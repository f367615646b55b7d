// Golden streams: the compressed bytes of a few generated inputs, pinned by
// their size and FNV-1a 64-bit hash, so that work on speed cannot change the
// output unnoticed.
//
// How the values were made: the inputs below were compressed by the
// program once its round trips, its hand-worked streams (compressor_test)
// and its agreement with the second driver (parser_rig.h) all passed; the
// same test checks here that each golden input still uses what it is meant
// to (every command kind, new-distance matches over many distance slots,
// repeat matches from every slot, matches longer than 64 and of 256 bytes
// and more, rebasing). The inputs come from fixed seeds, so nothing is
// stored but the table.
//
// A change that alters the stream on purpose must come with new values:
// run the test with DOVA_UPDATE_GOLDEN=1, which prints the table to paste
// below, and review why every changed entry changed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "parse/parser_rig.h"
#include "stream/compressor_util.h"
#include "test_util.h"

namespace dova_test {
namespace {

struct GoldenInput {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    uint32_t window_bits;
};

// Random bytes with stretches of 300 to 1500 bytes copied from 100 KB to
// 500 KB back: long matches far away, for the rolling-hash finder.
std::vector<uint8_t> far_repeats(size_t n, uint64_t seed) {
    Rng rng(seed);
    std::vector<uint8_t> v = text_like(n, seed + 1);
    for (size_t at = 520000; at + 1500 < n; at += 37000 + rng.Below(20000)) {
        size_t from = at - 100000 - rng.Below(400000);
        size_t len = 300 + rng.Below(1200);
        for (size_t k = 0; k < len; k++) v[at + k] = v[from + k];
    }
    return v;
}

const std::vector<GoldenInput>& golden_inputs() {
    static const std::vector<GoldenInput> inputs = {
        {"mixed_64k", [] { return mixed_data(65536, 1 << 16, 71); }, 22},
        {"mixed_window_15", [] { return mixed_data(200000, 1 << 15, 72); }, 15},
        {"text_30k", [] { return text_like(30000, 73); }, 22},
        {"far_repeats", [] { return far_repeats(900000, 74); }, 22},
        {"period_4096", [] { return periodic(50000, 4096, 75); }, 22},
        {"one_block_and_a_byte", [] { return text_like(14849, 76); }, 22},
    };
    return inputs;
}

struct Golden {
    const char* name;
    size_t size;
    uint64_t fnv;
};

constexpr Golden GOLDEN[] = {
    {"mixed_64k", 9371, 0x9754D13B10249F14ull},
    {"mixed_window_15", 26360, 0x95EB776336E4401Cull},
    {"text_30k", 8258, 0xAAF61A9FACE51C6Bull},
    {"far_repeats", 205000, 0x4AB81AA972F2B77Full},
    {"period_4096", 4456, 0xF660CE357A496EAFull},
    {"one_block_and_a_byte", 4331, 0xFBCA586139DF6264ull},
};

uint32_t distance_slot(uint32_t delta) {
    uint32_t dv = delta - 1;
    if (dv < 4) return dv;
    uint32_t k = 31 - static_cast<uint32_t>(__builtin_clz(dv));
    return 2 * k + ((dv >> (k - 1)) & 1);
}

TEST(compressor_golden, streams_are_unchanged) {
    const bool update = std::getenv("DOVA_UPDATE_GOLDEN") != nullptr;
    std::map<std::string, uint32_t> used;
    std::set<uint32_t> slots;
    uint32_t rebases = 0;
    std::string table;
    for (const GoldenInput& in : golden_inputs()) {
        const std::vector<uint8_t> data = in.make();
        TempDir dir;
        write_file(dir / "in", data);
        const std::string window = "-window:" + std::to_string(in.window_bits);
        RunResult r = run_dova({window, "-nocheck", "c", "in", "out"}, dir.path);
        ASSERT_EQ(r.status, 0) << in.name;
        const std::vector<uint8_t> packed = read_file(dir / "out");
        // The default stream is the same stream followed by its trailer.
        RunResult with_trailer = run_dova({window, "c", "in", "checked"}, dir.path);
        ASSERT_EQ(with_trailer.status, 0) << in.name;
        const std::vector<uint8_t> checked = read_file(dir / "checked");
        ASSERT_EQ(checked.size(), packed.size() + 20) << in.name;
        EXPECT_TRUE(std::equal(packed.begin(), packed.end(), checked.begin())) << in.name;
        const StreamLayout layout = read_layout(checked);
        EXPECT_TRUE(layout.has_trailer) << in.name << ": " << layout.error;
        EXPECT_EQ(layout.stored_size, data.size()) << in.name;
        EXPECT_EQ(layout.stored_crc, crc_bitwise(data)) << in.name;

        // What the input exercises, seen through the second driver, whose
        // stream must be the program's.
        RefCompressor ref(in.window_bits, data.size());
        const std::vector<uint8_t> again = ref.Run(data, [&](const ParseCall& call) {
            for (const PathStep& s : call.rig.Path(call.parse_len)) {
                used["kind " + std::to_string(s.kind)]++;
                if (s.kind == 0) continue;
                if (s.len > 64) used["longer than 64"]++;
                if (s.len >= 256) used["256 or more"]++;
                if (s.kind == 2) used["repeat slot " + std::to_string(s.delta)]++;
                if (s.kind == 1) slots.insert(distance_slot(s.delta));
            }
        });
        EXPECT_EQ(first_difference(packed, again), "") << in.name;
        rebases += ref.rebases();

        char line[160];
        std::snprintf(line, sizeof line, "    {\"%s\", %zu, 0x%016" PRIX64 "ull},\n", in.name,
                      packed.size(), fnv64(packed));
        table += line;
        if (update) continue;
        const Golden* g = nullptr;
        for (const Golden& x : GOLDEN)
            if (std::string(x.name) == in.name) g = &x;
        ASSERT_NE(g, nullptr) << in.name << " has no golden entry";
        EXPECT_EQ(packed.size(), g->size) << in.name;
        EXPECT_EQ(fnv64(packed), g->fnv) << in.name;
    }
    if (update) std::printf("constexpr Golden GOLDEN[] = {\n%s};\n", table.c_str());

    for (const char* what : {"kind 0", "kind 1", "kind 2", "longer than 64", "256 or more",
                             "repeat slot 0", "repeat slot 1", "repeat slot 2", "repeat slot 3"})
        EXPECT_GT(used[what], 0u) << what;
    EXPECT_GE(slots.size(), 30u);
    EXPECT_GT(rebases, 0u);
}

}  // namespace
}  // namespace dova_test
