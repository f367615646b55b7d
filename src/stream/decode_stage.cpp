// The command stage and the copy stage of the decompressor.
//
// The command stage's loop is the decoding half of what was one loop: per
// command, the output check at a write point, the chunk's room, the symbol
// decoding and the checks on the distance and the length. The copy stage's
// loop is the other half: literal runs and matches into the ring, and the
// writes. Both keep the staged byte count by the
// same rule (write at the start of a command once 4096 bytes are staged), so
// they agree on every write point without telling each other.

#include "stream/decode_stage.h"

#include <atomic>
#include <cstring>

#include "match/match_table.h"
#include "support/bits.h"
#include "support/crc32.h"
#include "stream/container.h"

// The avx2 form is the sse2 form's loop compiled once more for the wider
// instruction set (shorter shifts, three-operand forms, tzcnt), with the
// 16-symbol tables in one 256-bit vector and a BMI2 rotation in the
// renormalisation (CdfIsaAvx2), on compilers that can build one function
// for another target.
#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define DOVA_DECODE_AVX2 1
#else
#define DOVA_DECODE_AVX2 0
#endif

namespace dova {

namespace {

// A frame's output so far against the most one block can hold.
inline void check_frame_output(uint32_t frame_len, uint32_t block_limit) {
    if (DOVA_UNLIKELY(frame_len > block_limit))
        check_failed_format("frame_len <= block_len: a frame decodes to more than %u bytes "
                            "(%u so far)",
                            block_limit, frame_len);
}

// Copies into the ring run in whole 16-byte pieces and may write past the
// command's end: what lies there is overwritten by the next command before
// it is written out, and is never a source, since sources lie before the
// position. Below the wrap index those bytes held positions more than
// R - DECODE_RING_MARGIN = window bytes old, which no match reaches.
constexpr uint32_t COPY_PIECE = 16;

// Copies len bytes from s to d in 16-byte pieces: 2 pieces up to 32
// bytes, 4 up to 64, and past that COPY_REACH bytes, whatever len. A loop
// whose trip count follows the length mispredicted its exit on nearly
// every match past 32 bytes (half of all mispredicts on a log file, whose
// lengths spread from 16 to 264); two tests on length classes mispredict
// less, and the pieces past the length cost less than the miss. Every
// piece is loaded before it is stored; a piece may read bytes stored by an
// earlier piece, so s must lie at least 16 bytes before d, or the ranges
// must not meet. So a copy reads and writes at most COPY_REACH bytes.
constexpr uint32_t COPY_FIRST = 2 * COPY_PIECE;
constexpr uint32_t COPY_SECOND = 4 * COPY_PIECE;
constexpr uint32_t COPY_REACH = (264 + COPY_PIECE - 1) / COPY_PIECE * COPY_PIECE;
static_assert(COPY_REACH == DECODE_RING_MARGIN);

// The ring's bounds, for positions at a command's start: the last write
// point left idx below R, and then fewer than DECODE_STAGING_FLUSH bytes
// were staged, so idx <= R - 1 + DECODE_STAGING_FLUSH - 1. A match writes at
// most COPY_REACH bytes from there and reads its pieces from below idx; a
// literal run writes at most up to the threshold (or 8 bytes past a short
// run, see Perform). All of that stays inside the slack:
static_assert(DECODE_STAGING_FLUSH - 1 + COPY_REACH <= DECODE_RING_SLACK);
static_assert(DECODE_STAGING_FLUSH + 8 <= DECODE_RING_SLACK);
// At a write point idx <= R - 1 + DECODE_STAGING_FLUSH - 1 + 264 (the staged
// bytes after the last command), so the wrap leaves idx below R whenever R
// exceeds the most staged bytes, and the bytes it moves from [R, idx) to
// the front do not overlap their new place.
static_assert(decode_ring_wrap(4096) > DECODE_STAGING_FLUSH - 1 + 264);
static_assert(decode_ring_wrap(1) > DECODE_STAGING_FLUSH - 1 + 264);
// A match's source may lie up to window - 1 bytes back, and the pieces
// written past a command's end clobber at most COPY_REACH bytes of older
// ring bytes: those must be older than the window, R - COPY_REACH >= window.
static_assert(decode_ring_wrap(4096) - COPY_REACH >= 4096);

inline void copy_piece(uint8_t* d, const uint8_t* s) {
    uint8_t piece[COPY_PIECE];
    std::memcpy(piece, s, COPY_PIECE);
    std::memcpy(d, piece, COPY_PIECE);
}

inline void copy_pieces(uint8_t* d, const uint8_t* s, uint32_t len) {
    copy_piece(d, s);
    copy_piece(d + COPY_PIECE, s + COPY_PIECE);
    if (len <= COPY_FIRST) return;
    copy_piece(d + 2 * COPY_PIECE, s + 2 * COPY_PIECE);
    copy_piece(d + 3 * COPY_PIECE, s + 3 * COPY_PIECE);
    if (len <= COPY_SECOND) return;
    for (uint32_t k = COPY_SECOND; k < COPY_REACH; k += COPY_PIECE) copy_piece(d + k, s + k);
}

// The match of len bytes at distance delta into the ring at idx. Each byte
// is read after the previous one was written, so a distance below the
// length repeats the last delta bytes as a pattern.
DOVA_ALWAYS_INLINE void copy_match(uint8_t* ring, uint32_t wrap, uint32_t idx, uint32_t delta,
                                   uint32_t len) {
    uint8_t* const out = ring + idx;
    // Shaped for speed: whether the source wraps follows the distances, a
    // branch on it mispredicts, so the wrapped index is a select and the
    // rare crossing of R one comparison below.
    const uint32_t src = decode_ring_source(idx, delta, wrap);
    // A wrapped source starts at idx - delta + R > idx + COPY_REACH (delta
    // is below the window, and R - COPY_REACH is at least the window), past
    // all the copy writes. When it runs on past R, its end is the current
    // pass's first bytes, at the ring's front: rare, and taken here byte by
    // byte (a byte of ring[0, idx) may be one this copy just wrote). It
    // wraps and runs past R when idx - delta < 0 < idx - delta + len, that
    // is 0 < delta - idx < len: one unsigned comparison, since delta - idx
    // - 1 is then below len - 1 and otherwise at least len - 1 (len >= 2).
    if (DOVA_UNLIKELY(delta - idx - 1 < len - 1)) {
        for (uint32_t i = 0; i < len; i++) {
            const uint32_t j = src + i;
            out[i] = ring[j >= wrap ? j - wrap : j];
        }
        return;
    }
    // Otherwise the source is one piece: before out (unwrapped: index 0 to
    // idx holds consecutive positions), or wholly below R and past what the
    // copy writes. The pieces may read past the source's end (at most
    // COPY_REACH bytes past its start, inside the slack), and what they read
    // there lands past the command.
    const uint8_t* const from = ring + src;
    if (DOVA_LIKELY(delta >= COPY_PIECE)) {
        // Unwrapped, each piece reads 16 bytes ending at or before the
        // piece's own start, all of them written already: the pattern
        // stays exact.
        copy_pieces(out, from, len);
    } else if (delta == 1) {
        std::memset(out, from[0], len);
    } else {
        // copied stays a multiple of delta, so from[0..n) is what the next
        // n bytes must repeat, and from[0..n) ends at or before out + copied.
        // (A wrapped source that does not cross R is no longer than delta:
        // one memcpy of len bytes.)
        uint32_t copied = 0;
        while (copied < len) {
            uint32_t n = Min(delta + copied, len - copied);
            std::memcpy(out + copied, from, n);
            copied += n;
        }
    }
}

// A short literal run moves as one 8-byte word, from a staged count of at
// most 4096.
static_assert(DECODE_LITERALS_SLACK >= 8);

// How many ops ahead of the one copied the copy stage prefetches sources
// (32 measured about 1.5 % faster than 16 on text and binaries, 8 slower).
constexpr uint32_t COPY_AHEAD = 32;

// Stores n literal bytes at out. `lits` has 8 readable bytes past the run,
// and the ring has room for 8 bytes past it.
inline void put_literals(const uint8_t* lits, uint32_t n, uint8_t* out) {
    if (DOVA_LIKELY(n <= 8)) {
        std::memcpy(out, lits, 8);
    } else if (n <= 16) {
        uint8_t a[8], b[8];
        std::memcpy(a, lits, 8);
        std::memcpy(b, lits + n - 8, 8);
        std::memcpy(out, a, 8);
        std::memcpy(out + n - 8, b, 8);
    } else {
        std::memcpy(out, lits, n);
    }
}

#if DOVA_DECODE_AVX2
// The processor runs the avx2 form's instructions; asked once.
bool cpu_has_avx2_form() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
               __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") &&
               __builtin_cpu_supports("fma");
    }();
    return has;
}
#endif

// 0 when no form is forced, else 1 + the forced DecodeIsa.
std::atomic<uint8_t> forced_isa{0};

}  // namespace

bool decode_isa_available(DecodeIsa isa) {
    switch (isa) {
        case DecodeIsa::portable:
            return true;
#if defined(__SSE2__)
        case DecodeIsa::sse2:
            return true;
#endif
#if DOVA_DECODE_AVX2
        case DecodeIsa::avx2:
            return cpu_has_avx2_form();
#endif
        default:
            return false;
    }
}

DecodeIsa decode_isa_chosen() {
    uint8_t forced = forced_isa.load(std::memory_order_relaxed);
    if (forced != 0) return static_cast<DecodeIsa>(forced - 1);
#if DOVA_DECODE_AVX2
    if (cpu_has_avx2_form()) return DecodeIsa::avx2;
#endif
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

// Inlined into each form's entry, so that each is compiled for its target.
template <class Isa>
DOVA_ALWAYS_INLINE void CommandStage::FillWith(DecodeFrame& frame_in, DecodeChunk& chunk) {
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
    // The literal count pos last caught up with (see the run below): equal
    // to num_lits outside a run of literals.
    uint32_t lazy_from = 0;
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
            // Shaped for speed: the branches on the command's kind test it
            // before it is read (model_next_cmd_below), so that they
            // resolve early; `cmd` itself only tells 2 from 3.
            bool literal = model_next_cmd_below(frame, model, 1);
            bool new_match = model_next_cmd_below(frame, model, 2);
            int32_t cmd = model_decode_cmd<Isa>(frame, model);
            // Shaped for speed: literal runs turn in a loop of their own, the
            // same steps in the same order, so that what only matches use
            // (the raw-bit reader, the ops) is what waits in memory, not the
            // lane states.
            if (literal) {
                // Shaped for speed: inside a run a literal moves num_lits
                // only; pos and room are brought up to date from lazy_from
                // when the run ends, at lit_stop, at the frame's last symbol
                // and on a failure (the catch below). That runs the same
                // checks at the same literals: after a command_due() that
                // left pos and room, the k-th literal stored next meets
                // pos + k - stage_base staged bytes and room - (k - 1) room.
                // While k <= min(room, DECODE_STAGING_FLUSH - 1 -
                // (pos - stage_base)) no write point is due and room is not
                // 0, so command_due() would only count room down, which the
                // update does for it; the literal after those (lit_stop) is
                // the first that may meet more, and it runs command_due().
                // pos - stage_base is below DECODE_STAGING_FLUSH after every
                // command_due(), so the bound does not wrap.
                lazy_from = num_lits;
                uint32_t lit_stop =
                    num_lits + 1 + Min(room, DECODE_STAGING_FLUSH - 1 - (pos - stage_base));
                for (;;) {
                    lits[num_lits++] = static_cast<uint8_t>(model_decode_literal<Isa>(frame, model));
                    if (DOVA_UNLIKELY(num_lits == lit_stop) || frame.num_syms == 0) {
                        pos += num_lits - lazy_from;
                        room -= num_lits - lazy_from - 1;
                        lazy_from = num_lits;
                        if (!command_due()) goto chunk_done;
                        lit_stop = num_lits + 1 +
                                   Min(room, DECODE_STAGING_FLUSH - 1 - (pos - stage_base));
                    }
                    literal = model_next_cmd_below(frame, model, 1);
                    new_match = model_next_cmd_below(frame, model, 2);
                    cmd = model_decode_cmd<Isa>(frame, model);
                    if (!literal) break;
                }
                pos += num_lits - lazy_from;
                room -= num_lits - lazy_from;
                lazy_from = num_lits;
            }
            uint32_t delta;
            uint32_t len;
            if (new_match) {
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
        pos += num_lits - lazy_from;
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

#if DOVA_DECODE_AVX2
namespace {
__attribute__((target("avx2,bmi,bmi2,popcnt,fma"))) void fill_avx2(CommandStage& stage,
                                                                     DecodeFrame& frame,
                                                                     DecodeChunk& chunk) {
    stage.FillWith<CdfIsaAvx2>(frame, chunk);
}
}  // namespace
#endif

void CommandStage::Fill(DecodeFrame& frame, DecodeChunk& chunk) {
    switch (isa) {
#if defined(__SSE2__)
        case DecodeIsa::sse2:
            FillWith<CdfIsaSse2>(frame, chunk);
            return;
#endif
#if DOVA_DECODE_AVX2
        case DecodeIsa::avx2:
            fill_avx2(*this, frame, chunk);
            return;
#endif
        default:
            FillWith<CdfIsaPortable>(frame, chunk);
            return;
    }
}

void CopyStage::Init(uint8_t* ring_buf, uint32_t window_size, StreamSink* out) {
    *this = CopyStage{};
    ring = ring_buf;
    window = window_size;
    hist_mask = window_size - 1;
    wrap = decode_ring_wrap(window_size);
    sink = out;
}

bool CopyStage::Flush() {
    // The staged bytes are the one piece before idx (see CopyStage).
    const uint8_t* const out = ring + idx - staged;
    bytes_out += staged;
    if (sink != nullptr && !sink->Write(out, staged)) return false;
    crc = crc32_calc(out, staged, crc);
    staged = 0;
    if (idx >= wrap) {
        // Index j >= R holds what belongs at j - R; below idx - R those
        // slots held bytes more than R old, and the rest keeps the bytes
        // up to R older than the position, as the mapping wants.
        std::memcpy(ring, ring + wrap, idx - wrap);
        idx -= wrap;
    }
    return true;
}

DOVA_ALWAYS_INLINE bool CopyStage::Perform(const DecodeOp op, Cursor& at) {
    // A write due at a command's start: through the stage's fields, out of
    // line, then back into the cursor.
    auto write_point = [&]() {
        Keep(at);
        if (!Flush()) return false;
        at.idx = idx;
        at.staged = 0;
        return true;
    };
    uint32_t n = op.lits;
    // Shaped for speed: whether an op has literals at all is close to a
    // coin toss, so a short run that needs no write before any of its
    // literals (staged + n <= 4096: every literal starts below the
    // threshold) moves as one 8-byte word, an empty run included. The word
    // may take bytes past the run (`lits` has 8 readable past it) and store
    // them past the staged bytes, where the next command overwrites them
    // before they are written out.
    if (DOVA_LIKELY(n <= 8 && at.staged + n <= DECODE_STAGING_FLUSH)) {
        uint8_t word[8];
        std::memcpy(word, at.lit, 8);
        std::memcpy(at.ring + at.idx, word, 8);
        at.lit += n;
        at.idx += n;
        at.pos += n;
        at.staged += n;
        n = 0;
    }
    while (n != 0) {
        // Each literal is a command: a write is due at its start once the
        // threshold is reached, so a run is cut there.
        if (at.staged >= DECODE_STAGING_FLUSH && !write_point()) return false;
        uint32_t take = Min(n, DECODE_STAGING_FLUSH - at.staged);
        put_literals(at.lit, take, at.ring + at.idx);
        at.lit += take;
        at.idx += take;
        at.pos += take;
        at.staged += take;
        n -= take;
    }
    if (op.len == 0) return true;
    if (at.staged >= DECODE_STAGING_FLUSH && !write_point()) return false;
    DCHECK(op.delta != 0 && op.delta <= hist_mask && op.delta <= at.pos);
    copy_match(at.ring, at.wrap, at.idx, op.delta, op.len);
    at.idx += op.len;
    at.pos += op.len;
    at.staged += op.len;
    return true;
}

bool CopyStage::Apply(const DecodeChunk& chunk) {
    if (chunk.frame_first) {
        while (hist_pos >= 2 * window) hist_pos -= window;
    }
    Cursor at = Take();
    at.lit = chunk.lits;
    // Locals: a byte stored into the ring may alias the chunk's fields.
    const DecodeOp* const ops = chunk.ops;
    const uint32_t num_ops = chunk.num_ops;
    // Shaped for speed: a match's source lies anywhere in the window, most
    // often far outside the caches, and the copy of one match waits on its
    // source while the next ones could already be on their way. So the loop
    // asks for the source lines (the first and the last) of the match
    // COPY_AHEAD ops ahead, following the ring index there with a second
    // count, which wraps as soon as it reaches R rather than at the next
    // write point (so a source in the slack is asked for at its place after
    // the wrap: a recent one, in the caches anyway). A prefetch never
    // faults and changes no byte.
    uint32_t ahead_idx = at.idx;  // the ring index at the start of the op asked for next
    auto ask = [&](const DecodeOp a) {
        ahead_idx += a.lits;
        while (DOVA_UNLIKELY(ahead_idx >= at.wrap)) ahead_idx -= at.wrap;
        if (a.len != 0) Prefetch(at, ahead_idx, a.delta, a.len);
        ahead_idx += a.len;
    };
    const uint32_t lead = Min(num_ops, COPY_AHEAD);
    for (uint32_t k = 0; k < lead; k++) ask(ops[k]);
    uint32_t i = 0;
    // While there is one, each op asks for the sources of the op
    // COPY_AHEAD after it; the last COPY_AHEAD ops were asked for already.
    for (; i + COPY_AHEAD < num_ops; i++) {
        ask(ops[i + COPY_AHEAD]);
        if (!Perform(ops[i], at)) return false;
    }
    for (; i < num_ops; i++)
        if (!Perform(ops[i], at)) return false;
    Keep(at);
    if (chunk.failed && chunk.flush_due && staged >= DECODE_STAGING_FLUSH) return Flush();
    return true;
}

}  // namespace dova
