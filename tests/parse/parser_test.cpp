// The optimal parser, called directly on a rig set up as the compression
// driver sets it up (parser_rig.h), and over whole files through a
// test-side driver.
//
// Prices below are worked out from a fresh model (every CDF uniform: a
// command symbol costs 63, a CDF3 symbol 95, a CDF4 symbol 127, in 1/32
// bits) or from tables shaped on purpose with shape_cdf(), which gives
// chosen symbols an exact cost.

#include "parse/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "match/match_slots.h"
#include "parse/parser_rig.h"
#include "stream/compressor_util.h"
#include "support/log2_table.h"
#include "test_util.h"

namespace dova_test {
namespace {

using dova::ParseNode;

constexpr bool SANITIZED = built_with_sanitizers();

// Gives each listed symbol the frequency whose price is the wanted cost
// (the largest such frequency) and spreads the rest evenly over the others.
template <class Cdf, size_t N>
void shape_cdf(Cdf& cdf, const std::vector<std::pair<int, uint32_t>>& costs) {
    uint32_t freq[N] = {};
    uint32_t taken = 0;
    for (const auto& [sym, cost] : costs) {
        uint32_t f = 0;
        for (uint32_t i = 255; i >= 1 && f == 0; i--)
            if (dova::log2_lut[i] == cost) f = i * 64 + 63;
        ASSERT_NE(f, 0u) << "no frequency costs " << cost;
        f = std::min<uint32_t>(f, 16384 - (N - 1));
        freq[sym] = f;
        taken += f;
    }
    const uint32_t others = N - static_cast<uint32_t>(costs.size());
    ASSERT_LE(taken + others, 16384u);
    uint32_t rest = 16384 - taken;
    uint32_t k = 0;
    for (uint32_t s = 0; s < N; s++) {
        if (freq[s] != 0) continue;
        k++;
        freq[s] = k == others ? rest : (16384 - taken) / others;
        rest -= freq[s];
    }
    uint32_t c = 0;
    for (uint32_t s = 0; s < N; s++) {
        cdf.c[s] = static_cast<uint16_t>(c);
        c += freq[s];
    }
    ASSERT_EQ(c, 16384u);
    cdf.c[N] = 16384;
    for (const auto& [sym, cost] : costs) ASSERT_EQ(dova::cdf_cost(cdf, sym), cost);
}

const ParseNode& node(const ParserRig& rig, uint32_t i) { return rig.nodes->n[i]; }

void expect_end_marker(const ParseNode& n) {
    EXPECT_EQ(n.link, 0xFFFF);
    EXPECT_EQ(n.len, 0xFFFF);
    EXPECT_EQ(n.cost, 0xFFFFFFFFu);
    EXPECT_EQ(n.delta, 0xFFFFFFFFu);
    EXPECT_EQ(n.kind, 0xFF);
}

TEST(parser, first_position_of_a_file_is_a_block_of_one_literal) {
    ParserRig rig(12);
    std::vector<uint8_t> data = random_bytes(300, 1);
    EXPECT_EQ(rig.Parse(data.data(), 300, 300), 1u);
    const ParseNode& n0 = node(rig, 0);
    EXPECT_EQ(n0.kind, 0);
    EXPECT_EQ(n0.link, 1);
    EXPECT_EQ(n0.len, 0);
    EXPECT_EQ(n0.cost, 317u);  // 63 + 127 + 127 on fresh tables
    expect_end_marker(node(rig, 1));
}

// At absolute positions 0 and 1 the initial distance 1 reaches before the
// file; from position 2 on it is tried. Three-byte lookaheads keep the
// finders out, so only the held distances can offer a match.
TEST(parser, held_distance_tried_only_when_it_reaches_a_byte_of_the_file) {
    ParserRig rig(12);
    const uint8_t a[4] = {'a', 'a', 'a', 'a'};
    EXPECT_EQ(rig.Parse(a, 3, 3), 1u);
    EXPECT_EQ(node(rig, 0).kind, 0);
    rig.AddHistory({'a'});
    EXPECT_EQ(rig.Parse(a, 3, 3), 1u);
    EXPECT_EQ(node(rig, 0).kind, 0);
    rig.AddHistory({'a'});
    ASSERT_EQ(rig.Parse(a, 2, 2), 2u);
    const ParseNode& n0 = node(rig, 0);
    EXPECT_EQ(n0.kind, 2);
    EXPECT_EQ(n0.delta, 0u);
    EXPECT_EQ(n0.len, 2);
    EXPECT_EQ(n0.link, 2);
    EXPECT_EQ(n0.cost, 222u);  // 63 + 95 + 64
    expect_end_marker(node(rig, 2));
}

TEST(parser, block_limit_above_4096_is_capped_and_must_fit_the_lookahead) {
    std::vector<uint8_t> z(6000, 0);
    {
        ParserRig rig(16);
        rig.AddHistory(std::vector<uint8_t>(1000, 0));
        EXPECT_EQ(rig.Parse(z.data(), 5000, 5000), 4096u);
        std::vector<PathStep> path = rig.Path(4096);
        ASSERT_FALSE(path.empty());
        for (const PathStep& s : path) EXPECT_LE(s.pos + s.len, 4096u);
    }
    ParserRig rig(16);
    EXPECT_CHECK_FAIL(rig.Parse(z.data(), 3000, 5000),
                      "Assert failed max_parse_len <= dict.lookahead_len");
}

// A window of random bytes and a lookahead that repeats the window's last
// 200 bytes, so a match of 264 bytes exists at distance 200. The carried
// table is crafted: after the parser moves it on by one position, length L
// has the distance dist(L), a different (non-decreasing) distance for
// nearly every length, and the longest entry is the real match, which the
// parser lengthens to 264 itself. The finders are fresh and find nothing.
struct SweepRig {
    static constexpr uint32_t D = 200;
    ParserRig rig{16};
    std::vector<uint8_t> ahead;
    static uint32_t dist(uint32_t len) { return 5 + len * (D - 5) / 263; }

    SweepRig() {
        std::vector<uint8_t> hist = random_bytes(4096, 7);
        rig.AddHistory(hist);
        ahead.resize(600);
        for (uint32_t k = 0; k < ahead.size(); k++)
            ahead[k] = k < D ? hist[hist.size() - D + k] : ahead[k - D];
        rig.table.max_len = 264;
        rig.table.min_delta[0] = dist(0);
        for (uint32_t len = 1; len <= 264; len++) rig.table.min_delta[len] = dist(len - 1);
    }
};

struct SweepCase {
    uint32_t usable;
    std::vector<uint32_t> tried;  // empty: every length from usable down to 2
};

TEST(parser, lengths_tried_from_one_position_follow_the_stride) {
    std::vector<uint32_t> from34, from264;
    for (int l = 34; l >= 2; l -= 2) from34.push_back(uint32_t(l));
    for (int l = 264; l >= 8; l -= 16) from264.push_back(uint32_t(l));
    std::vector<SweepCase> cases = {
        {2, {}}, {17, {}}, {33, {}}, {34, from34}, {50, {}}, {100, {}}, {264, from264},
    };
    for (SweepCase& c : cases) {
        if (c.tried.empty()) {
            // The stride between tried lengths, (u - 2) / 16 and at least 1.
            uint32_t step = std::max<uint32_t>(1, (c.usable - 2) >> 4);
            for (int64_t l = c.usable; l > 1; l -= step) c.tried.push_back(uint32_t(l));
        }
    }
    EXPECT_EQ(cases[2].tried.size(), 32u);
    EXPECT_EQ(cases[3].tried.size(), 17u);
    EXPECT_EQ(cases[6].tried.size(), 17u);

    for (const SweepCase& c : cases) {
        SweepRig s;
        for (uint32_t d = 1; d <= 4; d++)
            ASSERT_LT(s.rig.dict.MatchLength(s.rig.dict.hist_pos - d, s.rig.dict.hist_pos, 2), 2u);
        const uint32_t u = c.usable;
        ASSERT_EQ(s.rig.Parse(s.ahead.data(), 600, u), u) << "usable " << u;
        // One match covers the block; node u is the end marker and node 0
        // carries the command that arrived there.
        std::vector<PathStep> path = s.rig.Path(u);
        ASSERT_EQ(path.size(), 1u) << "usable " << u;
        EXPECT_EQ(path[0].kind, 1);
        EXPECT_EQ(path[0].len, u);
        EXPECT_EQ(path[0].delta, u == 264 ? SweepRig::D : SweepRig::dist(u));
        // Every other node keeps the arrival it had after the forward pass:
        // one from position 0 exactly for the lengths tried there, each with
        // the table's own distance for that length.
        std::set<uint32_t> want(c.tried.begin(), c.tried.end());
        std::set<uint32_t> got = {u};
        for (uint32_t t = 2; t < u; t++) {
            const ParseNode& n = node(s.rig, t);
            if (n.link != 0) continue;
            got.insert(t);
            EXPECT_EQ(n.kind, 1) << "usable " << u << " length " << t;
            EXPECT_EQ(n.len, t) << "usable " << u;
            EXPECT_EQ(n.delta, SweepRig::dist(t)) << "usable " << u << " length " << t;
        }
        EXPECT_EQ(got, want) << "usable " << u;
    }
}

// Window bytes 11 22 33 44 and a lookahead of 44 44 55 ...: the only
// match is two bytes at distance 1, which is also history slot 0, and the
// carried table offers it (crafted: one length more, distance 1).
struct TieRig {
    ParserRig rig{16};
    std::vector<uint8_t> ahead = {0x44, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                  0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01, 0x02, 0x03};
    TieRig() {
        std::vector<uint8_t> hist = random_bytes(4000, 11);
        for (uint8_t& b : hist) b |= 0x80;  // never equal to the bytes above
        hist.insert(hist.end(), {0x11, 0x22, 0x33, 0x44});
        rig.AddHistory(hist);
        rig.table.max_len = 3;
        for (uint32_t i = 0; i <= 3; i++) rig.table.min_delta[i] = 1;
        // Distance symbols for slot 0 in context 0 cost nothing.
        shape_cdf<dova::CDF3, 8>(rig.model.dv_hi[0], {{0, 0}});
        shape_cdf<dova::CDF3, 8>(rig.model.dv_lo[0][0], {{0, 0}});
    }
    uint32_t Parse() { return rig.Parse(ahead.data(), uint32_t(ahead.size()), 8); }
};

TEST(parser, repeat_match_replaces_the_same_match_only_when_strictly_cheaper) {
    // The new-distance match costs cmd(1) + 95 (length head), the repeat
    // match cmd(2) + 95 + 64.
    struct Case {
        uint32_t cmd1, cmd2;
        uint8_t kind;
    };
    const Case cases[] = {{95, 31, 1}, {95, 30, 2}, {95, 32, 1}};
    for (const Case& c : cases) {
        TieRig t;
        shape_cdf<dova::CDF2, 4>(t.rig.model.cmd, {{1, c.cmd1}, {2, c.cmd2}});
        ASSERT_EQ(t.Parse(), 2u) << c.cmd2;
        const ParseNode& n0 = node(t.rig, 0);
        EXPECT_EQ(n0.kind, c.kind) << "cmd2 cost " << c.cmd2;
        EXPECT_EQ(n0.len, 2);
        EXPECT_EQ(n0.delta, c.kind == 1 ? 1u : 0u);
        EXPECT_EQ(n0.cost, std::min(c.cmd1 + 95, c.cmd2 + 95 + 64));
    }
}

TEST(parser, literal_arrival_of_equal_cost_does_not_replace_a_match) {
    // The match from position 0 costs 63 + 95 = 158 and arrives first; two
    // literals 44 cost 2 * (63 + lit_hi(4) + 0).
    struct Case {
        uint32_t hi_cost;
        bool literals;
    };
    const Case cases[] = {{16, false}, {15, true}, {17, false}};
    for (const Case& c : cases) {
        TieRig t;
        shape_cdf<dova::CDF4, 16>(t.rig.model.lit_hi, {{4, c.hi_cost}});
        shape_cdf<dova::CDF4, 16>(t.rig.model.lit_lo[4], {{4, 0}});
        ASSERT_EQ(t.Parse(), 2u);
        std::vector<PathStep> path = t.rig.Path(2);
        ASSERT_EQ(path.size(), c.literals ? 2u : 1u) << "lit_hi cost " << c.hi_cost;
        EXPECT_EQ(path[0].kind, c.literals ? 0 : 1);
        EXPECT_EQ(path.back().cost, std::min(158u, 2 * (63 + c.hi_cost)));
    }
}

TEST(parser, table_length_too_short_for_its_distance_is_skipped) {
    // Lengths 2 and 3 at distance 5000 (which needs 4) in the table, and
    // 5000 also held in slot 0: neither a match nor a repeat match may be
    // priced, and the slot's own measurement (3 bytes, then 2 from the next
    // position) is too short too.
    ParserRig rig(16);
    std::vector<uint8_t> hist = random_bytes(8192, 13);
    rig.AddHistory(hist);
    std::vector<uint8_t> ahead(hist.end() - 5000, hist.end() - 5000 + 3);
    ahead.push_back(static_cast<uint8_t>(hist[hist.size() - 5000 + 3] ^ 0xFF));
    std::vector<uint8_t> tail = random_bytes(12, 14);
    ahead.insert(ahead.end(), tail.begin(), tail.end());
    rig.table.max_len = 4;
    for (uint32_t i = 0; i <= 4; i++) rig.table.min_delta[i] = 5000;
    rig.model.rep.deltas[0] = 5000;
    // The usable length 3 still opens the window to position 3 (the reach
    // grows before the lengths are tested), so the call covers three
    // positions, all literals.
    ASSERT_EQ(rig.Parse(ahead.data(), uint32_t(ahead.size()), 8), 3u);
    std::vector<PathStep> path = rig.Path(3);
    ASSERT_EQ(path.size(), 3u);
    for (const PathStep& s : path) EXPECT_EQ(s.kind, 0) << "position " << s.pos;
}

// The skip rule for long matches, seen in the finders' own tables: 300
// random bytes, the same 300 again, 300 more random bytes. From the second
// copy's second byte on, the carried match is min(264, bytes left in the
// copy) long, so up to 236 bytes in it is at least 64: there the binary
// tree never sees a position and the hash tables only those at block
// positions that are multiples of 8. The copy's first byte has a short
// carried match, so every finder runs there even though they find 264.
TEST(parser, long_carried_match_keeps_positions_from_the_finders) {
    std::vector<uint8_t> a = random_bytes(300, 21);
    std::vector<uint8_t> input = a;
    input.insert(input.end(), a.begin(), a.end());
    std::vector<uint8_t> c = random_bytes(300, 22);
    input.insert(input.end(), c.begin(), c.end());

    RefCompressor ref(22, input.size());
    std::vector<uint64_t> starts;
    std::string fault;
    ref.Run(input, [&](const ParseCall& call) {
        starts.push_back(call.input_offset);
        if (fault.empty()) fault = check_parse_call(call);
    });
    ASSERT_EQ(fault, "");
    const ParserRig& rig = ref.rig();

    auto in_ht = [](const dova::MatchFinderHT& ht, uint32_t q) {
        for (size_t i = 0; i < (size_t(ht.ways) << ht.hash_bits); i++)
            if (ht.table[i] != dova::MATCH_EMPTY_SLOT && (ht.table[i] & ht.pos_mask) == q)
                return true;
        return false;
    };
    const dova::MatchFinderBT& bt = rig.bt;
    const uint32_t* heads = bt.buf.get();
    const uint32_t* tree = heads + (size_t(1) << bt.hash_bits);
    const size_t links = size_t(2) << bt.hist_bits;
    auto in_bt = [&](uint32_t q) {
        for (size_t i = 0; i < (size_t(1) << bt.hash_bits); i++)
            if (heads[i] == q) return true;
        for (size_t i = 0; i < links; i++)
            if (tree[i] == q) return true;
        const size_t slot = 2 * size_t(q & ((1u << bt.hist_bits) - 1));
        return tree[slot] != dova::MATCH_EMPTY_SLOT || tree[slot + 1] != dova::MATCH_EMPTY_SLOT;
    };

    EXPECT_TRUE(in_bt(300)) << "the copy's first byte decides before the finders run";
    EXPECT_TRUE(in_bt(100));
    uint32_t hashed = 0;
    for (uint32_t q = 301; q <= 536; q++) {
        uint64_t start = *(std::upper_bound(starts.begin(), starts.end(), q) - 1);
        uint32_t p = static_cast<uint32_t>(q - start);
        EXPECT_FALSE(in_bt(q)) << "position " << q;
        bool seen = in_ht(rig.ht2, q) || in_ht(rig.ht3, q);
        if (p % 8 != 0) {
            EXPECT_FALSE(seen) << "position " << q << " (block position " << p << ")";
        } else {
            EXPECT_TRUE(seen) << "position " << q << " (block position " << p << ")";
            hashed++;
        }
    }
    EXPECT_GE(hashed, 29u);
}

// Every call over whole files keeps the rules the driver relies on, and
// paths use every command kind, long matches and full-size blocks.
TEST(parser, paths_over_whole_files_keep_every_rule) {
    struct Input {
        const char* name;
        std::vector<uint8_t> data;
        uint32_t window_bits;
    };
    const size_t k = SANITIZED ? 2 : 1;
    std::vector<Input> inputs;
    inputs.push_back({"text", text_like(240000 / k, 31), 22});
    inputs.push_back({"random", random_bytes(60000 / k, 32), 22});
    inputs.push_back({"zeros", zeros(300000 / k), 22});
    inputs.push_back({"period 255", periodic(60000 / k, 255, 33), 22});
    inputs.push_back({"period 4096", periodic(60000 / k, 4096, 34), 22});
    inputs.push_back({"mixed, window 15", mixed_data(400000 / k, 1 << 15, 35), 15});

    std::map<std::string, uint32_t> seen;
    for (const Input& in : inputs) {
        RefCompressor ref(in.window_bits, in.data.size());
        std::string fault;
        ref.Run(in.data, [&](const ParseCall& call) {
            if (!fault.empty()) return;
            fault = check_parse_call(call);
            if (call.parse_len == 4096) seen["block of 4096"]++;
            for (const PathStep& s : call.rig.Path(call.parse_len)) {
                seen["kind " + std::to_string(s.kind)]++;
                if (s.kind != 0 && s.len > 64) seen["longer than 64"]++;
                if (s.kind != 0 && s.len == 264) seen["264"]++;
            }
        });
        EXPECT_EQ(fault, "") << in.name;
        if (in.window_bits == 15) {
            // One rebase per window of input once two windows are behind.
            EXPECT_GE(ref.rebases(), in.data.size() / (1 << 15) - 3) << in.name;
        }
    }
    for (const char* what : {"kind 0", "kind 1", "kind 2", "longer than 64", "264",
                             "block of 4096"})
        EXPECT_GT(seen[what], 0u) << what;
}

// Blocks offered to the parser cut short (which the driver never does)
// still give paths that keep the rules and streams that decode; with a
// limit of 1 every call is one literal.
TEST(parser, any_block_limit_gives_valid_paths_and_streams) {
    const std::vector<uint8_t> input = mixed_data(SANITIZED ? 12000 : 40000, 1 << 14, 41);
    for (uint32_t cap : {1u, 2u, 3u, 33u, 265u, 300u}) {
        RefCompressor ref(22, input.size(), cap);
        std::string fault;
        uint32_t calls = 0;
        std::vector<uint8_t> stream = ref.Run(input, [&](const ParseCall& call) {
            calls++;
            if (!fault.empty()) return;
            fault = check_parse_call(call);
            if (cap == 1 && fault.empty() &&
                (call.parse_len != 1 || call.rig.nodes->n[0].kind != 0))
                fault = "a limit of 1 gave more than one literal";
        });
        EXPECT_EQ(fault, "") << "limit " << cap;
        if (cap == 1) {
            EXPECT_EQ(calls, input.size());
        }
        TempDir dir;
        write_file(dir / "packed", stream);
        RunResult d = run_dova({"d", "packed", "back"}, dir.path);
        EXPECT_EQ(d.status, 0) << "limit " << cap << ": " << d.out;
        EXPECT_EQ(first_difference(read_file(dir / "back"), input), "") << "limit " << cap;
    }
}

}  // namespace
}  // namespace dova_test
