// Fault injection through the real program: files made by `c` from a few
// small inputs are cut short and have bytes and bits flipped, and `d` and
// `t` run on every damaged copy; `c` and `d` also run with a file size
// limit so that their writes fail.
//
// The files carry their checksum trailer, so no damage may pass unnoticed:
// every run must end by itself within the time limit, either with status 0
// and exactly the original data (damage that changed nothing that matters,
// such as a cut right after the terminator), or with status 255 and a
// failed check or an "Error:" line last, and then `d` keeps no output.
// Never a signal, and never anything on standard error, where a sanitizer
// report would appear. `t` and `d` must print the same text for the same
// file.
//
// The random damage uses fixed seeds, printed with every failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "stream/child_process.h"
#include "support/crc32.h"
#include "test_util.h"

namespace dova_test {
namespace {

constexpr unsigned RUN_LIMIT_SECONDS = 20;
constexpr size_t MAX_REPORTED = 12;

struct Sample {
    const char* name;
    std::vector<uint8_t> plain;
    std::vector<std::string> flags;
    std::vector<uint8_t> packed;     // what `c` made of it
    std::vector<size_t> frame_ends;  // offset after each frame, then after the terminator
};

// A few hundred random bytes repeated at several distances between text.
std::vector<uint8_t> mixed_input() {
    std::vector<uint8_t> noise = random_bytes(400, 21);
    std::vector<uint8_t> v = text_like(1200, 22);
    for (int i = 0; i < 4; i++) {
        v.insert(v.end(), noise.begin(), noise.end());
        std::vector<uint8_t> t = text_like(200u << i, 23 + i);
        v.insert(v.end(), t.begin(), t.end());
    }
    return v;
}

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Frame boundaries of a valid stream.
std::vector<size_t> frame_ends(const std::vector<uint8_t>& s) {
    std::vector<size_t> ends;
    size_t pos = 4;
    while (pos + 4 <= s.size() && be32(&s[pos]) != 0 && pos + 12 <= s.size()) {
        pos += size_t(be32(&s[pos + 4])) + be32(&s[pos + 8]);
        ends.push_back(pos);
    }
    ends.push_back(pos + 4);
    return ends;
}

// Failures collected from the worker threads; reported once, the first few
// in full.
struct Findings {
    std::mutex mu;
    std::vector<std::string> items;
    size_t runs = 0;
    void Add(const std::string& s) {
        std::lock_guard<std::mutex> lock(mu);
        items.push_back(s);
    }
    void Count() {
        std::lock_guard<std::mutex> lock(mu);
        runs++;
    }
    void Report(const char* what) {
        std::string text;
        for (size_t i = 0; i < items.size() && i < MAX_REPORTED; i++) text += items[i] + "\n";
        EXPECT_TRUE(items.empty()) << items.size() << " of " << runs << " " << what
                                   << " runs failed:\n"
                                   << text;
    }
};

// What every run must satisfy; `what` names the case.
bool ended_cleanly(const ChildResult& r, const std::string& what, Findings& f) {
    f.Count();
    std::string last = final_line(r.out);
    std::string problem;
    if (r.signaled)
        problem = "killed by signal " + std::to_string(r.status - 128);
    else if (r.status != 0 && r.status != 255)
        problem = "status " + std::to_string(r.status) + ", standard error:\n" +
                  r.err.substr(0, 4000);
    else if (!r.err.empty())
        problem = "standard error: " + r.err.substr(0, 2000);
    else if (r.seconds > RUN_LIMIT_SECONDS)
        problem = "took " + std::to_string(r.seconds) + " s";
    else if (r.status == 0 && last.rfind("Done (output CRC32 ", 0) != 0 &&
             last.rfind("Stored checksum matches (", 0) != 0 && last.rfind("Warning: ", 0) != 0)
        problem = "status 0 without Done, last line: " + last;
    else if (r.status == 255 && last.rfind("Assert failed ", 0) != 0 &&
             last.rfind("Error:", 0) != 0)
        problem = "status 255, last line: " + last;
    if (problem.empty()) return true;
    f.Add(what + ": " + problem);
    return false;
}

class fault_injection : public ::testing::Test {
protected:
    static TempDir* dir;
    static std::vector<Sample>* samples;

    static void SetUpTestSuite() {
        init_tables();
        dir = new TempDir;
        samples = new std::vector<Sample>;
        // One frame with a 4 KB window; one frame mixing literals and long
        // repeats; six frames in a 32 KB window, the sixth (at 74240, past
        // twice the window) after a rebase; mostly literals over two frames.
        samples->push_back({"text", text_like(3000, 11), {}, {}, {}});
        samples->push_back({"mixed", mixed_input(), {}, {}, {}});
        samples->push_back({"frames", text_like(78000, 13), {"-window:15"}, {}, {}});
        samples->push_back({"random", random_bytes(20000, 14), {"-window:15"}, {}, {}});
        for (Sample& s : *samples) {
            std::string in = *dir / (std::string(s.name) + ".in");
            std::string out = *dir / (std::string(s.name) + ".dova");
            write_file(in, s.plain);
            std::vector<std::string> args = s.flags;
            args.insert(args.end(), {"c", in, out});
            ChildResult r = run_program(args, 120);
            ASSERT_EQ(r.status, 0) << s.name << ": " << r.out << r.err;
            s.packed = read_file(out);
            s.frame_ends = frame_ends(s.packed);
            // Every sample has a window of at most 2^16 bytes, so blocks of
            // 14848 bytes: the frame count follows from the length.
            ASSERT_EQ(s.frame_ends.size() - 1, (s.plain.size() + 14847) / 14848) << s.name;
        }
    }

    static void TearDownTestSuite() {
        delete samples;
        delete dir;
        samples = nullptr;
        dir = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(samples, nullptr);
        for (const Sample& s : *samples) ASSERT_FALSE(s.packed.empty()) << s.name;
    }

    // Writes a damaged copy, runs `t` on it and, when `with_d`, `d` as well
    // (checking that both print the same and that the written file matches
    // the printed CRC). Returns the `t` run.
    static ChildResult run_damaged(const Sample& s, const std::vector<uint8_t>& bytes,
                                   const std::string& what, bool with_d, Findings& f,
                                   std::vector<uint8_t>* written = nullptr) {
        static std::atomic<uint64_t> serial{0};
        std::string tag = std::string(s.name) + "-" + std::to_string(serial++);
        std::string path = *dir / (tag + ".bad");
        std::string out = *dir / (tag + ".out");
        write_file(path, bytes);
        ChildResult t = run_program({"t", path}, RUN_LIMIT_SECONDS + 10);
        if (ended_cleanly(t, what + " (t)", f) && t.status == 0) {
            char want[64];
            std::snprintf(want, sizeof want, "\nDone (output CRC32 %X, ", crc_bitwise(s.plain));
            if (t.out.find(want) == std::string::npos)
                f.Add(what + ": t accepted other data:\n" + t.out);
        }
        if (with_d) {
            ChildResult d = run_program({"d", path, out}, RUN_LIMIT_SECONDS + 10);
            if (ended_cleanly(d, what + " (d)", f)) {
                if (d.status != t.status || without_seconds(d.out) != without_seconds(t.out))
                    f.Add(what + ": t and d differ:\n" + t.out + "\n---\n" + d.out);
                std::vector<uint8_t> got = read_file(out);
                if (d.status == 0 && got != s.plain)
                    f.Add(what + ": d wrote other data with status 0");
                if (d.status != 0 && file_exists(out))
                    f.Add(what + ": d failed and kept an output");
                if (written != nullptr) *written = got;
            }
            std::remove(out.c_str());
        }
        std::remove(path.c_str());
        return t;
    }

    // Flips at seeded random places, per_sample per file; `bits` flips
    // single bits, else a byte is XORed with a random non-zero value. In the
    // bit case the first 16 bytes (the stream header and the first frame
    // head) have every bit flipped once as well. `d` runs on every third.
    static void FlipRuns(bool bits, size_t per_sample) {
        Findings f;
        for (size_t k = 0; k < samples->size(); k++) {
            const Sample& s = (*samples)[k];
            const uint64_t seed = (bits ? 1000 : 2000) + k;
            Rng rng(seed);
            struct Flip {
                size_t pos;
                uint8_t mask;
            };
            std::vector<Flip> flips;
            if (bits)
                for (size_t pos = 0; pos < 16 && pos < s.packed.size(); pos++)
                    for (int b = 0; b < 8; b++) flips.push_back({pos, uint8_t(1u << b)});
            while (flips.size() < per_sample) {
                size_t pos = rng.Below(static_cast<uint32_t>(s.packed.size()));
                uint8_t mask = bits ? uint8_t(1u << rng.Below(8)) : uint8_t(1 + rng.Below(255));
                flips.push_back({pos, mask});
            }
            parallel_for(flips.size(), [&](size_t i) {
                std::vector<uint8_t> bad = s.packed;
                bad[flips[i].pos] ^= flips[i].mask;
                char what[160];
                std::snprintf(what, sizeof what, "%s (seed %llu) byte %zu ^= 0x%02X", s.name,
                              static_cast<unsigned long long>(seed), flips[i].pos,
                              flips[i].mask);
                run_damaged(s, bad, what, i % 3 == 0, f);
            });
        }
        f.Report(bits ? "bit flip" : "byte flip");
    }
};

TempDir* fault_injection::dir = nullptr;
std::vector<Sample>* fault_injection::samples = nullptr;

TEST_F(fault_injection, every_cut_fails_or_gives_the_data_and_d_keeps_nothing) {
    Findings f;
    for (const Sample& s : *samples) {
        // Every length for the small files; around every frame boundary and
        // a spread of lengths for the larger ones.
        std::set<size_t> cuts;
        const size_t n = s.packed.size();
        const bool every = n <= 4096;
        for (size_t len = 0; len < n; len++)
            if (every || len < 64 || len % 53 == 0) cuts.insert(len);
        for (size_t end : s.frame_ends)
            for (size_t d = 0; d <= 8; d++) {
                if (end >= d && end - d < n) cuts.insert(end - d);
                if (end + d < n) cuts.insert(end + d);
            }
        std::vector<size_t> list(cuts.begin(), cuts.end());
        parallel_for(list.size(), [&](size_t i) {
            const size_t len = list[i];
            const std::string what = std::string(s.name) + " cut to " + std::to_string(len) +
                                     " of " + std::to_string(n) + " bytes";
            std::vector<uint8_t> cut(s.packed.begin(), s.packed.begin() + long(len));
            std::vector<uint8_t> written;
            const bool with_d = len % 5 == 0 || len < 16 || n - len <= 8;
            ChildResult t = run_damaged(s, cut, what, with_d, f, &written);
            // Only a cut right after the terminator leaves a whole stream
            // without a trailer; 1 to 19 bytes of it are a cut trailer.
            const size_t terminator_end = s.frame_ends.back();
            const bool whole = len == terminator_end;
            if (t.status != (whole ? 0 : 255))
                f.Add(what + ": status " + std::to_string(t.status) + "\n" + t.out);
            if (len < 4 && t.out.find("Assert failed fread(header, 1, 4, fin) == 4\n") ==
                               std::string::npos)
                f.Add(what + ": " + final_line(t.out));
            if (len > terminator_end &&
                final_line(t.out).find(" is damaged: its checksum trailer is corrupt") ==
                    std::string::npos)
                f.Add(what + ": a cut trailer gives " + final_line(t.out));
        });
    }
    f.Report("cut");
}

TEST_F(fault_injection, bytes_after_the_terminator_change_nothing) {
    Findings f;
    for (const Sample& s : *samples) {
        std::vector<uint8_t> longer = s.packed;
        std::vector<uint8_t> tail = random_bytes(3000, 31);
        longer.insert(longer.end(), tail.begin(), tail.end());
        std::vector<uint8_t> written;
        ChildResult t = run_damaged(s, longer, std::string(s.name) + " with a tail", true, f,
                                    &written);
        EXPECT_EQ(t.status, 0) << s.name << t.out;
        EXPECT_TRUE(written == s.plain) << s.name;
    }
    f.Report("tail");
}

TEST_F(fault_injection, flipped_bytes_end_cleanly_and_t_agrees_with_d) { FlipRuns(false, 700); }

// A frame count damaged into zero ends the stream early, where a reader
// that does not know the trailer sees a valid, shorter stream; the trailer
// at the file's end says otherwise.
TEST_F(fault_injection, frame_count_zeroed_into_a_terminator_is_found) {
    Findings f;
    for (const Sample& s : *samples) {
        if (s.frame_ends.size() < 3) continue;
        for (size_t k = 0; k + 2 < s.frame_ends.size(); k++) {
            std::vector<uint8_t> bad = s.packed;
            std::fill(bad.begin() + long(s.frame_ends[k]), bad.begin() + long(s.frame_ends[k]) + 4,
                      uint8_t(0));
            const std::string what = std::string(s.name) + " frame " + std::to_string(k + 1) +
                                     " count zeroed";
            ChildResult t = run_damaged(s, bad, what, true, f);
            if (t.status != 255 ||
                final_line(t.out).find(" is damaged: the stream ends before its stored checksum") ==
                    std::string::npos)
                f.Add(what + ": " + t.out);
        }
    }
    f.Report("zeroed count");
}

TEST_F(fault_injection, flipped_bits_end_cleanly_and_t_agrees_with_d) { FlipRuns(true, 600); }

// `c` and `d` under a file size limit (in 512-byte blocks). SIGXFSZ is
// ignored, so a write past the limit fails with EFBIG and must be reported.
TEST_F(fault_injection, failed_writes_are_reported_with_a_failure_status) {
    TempDir work;
    const std::vector<uint8_t> plain = random_bytes(300000, 41);
    const std::string in = work / "in";
    write_file(in, plain);
    const std::string packed = work / "in.dova";
    ChildResult made = run_program({"c", in, packed}, 120);
    ASSERT_EQ(made.status, 0) << made.out;
    const size_t packed_size = read_file(packed).size();

    struct Case {
        const char* command;
        const std::string* input;
        size_t output_size;
    };
    const Case cases[] = {{"c", &in, packed_size}, {"d", &packed, plain.size()}};
    const long limits[] = {0, 1, 8, 100, 400};
    for (const Case& c : cases) {
        for (long blocks : limits) {
            const std::string out = work / (std::string(c.command) + std::to_string(blocks));
            const std::string script = "trap '' XFSZ; ulimit -f " + std::to_string(blocks) +
                                       "; exec \"$DOVA\" " + c.command + " '" + *c.input +
                                       "' '" + out + "'";
            ChildResult r = run_script(script, 120);
            const std::string what = std::string(c.command) + " with ulimit -f " +
                                     std::to_string(blocks);
            ASSERT_LT(static_cast<size_t>(blocks) * 512, c.output_size) << what;
            EXPECT_FALSE(r.signaled) << what;
            EXPECT_EQ(r.status, 255) << what << "\n" << r.out;
            EXPECT_EQ(r.err, "") << what;
            EXPECT_EQ(r.out.find("Done ("), std::string::npos) << what << "\n" << r.out;
            EXPECT_EQ(final_line(r.out).rfind("Error: cannot write " + out, 0), 0u)
                << what << "\n" << r.out;
            EXPECT_FALSE(file_exists(out)) << what;
        }
        // With room for the whole output the same command succeeds.
        const std::string out = work / (std::string(c.command) + "-roomy");
        const std::string script = "trap '' XFSZ; ulimit -f " +
                                   std::to_string(c.output_size / 512 + 2) + "; exec \"$DOVA\" " +
                                   c.command + " '" + *c.input + "' '" + out + "'";
        ChildResult r = run_script(script, 120);
        EXPECT_EQ(r.status, 0) << c.command << "\n" << r.out;
        EXPECT_EQ(read_file(out).size(), c.output_size) << c.command;
    }
}

}  // namespace
}  // namespace dova_test
