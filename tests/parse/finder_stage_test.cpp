// The every-position form of the finder stage: registering a position
// without asking leaves the finders exactly as asking it does, whatever the
// skip rule decided. The segmented compressor relies on this to let a
// parser that primed a window and one that parsed it reach the same state.

#include "parse/finder_stage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "match/dict_feed.h"
#include "stream/finders.h"
#include "test_util.h"

namespace dova {
namespace {

// Long repeats (where the skip rule applies) between text and noise.
std::vector<uint8_t> repeats_and_text(size_t n) {
    std::vector<uint8_t> d = dova_test::text_like(n, 9);
    for (size_t at = 5000; at + 3000 < n; at += 7919) {
        const size_t from = at - 1000 - (at % 3001);
        std::memmove(&d[at], &d[from], 2000 + at % 900);
    }
    for (size_t i = n / 2; i < n / 2 + 20000 && i < n; i++) d[i] = 'z';  // a run
    return d;
}

bool same_finders(const Finders& a, const Finders& b, uint32_t hist_bits) {
    const auto same = [](const uint32_t* x, const uint32_t* y, uint64_t bytes) {
        return std::memcmp(x, y, bytes) == 0;
    };
    return same(a.ht2.table.get(), b.ht2.table.get(), MatchFinderHT::TableBytes(12, 1)) &&
           same(a.ht3.table.get(), b.ht3.table.get(),
                MatchFinderHT::TableBytes(a.ht3.hash_bits, a.ht3.ways)) &&
           same(a.bt.buf.get(), b.bt.buf.get(),
                MatchFinderBT::TableBytes(a.bt.hash_bits, hist_bits)) &&
           same(a.rk.table.get(), b.rk.table.get(),
                MatchFinderRK256::TableBytes(32 - a.rk.hash_shift)) &&
           a.rk.rolling_hash == b.rk.rolling_hash && a.rk.hash_pos == b.rk.hash_pos;
}

TEST(finder_stage, registering_a_position_leaves_the_finders_as_asking_it_does) {
    constexpr uint32_t HIST = 16;
    const std::vector<uint8_t> data = repeats_and_text(180000);
    {
        Finders asked;
        Finders registered;
        asked.Init(HIST);
        registered.Init(HIST);
        MatchTable table = dova_test::empty_table();
        MatchTable unused = dova_test::empty_table();
        FinderStage ask{&asked.ht2, &asked.ht3, &asked.bt, &asked.rk, &table};
        ask.every_position = true;
        FinderStage reg{&registered.ht2, &registered.ht3, &registered.bt, &registered.rk,
                        &unused};
        // The lookahead of a block and the bytes that measure its last match.
        dova_test::DictFeed feed(data, HIST, 4096 + MATCH_MAX + 1);
        size_t skipped = 0;
        for (size_t off = 0; off < data.size(); off++) {
            feed.CodeTo(off);
            if (ask.Carry(feed.dict, 0) && (off & MATCH_SKIP_UPDATES_NICE_LENGTH) != 0) skipped++;
            ask.Ask(feed.dict, 0, static_cast<uint32_t>(off));
            reg.Register(feed.dict, 0);
            if (off % 9973 == 0 || off + 1 == data.size()) {
                ASSERT_TRUE(same_finders(asked, registered, HIST))
                    << "at " << off;
            }
        }
        // The rule skipped a good share of the positions, so the test saw it.
        EXPECT_GT(skipped, data.size() / 20);
    }
}

}  // namespace
}  // namespace dova
