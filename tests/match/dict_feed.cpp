/*
 * Plays an in-memory input through a ring dictionary and works out by brute force what a match
 * finder may report on it. CodeTo moves bytes into the ring and points the lookahead straight into
 * the input; Rebase lowers the positions when the caller finds it due. At an offset, a finder's
 * table can be compared with an ExpectedTable built through Add, or checked entry by entry against
 * the input with check_table_real. The data makers give repeatable inputs for this, and the hash
 * helpers compute each value directly from the bytes.
 */
#include "match/dict_feed.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "support/memory.h"
#include "test_util.h"

namespace dova_test {

// `dict` only borrows: its history points into `ring` and its lookahead into `data`, so `data`
// must not be resized afterwards.
DictFeed::DictFeed(std::vector<uint8_t> input, uint32_t hist_bits, uint32_t cap)
    : data(std::move(input)), lookahead_cap(cap) {
    const size_t w = size_t(1) << hist_bits;
    ring = dova::alloc_array<uint8_t>(w);
    // Poison the ring: a finder reading a slot that was never written would
    // see bytes unlike the input's.
    std::memset(ring.get(), 0xA5, w);
    dict.hist_buf = ring.get();
    dict.hist_bits = hist_bits;
    dict.hist_mask = static_cast<uint32_t>(w - 1);
    dict.hist_pos = 0;
    // Copies nothing, but sets the lookahead to the start of the input.
    CodeTo(0);
}

// Moves forward only: an `off` below `coded` changes nothing in the ring, and `off` must not
// exceed data.size(). It never rebases, so the caller has to check RebaseDue between steps. With
// an 8-byte window, position 9 is written to slot 1.
void DictFeed::CodeTo(size_t off) {
    while (coded < off) {
        ring[dict.hist_pos & dict.hist_mask] = data[coded];
        dict.hist_pos++;
        coded++;
    }
    dict.lookahead = data.data() + coded;
    // The minimum is taken in size_t before narrowing, so a large remainder is capped rather than
    // truncated.
    dict.lookahead_len = static_cast<uint32_t>(std::min<size_t>(lookahead_cap, data.size() - coded));
}

// A shift by a whole window leaves position & hist_mask unchanged, so the bytes in the ring need
// not move. With a 32768-byte window, 65536 becomes 32768 and both map to slot 0. `rebased` must
// grow by the same amount for Pos to stay right.
void DictFeed::Rebase() {
    dict.Shift(window());
    rebased += window();
}

// Only `b` is checked against the end of the data, so `a` must not be greater than `b`. The ranges
// may overlap: in "aaaa", offsets 0 and 1 give 3.
uint32_t lcp(const std::vector<uint8_t>& d, size_t a, size_t b, uint32_t limit) {
    uint32_t n = 0;
    while (n < limit && b + n < d.size() && d[a + n] == d[b + n]) n++;
    return n;
}

dova::MatchTable empty_table() {
    dova::MatchTable t;
    t.max_len = 0;
    std::fill(std::begin(t.min_delta), std::end(t.min_delta), 0xFFFFFFFFu);
    return t;
}

std::vector<uint32_t> table_view(const dova::MatchTable& t) {
    std::vector<uint32_t> v;
    for (uint32_t l = 1; l <= t.max_len; l++) v.push_back(t.min_delta[l]);
    return v;
}

// A candidate too short for its distance is dropped whole, even for smaller lengths. `len` must
// not exceed the limit given to the constructor. If both are long enough, Add(100, 5) and Add(7,
// 3) leave 7 for lengths 1 to 3 and 100 for 4 and 5.
void ExpectedTable::Add(uint32_t delta, uint32_t len) {
    if (len < dova::get_match_min(delta)) return;
    for (uint32_t l = 1; l <= len; l++)
        if (min_delta[l] == 0 || delta < min_delta[l]) min_delta[l] = delta;
    max_len = std::max(max_len, len);
}

std::vector<uint32_t> ExpectedTable::View() const {
    return std::vector<uint32_t>(min_delta.begin() + 1, min_delta.begin() + 1 + max_len);
}

std::string check_table_real(const dova::MatchTable& t, const DictFeed& f, size_t off,
                             uint32_t limit) {
    std::ostringstream err;
    // Comes first because `max_len` bounds the indexes used below.
    if (t.max_len > dova::MATCH_MAX || t.max_len > limit) {
        err << "max_len " << t.max_len << " above limit " << limit;
        return err.str();
    }
    uint32_t prev = 0;
    for (uint32_t l = 1; l <= t.max_len; l++) {
        const uint32_t d = t.min_delta[l];
        // Must precede the comparison of bytes: a distance above `off` would make off - d wrap.
        if (d == 0 || d > off || d > f.dict.hist_mask) {
            err << "length " << l << ": distance " << d << " outside 1.." << off << " and the window";
            return err.str();
        }
        if (d < prev) {
            err << "length " << l << ": distance " << d << " below " << prev << " of a shorter length";
            return err.str();
        }
        prev = d;
        // An entry may stand at a length below the minimum for its distance, but the match behind
        // it must reach that minimum.
        const uint32_t need = std::max(l, dova::get_match_min(d));
        const uint32_t real = lcp(f.data, off - d, off, need);
        if (real < need) {
            err << "length " << l << ": distance " << d << " has " << real << " equal bytes, needs "
                << need;
            return err.str();
        }
    }
    return {};
}

const char* data_kind_name(DataKind k) {
    switch (k) {
        case DataKind::random: return "random";
        case DataKind::text: return "text";
        case DataKind::runs: return "runs";
        case DataKind::periodic: return "periodic";
        case DataKind::text_with_copies: return "text_with_copies";
    }
    return "?";
}

// The loops may run past `n`; the final resize cuts the surplus.
std::vector<uint8_t> make_data(DataKind kind, size_t n, uint64_t seed) {
    Rng rng(seed);
    std::vector<uint8_t> d;
    d.reserve(n);
    switch (kind) {
        case DataKind::random:
            return random_bytes(n, seed);
        case DataKind::text:
            return text_like(n, seed);
        case DataKind::runs:
            // Runs of one byte, from very short to longer than MATCH_MAX,
            // with a few stray bytes between them.
            while (d.size() < n) {
                const uint8_t b = static_cast<uint8_t>(rng.Below(4));
                const uint32_t len = 1 + rng.Below(rng.Below(4) == 0 ? 2000 : 20);
                for (uint32_t i = 0; i < len; i++) d.push_back(b);
                if (rng.Below(3) == 0) d.push_back(static_cast<uint8_t>(rng.Next()));
            }
            break;
        case DataKind::periodic: {
            // Stretches repeating a short pattern, with rare mutations.
            while (d.size() < n) {
                const uint32_t periods[] = {1, 2, 3, 7, 64, 255, 300};
                const uint32_t period = periods[rng.Below(7)];
                std::vector<uint8_t> pat(period);
                for (uint8_t& b : pat) b = static_cast<uint8_t>(rng.Below(8));
                const uint32_t len = 100 + rng.Below(3000);
                for (uint32_t i = 0; i < len; i++)
                    d.push_back(rng.Below(500) == 0 ? static_cast<uint8_t>(rng.Next()) : pat[i % period]);
            }
            break;
        }
        case DataKind::text_with_copies: {
            // Text with long verbatim copies from far back.
            d = text_like(n, seed);
            // Above 8192 bytes the ranges below cannot wrap: `len` is at most 1799, so `dst` has
            // room before the end. As `src` is below dst - len, source and target never overlap.
            for (int i = 0; i < 12 && n > 8192; i++) {
                const size_t len = 300 + rng.Below(1500);
                const size_t dst = 4096 + rng.Below(static_cast<uint32_t>(n - 4096 - len));
                const size_t src = rng.Below(static_cast<uint32_t>(dst - len));
                std::copy(d.begin() + long(src), d.begin() + long(src + len), d.begin() + long(dst));
            }
            break;
        }
    }
    d.resize(n);
    return d;
}

namespace {
constexpr uint32_t MULT = 0x3ADE81D5u;  // the context hash multiplier
}

// The byte at `off` is the lowest one. None of these helpers checks bounds, so all the bytes
// hashed must exist.
uint32_t hash2_at(const std::vector<uint8_t>& d, size_t off) {
    return (uint32_t(d[off]) | uint32_t(d[off + 1]) << 8) * MULT;
}
uint32_t hash3_at(const std::vector<uint8_t>& d, size_t off) {
    return (uint32_t(d[off]) | uint32_t(d[off + 1]) << 8 | uint32_t(d[off + 2]) << 16) * MULT;
}
uint32_t hash4_at(const std::vector<uint8_t>& d, size_t off) {
    return (uint32_t(d[off]) | uint32_t(d[off + 1]) << 8 | uint32_t(d[off + 2]) << 16 |
            uint32_t(d[off + 3]) << 24) *
           MULT;
}

uint32_t span_hash_at(const std::vector<uint8_t>& d, size_t off) {
    constexpr uint32_t M = 0x2F0FD693u;
    // Byte i of 256 (0 the oldest) weighs M^(256 - i).
    uint32_t h = 0;
    uint32_t w = M;
    // Goes from the newest byte to the oldest, so one multiplication per step gives the next
    // weight; unsigned wraparound supplies the modulo 2^32.
    for (int i = 255; i >= 0; i--) {
        h += uint32_t(d[off + size_t(i)]) * w;
        w *= M;
    }
    return h;
}

}  // namespace dova_test
