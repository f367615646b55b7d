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
// run the test with DOVA_UPDATE_GOLDEN=1, which prints the values to put in
// golden_streams() (stream/compressor_util.cpp), the table the thread
// tests pin too, and review why every changed entry changed.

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
    for (const GoldenStream& in : golden_streams()) {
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
        EXPECT_EQ(packed.size(), in.size) << in.name;
        EXPECT_EQ(fnv64(packed), in.fnv) << in.name;
    }
    if (update) std::printf("sizes and FNV-64 for golden_streams():\n%s", table.c_str());

    for (const char* what : {"kind 0", "kind 1", "kind 2", "longer than 64", "256 or more",
                             "repeat slot 0", "repeat slot 1", "repeat slot 2", "repeat slot 3"})
        EXPECT_GT(used[what], 0u) << what;
    EXPECT_GE(slots.size(), 30u);
    EXPECT_GT(rebases, 0u);
}

}  // namespace
}  // namespace dova_test
