#pragma once
// Helpers shared by the frame tests: a model of adapting CDFs that both
// sides drive identically, scripted frames (what an encoder wrote, in
// order), exact-size buffers that let AddressSanitizer see a one-byte
// overread, and a runner that decodes many untrusted inputs in forked
// children so that a rejection, which ends the process, stays cheap.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "entropy/cdf.h"
#include "entropy/code_frame.h"
#include "entropy/decode_frame.h"
#include "test_util.h"

namespace dova_test {

// A few tables of every kind, adapted after each symbol as the symbol
// model does, so that the tests cover skewed tables as well as fresh ones.
struct CdfSet {
    dova::CDF1 c1[2];
    dova::CDF2 c2[2];
    dova::CDF3 c3[2];
    dova::CDF4 c4[4];
    void Init();
};

enum class ItemKind : uint8_t { cdf1, cdf2, cdf3, cdf4, bits };

// One coded item: a symbol of CdfSet table `table` of the given kind, or
// a raw field `value` of `nb` bits.
struct Item {
    ItemKind kind;
    uint8_t table;
    uint32_t value;
    uint32_t nb;
    friend bool operator==(const Item&, const Item&) = default;
};

// Index of the first item that differs, or -1 when the lists are equal.
long first_difference(const std::vector<Item>& a, const std::vector<Item>& b);

// Calls fn(cdf) with the table an item refers to.
template <class Fn>
void with_cdf(CdfSet& set, const Item& item, Fn&& fn) {
    switch (item.kind) {
        case ItemKind::cdf1: fn(set.c1[item.table]); break;
        case ItemKind::cdf2: fn(set.c2[item.table]); break;
        case ItemKind::cdf3: fn(set.c3[item.table]); break;
        case ItemKind::cdf4: fn(set.c4[item.table]); break;
        case ItemKind::bits: break;
    }
}

// Generates items: symbols drawn with a per-table favourite (so tables
// become skewed down to frequency 1) and raw fields of widths 1..24
// including the extreme values.
struct ItemSource {
    Rng rng;
    uint8_t favourite[5][4];
    uint32_t bits_percent;  // share of raw fields among the items
    explicit ItemSource(uint64_t seed, uint32_t bits_percent = 30);
    Item Next();
};

// Writes the items in order through `frame`, adapting `set` after every
// symbol.
void write_items(dova::CodeFrame& frame, CdfSet& set, const std::vector<Item>& items);

// The order in which a reader requests the two streams.
enum class ReadOrder { as_written, bits_first, symbols_first, shuffled };

// Reads the items back through an initialised `frame`, in `order` (the
// symbol stream and the bit stream each stay in their own order),
// adapting `set`. Returns the decoded items in written order.
std::vector<Item> read_items(dova::DecodeFrame& frame, CdfSet& set, const std::vector<Item>& items,
                             ReadOrder order, uint64_t shuffle_seed = 0);

// Encodes `items` into a buffer of `buf_len` bytes with a symbol array of
// `max_rans_syms` entries and returns the frame's bytes.
std::vector<uint8_t> encode_frame(const std::vector<Item>& items, size_t buf_len = 1 << 16,
                                  uint32_t max_rans_syms = 1 << 16);

// A copy of some bytes at the very end of a heap block of exactly that
// size: a read one byte past the end is outside the allocation.
struct TailBuffer {
    std::unique_ptr<uint8_t[]> mem;
    size_t len;
    explicit TailBuffer(const std::vector<uint8_t>& bytes);
    const uint8_t* begin() const { return mem.get(); }
    const uint8_t* end() const { return mem.get() + len; }
};

// Outcome of one case run in a child process.
struct ChildOutcome {
    int exit_status = -1;  // 0..255 when the child exited
    int signal = 0;        // non-zero when it was killed
    std::string out;       // what it wrote to standard output
};

// Runs fn(i) for i in [0, count), each in its own forked child (a few at a
// time), and returns how each ended. A child that returns from fn exits
// with status 0; one that fails a check ends with that check's status and
// message. Children skip the exit-time work of the test process.
std::vector<ChildOutcome> run_in_children(size_t count, const std::function<void(size_t)>& fn);

}  // namespace dova_test
