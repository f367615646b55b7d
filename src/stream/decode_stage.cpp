// The command stage and the copy stage of the decompressor.
//
// The command stage's loop is the decoding half of what was one loop: per
// command, the output check at a write point, the chunk's room, the symbol
// decoding and the checks on the distance and the length. The copy stage's
// loop is the other half: literal runs and matches into the ring and the
// staging buffer, and the writes. Both keep the staged byte count by the
// same rule (write at the start of a command once 4096 bytes are staged), so
// they agree on every write point without telling each other.

#include "stream/decode_stage.h"

#include <atomic>
#include <cstring>

#include "match/match_table.h"
#include "support/bits.h"
#include "support/crc32.h"
#include "stream/container.h"

namespace dova {

namespace {

// A frame's output so far against the most one block can hold.
inline void check_frame_output(uint32_t frame_len, uint32_t block_limit) {
    if (DOVA_UNLIKELY(frame_len > block_limit))
        check_failed_format("frame_len <= block_len: a frame decodes to more than %u bytes "
                            "(%u so far)",
                            block_limit, frame_len);
}

// Two possibly overlapping pieces of WIDTH bytes cover n bytes (WIDTH to
// twice the width): both are loaded before either is stored.
template <size_t WIDTH>
inline void copy_two_pieces(const uint8_t* s, uint8_t* d, uint8_t* out, uint32_t n) {
    uint8_t a[WIDTH], b[WIDTH];
    std::memcpy(a, s, WIDTH);
    std::memcpy(b, s + n - WIDTH, WIDTH);
    std::memcpy(d, a, WIDTH);
    std::memcpy(d + n - WIDTH, b, WIDTH);
    std::memcpy(out, a, WIDTH);
    std::memcpy(out + n - WIDTH, b, WIDTH);
}

// Copies n bytes (2..32) from s to both d and out, loading every byte
// before storing any: first and last pieces of width 16, 8, 4 or 2.
inline void copy_short(const uint8_t* s, uint8_t* d, uint8_t* out, uint32_t n) {
    if (n >= 16)
        copy_two_pieces<16>(s, d, out, n);
    else if (n >= 8)
        copy_two_pieces<8>(s, d, out, n);
    else if (n >= 4)
        copy_two_pieces<4>(s, d, out, n);
    else
        copy_two_pieces<2>(s, d, out, n);
}

// Copies len bytes from delta back into the ring at hist_pos and to out.
// Each byte is read after the previous one was written, so a distance below
// the length repeats the last delta bytes as a pattern. Where neither the
// source nor the destination wraps around the ring, the copy runs in whole
// pieces: at once when the distance covers the length, else in pieces no
// wider than the span already copied, which keeps the pattern exact.
inline void copy_match(uint8_t* ring, uint32_t hist_mask, uint32_t hist_pos, uint32_t delta,
                       uint32_t len, uint8_t* out) {
    const uint32_t src = (hist_pos - delta) & hist_mask;
    const uint32_t dst = hist_pos & hist_mask;
    if (DOVA_LIKELY(src <= hist_mask - len + 1 && dst <= hist_mask - len + 1)) {
        const uint8_t* s = ring + src;
        uint8_t* d = ring + dst;
        if (delta >= len && len <= 32) {
            // Shaped for speed: most matches are short, and a library call
            // per copy cost more than the copy. Two pieces of the largest
            // width not above len cover it exactly (they overlap in the
            // middle); both are loaded before anything is stored, which is
            // what memmove gives, and nothing past len is written.
            copy_short(s, d, out, len);
            return;
        }
        if (delta >= len) {
            // The source may lie just above the destination in the ring (a
            // distance close to the window size); reading ahead of the writes
            // then sees the old bytes, which is what memmove gives.
            std::memmove(d, s, len);
        } else if (delta == 1) {
            std::memset(d, s[0], len);
        } else {
            // copied stays a multiple of delta, so s[0..n) is what the next
            // n bytes must repeat, and s[0..n) ends at or before d + copied.
            uint32_t copied = 0;
            while (copied < len) {
                uint32_t n = Min(delta + copied, len - copied);
                std::memcpy(d + copied, s, n);
                copied += n;
            }
        }
        std::memcpy(out, d, len);
        return;
    }
    for (uint32_t i = 0; i < len; i++) {
        uint8_t c = ring[(hist_pos - delta) & hist_mask];
        ring[hist_pos & hist_mask] = c;
        hist_pos++;
        out[i] = c;
    }
}

// Stores n literal bytes at hist_pos in the ring and at out. `lits` has 8
// readable bytes past the run, and out has room for 8 bytes.
inline void put_literals(uint8_t* ring, uint32_t hist_mask, uint32_t hist_pos,
                         const uint8_t* lits, uint32_t n, uint8_t* out) {
    const uint32_t dst = hist_pos & hist_mask;
    if (DOVA_LIKELY(n <= 8 && dst <= hist_mask - n + 1)) {
        // Shaped for speed: most literal runs are a few bytes long. The
        // staging buffer takes 8 bytes at once (what lies past the run is
        // overwritten by the next command). The ring takes exactly n: the
        // slots past the run still hold the oldest bytes a match may read.
        std::memcpy(out, lits, 8);
        for (uint32_t k = 0; k < n; k++) ring[dst + k] = lits[k];
        return;
    }
    const uint32_t first = Min(n, hist_mask + 1 - dst);
    std::memcpy(ring + dst, lits, first);
    std::memcpy(ring, lits + first, n - first);
    std::memcpy(out, lits, n);
}

// 0 when no form is forced, else 1 + the forced DecodeIsa.
std::atomic<uint8_t> forced_isa{0};

}  // namespace

bool decode_isa_available(DecodeIsa isa) {
#if defined(__SSE2__)
    return isa == DecodeIsa::portable || isa == DecodeIsa::sse2;
#else
    return isa == DecodeIsa::portable;
#endif
}

DecodeIsa decode_isa_chosen() {
    uint8_t forced = forced_isa.load(std::memory_order_relaxed);
    if (forced != 0) return static_cast<DecodeIsa>(forced - 1);
#if defined(__SSE2__)
    return DecodeIsa::sse2;
#else
    return DecodeIsa::portable;
#endif
}

void decode_isa_force(DecodeIsa isa) {
    CHECK(decode_isa_available(isa));
    forced_isa.store(static_cast<uint8_t>(uint8_t(isa) + 1), std::memory_order_relaxed);
}

void decode_isa_force_clear() { forced_isa.store(0, std::memory_order_relaxed); }

void CommandStage::Init(uint32_t hist_bits, uint32_t frame_bits) {
    model_init(model);
    isa = decode_isa_chosen();
    window = 1u << hist_bits;
    hist_mask = window - 1;
    block_limit = container_block_limit(frame_bits);
    hist_pos = 0;
    frame_start_pos = 0;
    staged = 0;
    frame_first = false;
}

void CommandStage::BeginFrame() {
    // A valid stream needs at most one rebase here; the block limit keeps a
    // damaged one to the same.
    while (hist_pos >= 2 * window) hist_pos -= window;
    frame_start_pos = hist_pos;
    frame_first = true;
}

void CommandStage::Fill(DecodeFrame& frame, DecodeChunk& chunk) {
    switch (isa) {
#if defined(__SSE2__)
        case DecodeIsa::sse2:
            FillWith<CdfIsaSse2>(frame, chunk);
            return;
#endif
        default:
            FillWith<CdfIsaPortable>(frame, chunk);
            return;
    }
}

template <class Isa>
void CommandStage::FillWith(DecodeFrame& frame_in, DecodeChunk& chunk) {
    // Shaped for speed: a local copy whose address is never taken keeps the
    // counters and cursors of the frame in registers. Through the
    // reference, every literal stored (a byte store may alias anything)
    // sent them back to memory, and each symbol waited on a store and a
    // reload of the item count and the rANS cursor.
    DecodeFrame frame = frame_in;
    DecodeOp* const ops = chunk.ops;
    uint8_t* const lits = chunk.lits;
    const uint32_t mask = hist_mask;
    const uint32_t limit = block_limit;
    const uint32_t start = frame_start_pos;
    uint32_t num_ops = 0;
    uint32_t num_lits = 0;
    uint32_t run_start = 0;  // first literal of the run the next op takes
    uint32_t pos = hist_pos;
    // The staged count is pos - stage_base (modulo 2^32, exact since the
    // count stays far below that), so a literal moves one counter, not two.
    uint32_t stage_base = pos - staged;
    uint32_t room = 0;
    chunk.frame_first = frame_first;
    chunk.frame_last = false;
    chunk.failed = false;
    frame_first = false;
    // The checks due at the start of every command, in their order: the
    // frame's end, the output check at a write point, the chunk's room.
    // False when the chunk ends here.
    auto command_due = [&]() {
        if (frame.num_syms == 0) {
            check_frame_output(pos - start, limit);
            chunk.frame_last = true;
            return false;
        }
        if (pos - stage_base >= DECODE_STAGING_FLUSH) {
            check_frame_output(pos - start, limit);
            stage_base = pos;
        }
        // One more op (the run may close it) and one more literal fit
        // while room lasts: a command takes one op or one literal, so
        // the smaller of the two spaces left counts down by one each.
        if (DOVA_UNLIKELY(room == 0)) {
            room = Min(DECODE_CHUNK_OPS - 1 - num_ops, DECODE_CHUNK_LITERALS - num_lits);
            if (room == 0) return false;
        }
        room--;
        return true;
    };
    try {
        for (;;) {
            if (!command_due()) break;
            int32_t cmd = model_decode_cmd<Isa>(frame, model);
            // Shaped for speed: literal runs turn in a loop of their own, the
            // same steps in the same order, so that what only matches use
            // (the raw-bit reader, the ops) is what waits in memory, not the
            // lane states.
            while (cmd == 0) {
                lits[num_lits++] = static_cast<uint8_t>(model_decode_literal<Isa>(frame, model));
                pos++;
                if (!command_due()) goto chunk_done;
                cmd = model_decode_cmd<Isa>(frame, model);
            }
            uint32_t delta;
            uint32_t len;
            if (cmd == 1) {
                uint32_t lv = model_decode_lv<Isa>(frame, model);
                delta = model_decode_dv<Isa>(frame, model, lv) + 1;
                len = lv + get_match_min(delta);
                model.rep.Add(delta);
            } else if (cmd == 2) {
                uint32_t slot = frame.ReadBits(2);
                uint32_t lv = model_decode_lv<Isa>(frame, model);
                delta = model.rep.deltas[slot];
                len = lv + get_match_min(delta);
            } else {
                CHECK_MSG(false, "cmd != 3");
            }
            // Distance 0 and distances past the window or the decoded bytes
            // would copy ring bytes that were never written.
            CHECK_MSG(delta != 0 && delta <= mask && delta <= pos, "dict.hist_pos >= dv");
            CHECK_MSG(len <= MATCH_MAX, "len <= 264");
            check_frame_output(pos + len - start, limit);
            ops[num_ops++] = DecodeOp{delta, static_cast<uint16_t>(len),
                                      static_cast<uint16_t>(num_lits - run_start)};
            run_start = num_lits;
            pos += len;
        }
    chunk_done:
        // Only on the way out of a chunk that passed: after a failed check
        // nothing reads the frame again, and keeping it out of the failure
        // path lets the copy live in registers (a copy the failure path
        // reads must be kept in memory before every check that can fail).
        frame_in = frame;
    } catch (const FatalStop& stop) {
        chunk.failed = true;
        chunk.stop = stop;
        // Past the output check, the count was set back to 0; a command
        // only adds to it once every check on it passed.
        chunk.flush_due = pos - stage_base < DECODE_STAGING_FLUSH;
    }
    if (num_lits != run_start)
        ops[num_ops++] = DecodeOp{0, 0, static_cast<uint16_t>(num_lits - run_start)};
    chunk.num_ops = num_ops;
    hist_pos = pos;
    staged = pos - stage_base;
}

bool CopyStage::Flush() {
    bytes_out += staged;
    if (sink != nullptr && !sink->Write(staging, staged)) return false;
    crc = crc32_calc(staging, staged, crc);
    staged = 0;
    return true;
}

bool CopyStage::Apply(const DecodeChunk& chunk) {
    if (chunk.frame_first) {
        while (hist_pos >= 2 * window) hist_pos -= window;
    }
    uint8_t* const ring_buf = ring;
    const uint32_t mask = hist_mask;
    const uint8_t* lit = chunk.lits;
    uint32_t pos = hist_pos;
    for (uint32_t i = 0; i < chunk.num_ops; i++) {
        const DecodeOp op = chunk.ops[i];
        uint32_t n = op.lits;
        while (n != 0) {
            // Each literal is a command: a write is due at its start once
            // the threshold is reached, so a run is cut there.
            if (staged >= DECODE_STAGING_FLUSH && !Flush()) {
                hist_pos = pos;
                return false;
            }
            uint32_t take = Min(n, DECODE_STAGING_FLUSH - staged);
            put_literals(ring_buf, mask, pos, lit, take, staging + staged);
            lit += take;
            pos += take;
            staged += take;
            n -= take;
        }
        if (op.len == 0) continue;
        if (staged >= DECODE_STAGING_FLUSH && !Flush()) {
            hist_pos = pos;
            return false;
        }
        DCHECK(op.delta != 0 && op.delta <= mask && op.delta <= pos);
        copy_match(ring_buf, mask, pos, op.delta, op.len, staging + staged);
        pos += op.len;
        staged += op.len;
    }
    hist_pos = pos;
    if (chunk.failed && chunk.flush_due && staged >= DECODE_STAGING_FLUSH) return Flush();
    return true;
}

}  // namespace dova
