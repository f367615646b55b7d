/*
 * Generates command lists, encodes them into stream bytes, runs the program on many argument lists
 * and picks results out of its output. random_commands and reference_decode follow distances with
 * ReferenceHistory, while StreamBuilder uses the model's own history, so a slot means the same
 * distance only while the two agree. StreamBuilder::Add collects commands in one frame buffer,
 * EndFrame corrects the item count and appends the frame to bytes_, and Finish comes last because
 * it writes the terminator.
 */
#include "stream/stream_builder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>

#include "match/match_table.h"
#include "support/bits.h"

namespace dova_test {

std::vector<Command> literals(const std::string& text) {
    std::vector<Command> cmds;
    for (char ch : text) cmds.push_back(lit(static_cast<uint8_t>(ch)));
    return cmds;
}

std::vector<Command> literals(const std::vector<uint8_t>& bytes) {
    std::vector<Command> cmds;
    for (uint8_t b : bytes) cmds.push_back(lit(b));
    return cmds;
}

namespace {

// The four most recent distinct distances, kept independently of RepModel.
struct ReferenceHistory {
    std::vector<uint32_t> d{1, 2, 3, 4};
    // A distance already held keeps its place; a new one goes to the front and pushes out the
    // last. From {1, 2, 3, 4}, Use(9) gives {9, 1, 2, 3}, and Use(2) then changes nothing.
    void Use(uint32_t delta) {
        if (std::find(d.begin(), d.end(), delta) != d.end()) return;
        d.insert(d.begin(), delta);
        d.pop_back();
    }
};

}  // namespace

std::vector<uint8_t> reference_decode(const std::vector<Command>& cmds) {
    std::vector<uint8_t> out;
    ReferenceHistory hist;
    for (const Command& c : cmds) {
        if (c.kind == Command::LITERAL) {
            out.push_back(static_cast<uint8_t>(c.value));
            continue;
        }
        uint32_t delta = c.kind == Command::MATCH ? c.value : hist.d.at(c.value);
        // A distance of zero or one reaching before the first byte fails the test and returns what
        // was decoded so far. A slot above 3 throws from at() instead.
        if (delta == 0 || delta > out.size()) {
            ADD_FAILURE() << "reference_decode: distance " << delta << " at " << out.size();
            return out;
        }
        // The source index moves with out.size(), so a copy longer than its distance reads bytes
        // it has just written: distance 1 with length 5 repeats the last byte five times.
        for (uint32_t i = 0; i < c.len; i++) out.push_back(out[out.size() - delta]);
        if (c.kind == Command::MATCH) hist.Use(delta);
    }
    return out;
}

std::vector<Command> random_commands(size_t out_len, uint32_t max_delta, uint64_t seed) {
    Rng rng(seed);
    std::vector<uint8_t> text = text_like(4096, seed + 1);
    ReferenceHistory hist;
    std::vector<Command> cmds;
    size_t pos = 0;
    // lv over the short range (head only), the escape range and the top.
    auto pick_lv = [&](uint32_t min_len) -> uint32_t {
        // The largest lv, which makes the length exactly MATCH_MAX. The draws below give 0..6 in
        // 60% of cases, 7..63 in 30%, this top in 5% and 7..top in 5%.
        uint32_t top = dova::MATCH_MAX - min_len;
        uint32_t r = rng.Below(100);
        if (r < 60) return rng.Below(7);
        if (r < 90) return 7 + rng.Below(57);
        if (r < 95) return top;
        return 7 + rng.Below(top - 6);
    };
    while (pos < out_len) {
        uint32_t r = rng.Below(100);
        // The first command must be a literal, since no distance can reach anything yet. The loop
        // tests pos only between commands, so the last run or match may pass out_len.
        if (pos == 0 || r < 40) {
            uint32_t run = 1 + rng.Below(12);
            bool random_byte = rng.Below(4) == 0;
            for (uint32_t i = 0; i < run; i++) {
                uint8_t c = random_byte ? static_cast<uint8_t>(rng.Next() >> 40)
                                        : text[rng.Below(uint32_t(text.size()))];
                cmds.push_back(lit(c));
                pos++;
            }
            continue;
        }
        if (r < 80) {
            uint32_t limit = static_cast<uint32_t>(std::min<size_t>(pos, max_delta));
            uint32_t delta;
            if (rng.Below(20) == 0) {
                delta = hist.d[rng.Below(4)];  // a held distance coded as a new one
                if (delta > limit) delta = 1;
            } else {
                // clz32 here is the index of the highest set bit. With limit 100, top_bit is 6;
                // drawing b = 6 gives lo 64 and hi 127, cut to 100. Drawing b evenly gives short
                // distances as much weight as long ones. max_delta must be at least 1.
                uint32_t top_bit = static_cast<uint32_t>(dova::clz32(limit));
                uint32_t b = rng.Below(top_bit + 1);
                uint32_t lo = 1u << b;
                // Shifting a 32-bit value by 32 is undefined, so the top slot gets its upper end
                // directly.
                uint32_t hi = b == 31 ? 0xFFFFFFFFu : (1u << (b + 1)) - 1;
                hi = std::min(hi, limit);
                // Both ends of a slot's range are worth hitting.
                uint32_t pick = rng.Below(8);
                delta = pick == 0 ? lo : (pick == 1 ? hi : lo + rng.Below(hi - lo + 1));
            }
            uint32_t min_len = dova::get_match_min(delta);
            uint32_t len = min_len + pick_lv(min_len);
            cmds.push_back(match(delta, len));
            hist.Use(delta);
            pos += len;
            continue;
        }
        uint32_t slot = rng.Below(4);
        uint32_t delta = hist.d[slot];
        // Early on, the starting distances 2 to 4 may reach before the output, so such a slot is
        // dropped and a new command is drawn.
        if (delta > pos) continue;
        uint32_t min_len = dova::get_match_min(delta);
        uint32_t len = min_len + pick_lv(min_len);
        cmds.push_back(rep(slot, len));
        pos += len;
    }
    return cmds;
}

// For frame_bits 14 the block limit is 16384 * 15 / 16 - 512 = 14848. The unsigned arithmetic
// needs frame_bits from 10 to 28: below that the subtraction wraps, above it the product does.
StreamBuilder::StreamBuilder(uint32_t hist_bits, uint32_t frame_bits)
    : frame_buf_(size_t(1) << frame_bits),
      rans_syms_(size_t(4) << frame_bits),
      bytes_(stream_header(hist_bits, frame_bits)),
      block_limit_((1u << frame_bits) * 15 / 16 - 512) {
    dova::model_init(model_);
    // Must run in the body: frame_ is declared before the two vectors, which do not exist yet when
    // it is constructed. They must not be resized later, because the frame writes into their
    // storage.
    frame_.Init(frame_buf_.data(), frame_buf_.data() + frame_buf_.size(), rans_syms_.data(),
                static_cast<uint32_t>(rans_syms_.size()));
}

// The limit is checked before encoding, so a command is never split; one longer than the limit
// starts a frame of its own. Match lengths are passed on as 16 bits and must fit them.
void StreamBuilder::Add(const Command& cmd) {
    // Like the writer, never more than one block of output in a frame.
    if (frame_nearly_full(frame_) || frame_len_ + cmd.len > block_limit_) EndFrame();
    frame_len_ += cmd.len;
    switch (cmd.kind) {
        case Command::LITERAL:
            dova::model_encode_literal(frame_, model_, static_cast<int>(cmd.value));
            break;
        case Command::MATCH:
            dova::model_encode_match(frame_, model_, cmd.value, static_cast<uint16_t>(cmd.len));
            // The history changes only after encoding, so a slot refers to the distances left by
            // earlier commands.
            model_.rep.Add(cmd.value);
            break;
        case Command::REP:
            dova::model_encode_rep(frame_, model_, static_cast<uint8_t>(cmd.value),
                                   static_cast<uint16_t>(cmd.len));
            model_.rep.Add(model_.rep.deltas[cmd.value]);
            break;
    }
}

void StreamBuilder::Add(const std::vector<Command>& cmds) {
    for (const Command& c : cmds) Add(c);
}

void StreamBuilder::RawField(uint32_t value, uint32_t bits) {
    if (bits <= 24) {
        frame_.WriteBits(value, bits);
        return;
    }
    // The high part goes first: 25 bits become 9 and 16. The two writes count as two items, hence
    // the correction by one.
    frame_.WriteBits(value >> 16, bits - 16);
    frame_.WriteBits(value & 0xFFFF, 16);
    count_adjust_ -= 1;
}

void StreamBuilder::EndFrame() {
    frame_len_ = 0;
    // An empty frame writes nothing, and a pending count adjustment stays for the next frame.
    if (frame_.num_syms == 0) return;
    uint32_t size = frame_.Flush();
    uint8_t* begin = frame_buf_.data();
    // The frame opens with its item count. A negative adjustment works through unsigned
    // wrap-around: 10 + 0xFFFFFFFF is 9.
    store_be32(begin, load_be32(begin) + static_cast<uint32_t>(count_adjust_));
    count_adjust_ = 0;
    frame_offsets_.push_back(bytes_.size());
    bytes_.insert(bytes_.end(), begin, begin + size);
}

std::vector<uint8_t> StreamBuilder::Finish() {
    EndFrame();
    // The zeros stand where another frame's item count would. Each call appends them again, so
    // call Finish once.
    bytes_.insert(bytes_.end(), 4, 0);
    return bytes_;
}

bool frame_nearly_full(const dova::CodeFrame& frame) {
    if (frame.num_rans_syms + 8 >= frame.max_rans_syms) return true;
    size_t raw = static_cast<size_t>(frame.ptr_bits - frame.begin) + 4;
    // The cost shifted by 8 is taken as bytes, plus one byte per 16 symbols and 16 more for
    // rounding. In a 16384-byte frame, 4000 raw bytes, a cost of 3072000 and 4800 symbols give
    // 4004 + 12316 + 64 = 16384, which already counts as full.
    size_t rans = (frame.rans_cost >> 8) + (frame.num_rans_syms >> 4) + 16;
    size_t one_command = 64;
    return raw + rans + one_command >= static_cast<size_t>(frame.end - frame.begin);
}

std::vector<uint8_t> stream_header(uint32_t hist_bits, uint32_t frame_bits) {
    // Both fields are big-endian 16-bit values, so 12 and 14 give 00 0C 00 0E. Higher bits are
    // dropped without a check.
    return {static_cast<uint8_t>(hist_bits >> 8), static_cast<uint8_t>(hist_bits),
            static_cast<uint8_t>(frame_bits >> 8), static_cast<uint8_t>(frame_bits)};
}

uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void store_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

std::vector<RunResult> run_dova_parallel(const std::vector<std::vector<std::string>>& arg_lists,
                                         int jobs, unsigned seconds,
                                         const std::vector<std::string>& wrapper) {
    TempDir dir;
    std::vector<RunResult> results(arg_lists.size());
    std::map<pid_t, size_t> running;
    size_t next = 0;
    auto start = [&](size_t i) {
        std::string out_path = dir / ("out" + std::to_string(i));
        std::vector<std::string> argv = wrapper;
        if (!argv.empty() && argv[0].find('/') == std::string::npos) {
            // execv does not search PATH.
            for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
                if (file_exists(dir + argv[0])) {
                    argv[0] = dir + argv[0];
                    break;
                }
        }
        argv.push_back(dova_binary());
        argv.insert(argv.end(), arg_lists[i].begin(), arg_lists[i].end());
        // The pointers refer to the strings in argv and are built before fork, so the child need
        // not allocate.
        std::vector<char*> cargv;
        for (std::string& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int null_fd = open("/dev/null", O_RDWR);
            if (fd < 0 || null_fd < 0) _exit(127);
            dup2(fd, 1);
            dup2(null_fd, 2);
            dup2(null_fd, 0);
            alarm(seconds);  // survives exec: a hung run dies of SIGALRM
            execv(cargv[0], cargv.data());
            // _exit skips the exit handlers and stdio buffers inherited from the parent, which
            // exit would run and flush a second time.
            _exit(127);
        }
        running[pid] = i;
    };
    while (next < arg_lists.size() || !running.empty()) {
        while (next < arg_lists.size() && static_cast<int>(running.size()) < jobs) start(next++);
        int status = 0;
        // Takes whichever child ends first, even one not started here, whose status is then lost.
        // Results go by argument index, not by finishing order.
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) break;
        auto it = running.find(pid);
        if (it == running.end()) continue;
        RunResult& r = results[it->second];
        if (WIFEXITED(status)) {
            r.status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            // A run ended by SIGALRM (14) gets status 142.
            r.status = 128 + WTERMSIG(status);
            r.signaled = true;
        }
        std::vector<uint8_t> out = read_file(dir / ("out" + std::to_string(it->second)));
        r.out.assign(out.begin(), out.end());
        running.erase(it);
    }
    return results;
}

std::string last_line(const std::string& out) {
    std::string s = out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    // A carriage return also starts a new line, so "10%\r20%\n" gives "20%".
    size_t cut = s.find_last_of("\r\n");
    return cut == std::string::npos ? s : s.substr(cut + 1);
}

std::string failure_line(const std::string& out) {
    std::string s = out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    size_t cut = s.find_last_of("\r\n");
    const std::string last = cut == std::string::npos ? s : s.substr(cut + 1);
    if (last.rfind("Error: ", 0) != 0 || cut == std::string::npos) return last;
    const bool not_a_stream = ends_with(last, " is not a DOVA stream");
    const bool damaged = ends_with(last, " is damaged");
    if (!not_a_stream && !damaged) return last;
    const std::string before = last_line(s.substr(0, cut));
    // A header check is followed by "not a DOVA stream", every other check
    // by "is damaged".
    const bool header_check = before.find("fread(header") != std::string::npos ||
                              before.find("hist_bits") != std::string::npos ||
                              before.find("frame_bits") != std::string::npos;
    // A mismatched pair comes back as a marked text holding both lines, so a comparison with the
    // expected assert line fails and shows them. An assert naming hist_bits but followed by "is
    // damaged" ends here.
    if (before.rfind("Assert failed ", 0) != 0 || header_check != not_a_stream)
        return "<wrong follow-up: " + before + " / " + last + ">";
    return before;
}

int64_t printed_crc(const std::string& out) {
    static const std::regex DONE(R"(\nDone \(output CRC32 ([0-9A-F]+), [0-9]+\.[0-9]{2} sec\)\n$)");
    std::smatch m;
    // "Done" counts only after a line feed. The result is 64 bits wide so that -1 differs from
    // every 32-bit CRC.
    if (!std::regex_search(out, m, DONE)) return -1;
    return static_cast<int64_t>(std::stoull(m[1].str(), nullptr, 16));
}

}  // namespace dova_test
