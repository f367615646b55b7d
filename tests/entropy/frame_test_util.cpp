/*
 * Generates scripted frames of adaptive symbols and raw bit fields, writes them and reads them
 * back, and runs test cases in forked children. Items go from ItemSource through write_items into
 * a frame, and read_items takes the same list as its script of what to request. Both sides change
 * a CdfSet after each symbol, so the reader's set must begin a frame in the state the writer's set
 * had there. The child runner stands apart: collect turns a wait status and a pipe's content into
 * a ChildOutcome.
 */
#include "entropy/frame_test_util.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>

namespace dova_test {

using namespace dova;

void CdfSet::Init() {
    for (CDF1& c : c1) cdf_init(c);
    for (CDF2& c : c2) cdf_init(c);
    for (CDF3& c : c3) cdf_init(c);
    for (CDF4& c : c4) cdf_init(c);
}

namespace {

constexpr uint32_t SYMBOLS_OF[4] = {2, 4, 8, 16};
// Must not exceed the array lengths in CdfSet: Next draws a table index below these counts and
// with_cdf uses it unchecked.
constexpr uint32_t TABLES_OF[4] = {2, 2, 2, 4};

}  // namespace

ItemSource::ItemSource(uint64_t seed, uint32_t bits_percent_) : rng(seed), bits_percent(bits_percent_) {
    for (uint32_t k = 0; k < 4; k++)
        for (uint32_t t = 0; t < 4; t++) favourite[k][t] = static_cast<uint8_t>(rng.Below(SYMBOLS_OF[k]));
}

Item ItemSource::Next() {
    // Zeroed because equality compares all four members: a raw field keeps table 0 and a symbol
    // keeps nb 0.
    Item item{};
    if (rng.Below(100) < bits_percent) {
        item.kind = ItemKind::bits;
        item.nb = 1 + rng.Below(24);
        uint32_t all = (1u << item.nb) - 1;
        switch (rng.Below(8)) {
            case 0: item.value = 0; break;
            case 1: item.value = all; break;
            default: item.value = static_cast<uint32_t>(rng.Next() >> 20) & all; break;
        }
        return item;
    }
    uint32_t k = rng.Below(4);
    item.kind = static_cast<ItemKind>(k);
    item.table = static_cast<uint8_t>(rng.Below(TABLES_OF[k]));
    // Table 0 of each kind is strongly skewed, the others mildly.
    uint32_t favour_percent = item.table == 0 ? 97 : 60;
    if (rng.Below(100) < favour_percent)
        item.value = favourite[k][item.table];
    else
        item.value = rng.Below(SYMBOLS_OF[k]);
    // Now and then the favourite moves, so skewed tables are pulled back.
    if (rng.Below(2000) == 0) favourite[k][item.table] = static_cast<uint8_t>(rng.Below(SYMBOLS_OF[k]));
    return item;
}

long first_difference(const std::vector<Item>& a, const std::vector<Item>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (!(a[i] == b[i])) return long(i);
    // When one list is a prefix of the other, the shorter length is the index: sizes 3 and 5 give
    // 3.
    return a.size() == b.size() ? -1 : long(std::min(a.size(), b.size()));
}

void write_items(CodeFrame& frame, CdfSet& set, const std::vector<Item>& items) {
    for (const Item& item : items) {
        if (item.kind == ItemKind::bits) {
            frame.WriteBits(item.value, item.nb);
            continue;
        }
        with_cdf(set, item, [&](auto& cdf) {
            // Code first, adapt second: the reader learns the value by decoding with the table as
            // it stood before the update.
            frame.WriteCDF(cdf, static_cast<int32_t>(item.value));
            cdf_update(cdf, static_cast<int32_t>(item.value));
        });
    }
}

std::vector<Item> read_items(DecodeFrame& frame, CdfSet& set, const std::vector<Item>& items,
                             ReadOrder order, uint64_t shuffle_seed) {
    std::vector<size_t> symbols, fields;
    for (size_t i = 0; i < items.size(); i++)
        (items[i].kind == ItemKind::bits ? fields : symbols).push_back(i);

    // Decide the sequence of requests: true = next symbol, false = next field.
    std::vector<bool> take_symbol;
    switch (order) {
        case ReadOrder::as_written:
            for (const Item& item : items) take_symbol.push_back(item.kind != ItemKind::bits);
            break;
        case ReadOrder::bits_first:
            take_symbol.assign(fields.size(), false);
            take_symbol.insert(take_symbol.end(), symbols.size(), true);
            break;
        case ReadOrder::symbols_first:
            take_symbol.assign(symbols.size(), true);
            take_symbol.insert(take_symbol.end(), fields.size(), false);
            break;
        case ReadOrder::shuffled: {
            Rng rng(shuffle_seed);
            size_t s = symbols.size(), f = fields.size();
            while (s + f > 0) {
                // Picks a stream in proportion to what is left: 3 symbols and 1 field give a
                // symbol 3 times in 4. With no fields left the draw is skipped, and with no
                // symbols left the result is false, so neither count drops below zero.
                bool sym = f == 0 || (s > 0 && rng.Below(uint32_t(s + f)) < s);
                take_symbol.push_back(sym);
                (sym ? s : f)--;
            }
            break;
        }
    }

    std::vector<Item> out(items.size());
    size_t next_symbol = 0, next_field = 0;
    for (bool sym : take_symbol) {
        size_t i = sym ? symbols[next_symbol++] : fields[next_field++];
        // Takes kind, table and nb from the script, since the reader has to name them; the value
        // is replaced by the decoded one below.
        Item got = items[i];
        if (!sym) {
            got.value = frame.ReadBits(got.nb);
        } else {
            with_cdf(set, got, [&](auto& cdf) {
                got.value = static_cast<uint32_t>(frame.ReadCDF(cdf));
                cdf_update(cdf, static_cast<int32_t>(got.value));
            });
        }
        out[i] = got;
    }
    return out;
}

std::vector<uint8_t> encode_frame(const std::vector<Item>& items, size_t buf_len,
                                  uint32_t max_rans_syms) {
    std::vector<uint8_t> buf(buf_len);
    std::vector<uint32_t> syms(max_rans_syms);
    CodeFrame frame;
    frame.Init(buf.data(), buf.data() + buf.size(), syms.data(), max_rans_syms);
    CdfSet set;
    set.Init();
    write_items(frame, set, items);
    uint32_t size = frame.Flush();
    buf.resize(size);
    return buf;
}

TailBuffer::TailBuffer(const std::vector<uint8_t>& bytes) : mem(new uint8_t[bytes.size()]), len(bytes.size()) {
    // An empty vector may return a null data(), which memcpy must not be given even for length 0.
    if (len != 0) std::memcpy(mem.get(), bytes.data(), len);
}

namespace {

// A failed check ends the child through exit(); leave at once with that
// status instead of running the test process's exit-time work (leak
// scans, static destructors), which would only slow thousands of cases.
void leave_with_status(int status, void*) {
    // _exit does not flush stdio, so text still buffered would never reach the pipe.
    std::fflush(stdout);
    _exit(status & 0xFF);
}

constexpr size_t CHILDREN_AT_ONCE = 8;

struct Running {
    size_t index;
    int out_fd;
};

// Called after waitpid has returned pid: drains the pipe to end of file, closes it and frees the
// slot in running. Other pids are ignored, as waitpid(-1) can return any child of the process.
void collect(pid_t pid, int status, std::map<pid_t, Running>& running,
             std::vector<ChildOutcome>& outcomes) {
    auto it = running.find(pid);
    if (it == running.end()) return;
    ChildOutcome& o = outcomes[it->second.index];
    char buf[512];
    ssize_t n;
    while ((n = read(it->second.out_fd, buf, sizeof buf)) > 0) o.out.append(buf, size_t(n));
    close(it->second.out_fd);
    if (WIFEXITED(status)) o.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
    running.erase(it);
}

}  // namespace

// Results are stored by case index, so children may finish in any order. A case whose pipe or fork
// fails keeps exit_status -1 and says so in out.
std::vector<ChildOutcome> run_in_children(size_t count, const std::function<void(size_t)>& fn) {
    std::vector<ChildOutcome> outcomes(count);
    std::map<pid_t, Running> running;
    for (size_t i = 0; i < count; i++) {
        while (running.size() >= CHILDREN_AT_ONCE) {
            int status = 0;
            pid_t pid = waitpid(-1, &status, 0);
            if (pid < 0) break;
            collect(pid, status, running, outcomes);
        }
        int fds[2];
        if (pipe(fds) != 0) {
            outcomes[i].out = "<pipe failed>";
            continue;
        }
        // Text still buffered at the fork would be copied into the child, whose own flush would
        // send it into the pipe.
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            dup2(fds[1], 1);
            close(fds[1]);
            // Exit handlers run in reverse order of registration, so this one comes before those
            // inherited from the test process and cuts them off.
            on_exit(leave_with_status, nullptr);
            exit_on_fatal_stop([&] { fn(i); });
            std::fflush(stdout);
            _exit(0);
        }
        // The loop in collect ends at end of file, which comes only when no process, this one
        // included, holds the write end open.
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            outcomes[i].out = "<fork failed>";
            continue;
        }
        running[pid] = Running{i, fds[0]};
    }
    while (!running.empty()) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) break;
        collect(pid, status, running, outcomes);
    }
    return outcomes;
}

}  // namespace dova_test
