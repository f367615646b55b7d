/*
 * Builds repeatable test inputs and checks what the compressor makes of them, as a stream and as
 * console text. compress_and_check drives the whole path: it writes the input, runs the program,
 * parses the packed file with read_layout, and passes the window and frame sizes found there to
 * memory_report to predict the printed text. It then unpacks the file and compares the result with
 * the input. The generators draw everything from their seed, and golden_streams ties some of their
 * outputs to fixed sizes and hashes, so changing the number or order of draws invalidates those
 * values.
 */
#include "stream/compressor_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>

#include "entropy/cdf.h"
#include "model/model.h"
#include "stream/stream_builder.h"

namespace dova_test {

// Walks the frames by their own size fields. On a bad stream it returns at once with error set and
// the frames read so far kept; an empty error means the walk reached the end of the bytes.
StreamLayout read_layout(const std::vector<uint8_t>& s) {
    StreamLayout l;
    if (s.size() < 8) {
        l.error = "shorter than a header and a terminator";
        return l;
    }
    l.hist_bits = uint32_t(s[0]) << 8 | s[1];
    l.frame_bits = uint32_t(s[2]) << 8 | s[3];
    if (l.hist_bits < 12 || l.hist_bits > 28 || l.frame_bits < 14 || l.frame_bits > 17) {
        l.error = "header fields outside what the writer produces";
        return l;
    }
    size_t at = 4;
    while (true) {
        // at never passes s.size(), because a frame's size is checked against the bytes left
        // before it is added, so this unsigned subtraction cannot wrap.
        if (s.size() - at < 4) {
            l.error = "no terminator";
            return l;
        }
        uint32_t items = load_be32(&s[at]);
        if (items == 0) break;
        if (s.size() - at < 12) {
            l.error = "frame header cut at " + std::to_string(at);
            return l;
        }
        // The two sizes together span the frame from its first byte, the 12 header bytes included,
        // since their sum is also the step to the next frame. The first is widened so that the sum
        // is not cut to 32 bits.
        size_t size = size_t(load_be32(&s[at + 4])) + load_be32(&s[at + 8]);
        if (size > s.size() - at) {
            l.error = "frame at " + std::to_string(at) + " runs past the end";
            return l;
        }
        // The 4-byte stream header counts against the first frame's room. With frame_bits 16 the
        // first frame may have 65532 bytes and later ones 65536.
        const size_t room = (size_t(1) << l.frame_bits) - (l.frame_offsets.empty() ? 4 : 0);
        if (size > room) {
            l.error = "frame " + std::to_string(l.frame_offsets.size()) + " has " +
                      std::to_string(size) + " bytes, more than " + std::to_string(room);
            return l;
        }
        l.frame_offsets.push_back(at);
        l.frame_sizes.push_back(size);
        l.frame_items.push_back(items);
        at += size;
    }
    at += 4;
    const size_t rest = s.size() - at;
    if (rest == 0) return l;
    // The checksum trailer, read back independently of the writer's code.
    if (rest != 20 || std::memcmp(&s[at], "DVCK", 4) != 0) {
        l.error = "bytes after the terminator";
        return l;
    }
    // The trailer's last 4 bytes are a CRC over the 16 before them: the tag, the 64-bit input size
    // with its high word first, and the input's CRC.
    std::vector<uint8_t> head(s.begin() + at, s.begin() + at + 16);
    if (load_be32(&s[at + 16]) != crc_bitwise(head)) {
        l.error = "trailer fails its own CRC";
        return l;
    }
    l.has_trailer = true;
    l.stored_size = uint64_t(load_be32(&s[at + 4])) << 32 | load_be32(&s[at + 8]);
    l.stored_crc = load_be32(&s[at + 12]);
    return l;
}

// FNV-1a: the xor comes before the multiply, and the product wraps modulo 2^64. Empty input gives
// the starting constant.
uint64_t fnv64(const std::vector<uint8_t>& bytes) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001B3ull;
    }
    return h;
}


namespace {

// The four finders' tables for a window, from their sizing rules.
uint64_t finder_bytes_for(uint32_t hist_bits) {
    // For hist_bits 16 the terms are 16384, 65536, 32768 + 524288 and 131072, in all 770048 bytes
    // or 752 KB. Above 22 the clamped parts stay constant and just the 8 << hist_bits term grows.
    auto clamp = [](uint32_t v, uint32_t lo, uint32_t hi) { return std::min(hi, std::max(lo, v)); };
    uint64_t ht2 = (uint64_t(1) << 12) * 1 * 4;
    uint64_t ht3 = (uint64_t(1) << (clamp(hist_bits, 15, 17) - 3)) * 2 * 4;
    uint64_t bt = (uint64_t(4) << (clamp(hist_bits, 16, 20) - 3)) + (uint64_t(8) << hist_bits);
    uint64_t rk = uint64_t(4) << (clamp(hist_bits, 16, 22) - 1);
    return ht2 + ht3 + bt + rk;
}

}  // namespace

// A finder_bytes of 0 asks for the size derived from the window. The search size is rounded up to
// whole KB.
std::string memory_report(uint32_t hist_bits, uint32_t frame_bits, uint64_t finder_bytes) {
    if (finder_bytes == 0) finder_bytes = finder_bytes_for(hist_bits);
    return "Model: 2 KB\nParser: 65 KB\nDictionary: " + std::to_string((1u << hist_bits) >> 10) +
           " KB\nFrame: " + std::to_string(((1u << frame_bits) + 1023) >> 10) +
           " KB\nDictionary search: " + std::to_string((finder_bytes + 1023) >> 10) + " KB\n";
}

// Returns an empty string when the progress output is as expected, else a text naming the first
// problem found. The lines are split at their carriage returns first, because the last one follows
// different rules.
std::string check_progress(const std::string& out, uint64_t input_size, uint64_t packed_size,
                           bool estimates) {
    static const std::regex LINE(R"(Working\.\.\. ([0-9]+) -> ([0-9]+)(?: ~([0-9]+) seconds left)?)");
    size_t at = out.find("Working...\r");
    if (at == std::string::npos) return "no \"Working...\\r\"";
    at += 11;
    size_t longest = 0;
    uint64_t last_report = 0, last_in = 0;
    bool seen_estimate = false;
    std::vector<std::string> lines;
    while (at < out.size() && out[at] != '\n') {
        size_t end = out.find('\r', at);
        if (end == std::string::npos) return "a progress line without its carriage return";
        lines.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    if (lines.empty()) return "no progress line";
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& part = lines[i];
        std::string text = part.substr(0, part.find_last_not_of(' ') + 1);
        size_t spaces = part.size() - text.size();
        std::string where = "line " + std::to_string(i) + " \"" + text + "\": ";
        // A line shorter than the longest so far must be padded to cover what that one left on the
        // screen. With a longest of 40, a text of 35 needs 5 spaces and one of 40 needs none; the
        // padding stops at 80.
        size_t want = text.size() < longest ? std::min<size_t>(80, longest - text.size()) : 0;
        if (spaces != want)
            return where + std::to_string(spaces) + " spaces, not " + std::to_string(want);
        longest = std::max(longest, text.size());
        std::smatch m;
        if (!std::regex_match(text, m, LINE)) return where + "not a progress line";
        uint64_t in = std::stoull(m[1].str()), packed = std::stoull(m[2].str());
        bool estimate = m[3].matched;
        // The final line is exempt from the spacing rule below, but must show the exact totals and
        // no estimate.
        if (i + 1 == lines.size()) {
            if (in != input_size || packed != packed_size || estimate)
                return where + "not the final counts";
            break;
        }
        // Reports are spaced by packed bytes, counted from 0 for the first. After one at 140000, a
        // report at 271071 is too early and one at 271072 passes. The input count may stand still
        // but not fall.
        if (packed - last_report < 131072 || in < last_in || in > input_size)
            return where + "too early or out of order";
        if (estimate && (!estimates || std::stoull(m[3].str()) < 2))
            return where + "estimate not allowed here";
        if (seen_estimate && !estimate) return where + "the estimate went away";
        seen_estimate = seen_estimate || estimate;
        last_report = packed;
        last_in = in;
    }
    return "";
}

// The checks are EXPECTs, so a failure does not stop the later steps and the run is returned
// either way. The files in, out and back stay in dir for the caller.
CompressRun compress_and_check(const TempDir& dir, const std::string& label,
                               const std::vector<uint8_t>& input,
                               const std::vector<std::string>& flags) {
    CompressRun run;
    write_file(dir / "in", input);
    std::vector<std::string> args = flags;
    args.insert(args.end(), {"c", "in", "out"});
    run.c = run_dova(args, dir.path);
    EXPECT_EQ(run.c.status, 0) << label << ": " << run.c.out;
    run.packed = read_file(dir / "out");
    run.layout = read_layout(run.packed);
    EXPECT_EQ(run.layout.error, "") << label;

    const std::string crc = hex_upper(crc_bitwise(input));
    const std::string banner = "DOVA 1.03 - Written by Pemsali\n";
    std::string window_lines;
    bool plain = false;
    // Each window flag adds its own expected line, in flag order, with the value clamped: a flag
    // ending in window:12 must be reported as 15 bits.
    for (const std::string& f : flags) {
        if (f.find("nocheck") != std::string::npos) plain = true;
        if (f.find("window:") == std::string::npos) continue;
        int bits = std::clamp(std::atoi(f.c_str() + f.find(':') + 1), 15, 28);
        window_lines += "Window bits: " + std::to_string(bits) + "\n";
    }
    // The sizes come from the stream's header, not from the flag, because the window used can be
    // smaller than the one asked for.
    const std::string report =
        banner + window_lines + memory_report(run.layout.hist_bits, run.layout.frame_bits, 0);
    EXPECT_EQ(run.c.out.substr(0, report.size()), report) << label;
    const std::string done = "\nDone (input CRC32 " + crc + ", T sec)\n";
    const std::string c_text = mask_seconds(run.c.out);
    EXPECT_TRUE(c_text.size() >= done.size() &&
                c_text.compare(c_text.size() - done.size(), done.size(), done) == 0)
        << label << ": " << c_text.substr(c_text.size() > 200 ? c_text.size() - 200 : 0);
    const std::string last_progress =
        "Working... " + std::to_string(input.size()) + " -> " + std::to_string(run.packed.size());
    EXPECT_NE(c_text.find(last_progress), std::string::npos) << label;
    EXPECT_EQ(check_progress(run.c.out, input.size(), run.packed.size()), "") << label;

    EXPECT_EQ(run.layout.has_trailer, !plain) << label;
    if (run.layout.has_trailer) {
        EXPECT_EQ(run.layout.stored_size, input.size()) << label;
        EXPECT_EQ(hex_upper(run.layout.stored_crc), crc) << label;
    }
    const std::string verified = "Stored checksum matches (" + std::to_string(input.size()) +
                                 " bytes, CRC32 " + crc + ")\n";

    RunResult d = run_dova({"d", "out", "back"}, dir.path);
    EXPECT_EQ(d.status, 0) << label << ": " << d.out;
    // Compares two truth values: the message must be there with a trailer and must be absent
    // without one.
    EXPECT_EQ(d.out.find(verified) != std::string::npos, !plain) << label << ": " << d.out;
    EXPECT_EQ(first_difference(read_file(dir / "back"), input), "") << label;
    RunResult t = run_dova({"t", "out"}, dir.path);
    EXPECT_EQ(t.status, 0) << label;
    // The text stops before the elapsed time, since these outputs are searched without masking the
    // seconds.
    const std::string out_done = "Done (output CRC32 " + crc + ", ";
    EXPECT_NE(d.out.find(out_done), std::string::npos) << label << ": " << d.out;
    EXPECT_NE(t.out.find(out_done), std::string::npos) << label << ": " << t.out;
    RunResult h_in = run_dova({"h", "in"}, dir.path);
    RunResult h_back = run_dova({"h", "back"}, dir.path);
    EXPECT_EQ(h_in.out, banner + crc + "\n") << label;
    EXPECT_EQ(h_back.out, banner + crc + "\n") << label;
    return run;
}

std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// period must be at least 1 unless n is 0, as it is the divisor below.
std::vector<uint8_t> periodic(size_t n, size_t period, uint64_t seed) {
    std::vector<uint8_t> unit = random_bytes(period, seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = unit[i % period];
    return v;
}

std::vector<uint8_t> mixed_data(size_t n, uint32_t max_delta, uint64_t seed) {
    Rng rng(seed);
    // The extra 4096 bytes let a piece start anywhere below n, where text_at is kept, and run its
    // up to 40 bytes without passing the end.
    std::vector<uint8_t> text = text_like(n + 4096, seed + 1);
    std::vector<uint8_t> v;
    v.reserve(n + 1024);
    size_t text_at = 0;
    uint32_t recent[4] = {1, 2, 3, 4};
    // Copies byte by byte, so a distance shorter than the length repeats the bytes just written:
    // distance 1 gives a run. d must lie between 1 and v.size().
    auto copy = [&](uint32_t d, size_t len) {
        for (size_t k = 0; k < len; k++) v.push_back(v[v.size() - d]);
    };
    while (v.size() < n) {
        uint32_t r = rng.Below(16);
        // The first 64 bytes are built from text pieces whatever was drawn, so that the copies
        // have something to refer to.
        if (r < 5 || v.size() < 64) {
            size_t len = 1 + rng.Below(40);
            v.insert(v.end(), text.begin() + text_at, text.begin() + text_at + len);
            text_at = (text_at + len) % n;
        } else if (r < 10) {
            // Distance log-uniform over the window reached so far.
            uint32_t top = static_cast<uint32_t>(std::min<size_t>(max_delta, v.size()));
            // Picks a power of two first, then a place within it, so short and long distances are
            // equally common. For a top of 1000, bits is 9; k = 9 gives 512 to 1023, cut to 1000.
            uint32_t bits = 0;
            while ((top >> bits) > 1) bits++;
            uint32_t k = rng.Below(bits + 1);
            uint32_t d = (1u << k) + rng.Below(1u << k);
            d = std::max<uint32_t>(1, std::min(d, top));
            size_t len = 2 + rng.Below(r == 9 ? 600 : 24);
            copy(d, len);
            for (int i = 3; i > 0; i--) recent[i] = recent[i - 1];
            recent[0] = d;
        } else if (r < 12) {
            uint32_t d = recent[rng.Below(4)];
            if (d <= v.size()) copy(d, 2 + rng.Below(30));
        } else if (r == 12) {
            // Two draws, sequenced: as arguments of one call their order
            // would be the compiler's choice, and the input with it.
            const uint8_t fill = static_cast<uint8_t>(rng.Next());
            const size_t count = 65 + rng.Below(400);
            v.insert(v.end(), count, fill);
        } else {
            size_t len = 1 + rng.Below(24);
            for (size_t k = 0; k < len; k++) v.push_back(static_cast<uint8_t>(rng.Next() >> 24));
        }
    }
    // The last piece can run past n, so the excess is cut off.
    v.resize(n);
    return v;
}

// Runs its own copy of the model beside the data and updates it after each byte, so every choice
// rests on the bytes already made.
std::vector<uint8_t> least_likely_literals(size_t n, uint64_t seed) {
    dova::Model m;
    dova::model_init(m);
    Rng rng(seed);
    std::vector<uint8_t> v(n);
    // The table is cumulative, so a symbol's share is the difference between neighbouring entries.
    auto freq = [](const dova::CDF4& c, int s) { return uint32_t(c.c[s + 1]) - c.c[s]; };
    for (size_t i = 0; i < n; i++) {
        // The four least likely bytes; one of them at random, so that the
        // sequence never settles into a cycle the match finders could use.
        uint64_t p[256];
        int order[256];
        for (int c = 0; c < 256; c++) {
            p[c] = uint64_t(freq(m.lit_hi, c >> 4)) * freq(m.lit_lo[c >> 4], c & 15);
            order[c] = c;
        }
        // Ties go to the smaller byte value. Without that, the order of equal entries, and so the
        // data, could differ between standard libraries.
        std::partial_sort(order, order + 4, order + 256,
                          [&](int a, int b) { return p[a] != p[b] ? p[a] < p[b] : a < b; });
        const int best = order[rng.Below(4)];
        v[i] = static_cast<uint8_t>(best);
        dova::cdf_update(m.cmd, 0);
        dova::cdf_update(m.lit_hi, best >> 4);
        dova::cdf_update(m.lit_lo[best >> 4], best & 15);
    }
    return v;
}

// Distances run from 100000 to 499999, so starting at 520000 keeps from above zero. Lengths stay
// below 1500, which the loop condition leaves room for. An n of 521500 or less gets no repeats.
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

// Each entry holds a function, so an input is built when a test calls make and not when the table
// is first used. The numbers after it are the window bits, the stream's size and its fnv64.
const std::vector<GoldenStream>& golden_streams() {
    static const std::vector<GoldenStream> streams = {
        {"mixed_64k", [] { return mixed_data(65536, 1 << 16, 71); }, 22, 9371,
         0x9754D13B10249F14ull},
        {"mixed_window_15", [] { return mixed_data(200000, 1 << 15, 72); }, 15, 26360,
         0x95EB776336E4401Cull},
        {"text_30k", [] { return text_like(30000, 73); }, 22, 8258, 0xAAF61A9FACE51C6Bull},
        {"far_repeats", [] { return far_repeats(900000, 74); }, 22, 205000,
         0x4AB81AA972F2B77Full},
        {"period_4096", [] { return periodic(50000, 4096, 75); }, 22, 4456,
         0xF660CE357A496EAFull},
        {"one_block_and_a_byte", [] { return text_like(14849, 76); }, 22, 4331,
         0xFBCA586139DF6264ull},
    };
    return streams;
}

}  // namespace dova_test
