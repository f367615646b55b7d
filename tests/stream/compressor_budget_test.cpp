// The frame budget: a block of input must always fit its frame.
//
// The driver codes at most B = F * 15/16 - 512 input bytes per frame of F
// bytes (F = 2^frame_bits: B = 14848, 30208, 60928, 122368). What a block
// can cost, by the structure of the commands alone:
//   - symbols: a literal is 3 (cmd, two nibbles), a match at most 6 (cmd,
//     length head, two length nibbles, two slot symbols) for at least 2
//     bytes, a repeat match at most 4: at most 3 per input byte, 3B in all,
//     below the symbol array's 4F - 8 (3 * 14848 = 44544 < 65528), so the
//     array never fills;
//   - raw bits: none for literals, 2 per repeat match, and for a match n
//     extra bits with a minimum length that grows with the distance: at most
//     6 bits per 2 bytes below distance 256, 10 per 3 below 4096, 18 per 4
//     below 2^20 and 26 per 5 below 2^28, so at most 4.5 bits per input byte
//     up to a window of 2^22 (5.2 at 2^28): raw area <= 0.65B + 4 bytes;
//   - rANS: at most one 16-bit word per symbol plus 16 bytes of lane
//     states: <= 2 * 3B + 16 bytes.
// So the structural bound is 12 + (0.65B + 4) + (6B + 16) = 6.65B + 32
// bytes, 6.0 (F = 2^14) to 6.2 (F = 2^17) times the buffer: the structure
// alone does not keep a frame inside it. What does is the coded size: a
// symbol's rANS share is its information content (about 4 bits for a
// nibble of incompressible data, at most 14 bits for a frequency of 1 in
// 16384), and a table made to code an unlikely symbol moves 1/128 of the
// way toward it at once, so dear symbols stay few. NeedsFlush() counts
// only raw bytes plus 1/32 of the estimated rANS bytes, so the guard that
// would catch an overflow is Flush()'s "wptr >= ptr_bits" check. The tests
// below compress incompressible data and data made of the least likely
// literals, at every window from 12 to 22 bits, and require that no check
// fires and every frame stays within its room.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "stream/compressor_util.h"
#include "test_util.h"

namespace dova_test {
namespace {

constexpr bool SANITIZED = built_with_sanitizers();

struct BudgetCase {
    uint32_t hist_bits;
    bool adversarial;
};

TEST(compressor_budget, worst_literals_fit_their_frames_at_every_window) {
    std::vector<BudgetCase> cases;
    for (uint32_t hb = 12; hb <= (SANITIZED ? 19u : 22u); hb++)
        for (bool adversarial : {false, true}) cases.push_back({hb, adversarial});
    std::vector<double> fill(cases.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); i++) {
        threads.emplace_back([&, i] {
            const BudgetCase& c = cases[i];
            // Just above half the window, so this window is chosen.
            const size_t size = (size_t(1) << (c.hist_bits - 1)) + (size_t(1) << (c.hist_bits - 3));
            const std::string label = std::string(c.adversarial ? "least likely" : "random") +
                                      ", window " + std::to_string(c.hist_bits);
            const std::vector<uint8_t> input =
                c.adversarial ? least_likely_literals(size, c.hist_bits) : random_bytes(size, c.hist_bits);
            TempDir dir;
            write_file(dir / "in", input);
            RunResult r = run_dova({"-window:22", "c", "in", "out"}, dir.path);
            EXPECT_EQ(r.status, 0) << label << ": "
                                   << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
            EXPECT_EQ(r.out.find("Assert failed"), std::string::npos) << label;
            std::vector<uint8_t> packed = read_file(dir / "out");
            StreamLayout l = read_layout(packed);
            EXPECT_EQ(l.error, "") << label;
            EXPECT_EQ(l.hist_bits, c.hist_bits) << label;
            for (size_t k = 0; k < l.frame_sizes.size(); k++) {
                double room = double((size_t(1) << l.frame_bits) - (k == 0 ? 4 : 0));
                fill[i] = std::max(fill[i], double(l.frame_sizes[k]) / room);
            }
            RunResult t = run_dova({"t", "out"}, dir.path);
            EXPECT_NE(t.out.find("Done (output CRC32 " + hex_upper(crc_bitwise(input)) + ", "),
                      std::string::npos)
                << label;
        });
    }
    for (std::thread& t : threads) t.join();
    // Random blocks fill their frames to about 94.5 percent of the room,
    // least likely literals to about 95.4 percent (measured with windows of
    // 2^19 and more; smaller windows hold less than one full block).
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_LT(fill[i], 1.0) << "window " << cases[i].hist_bits;
    }
}

}  // namespace
}  // namespace dova_test
