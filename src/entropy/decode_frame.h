#pragma once
// One frame being read: the reverse of CodeFrame, item by item.
//
// The bytes come from an untrusted file, so nothing here reads outside
// [begin, end), whatever they hold:
//   - Init() checks the head, the rANS area's offset and size and the bytes
//     held before it reads any lane state;
//   - a renormalisation read must stay inside the frame's rANS area, one
//     comparison on the (rare) renormalising path;
//   - every item read needs an item left in the frame's count;
//   - when the count reaches 0, every lane must be back at RANS_MID and the
//     rANS cursor exactly at the area's end. Every valid frame ends so; it is
//     the cheap integrity check of a stream that carries no checksum.
// Raw bits are read by a 32-bit buffer, refilled from the frame's raw-bit
// area by one 4-byte load while 4 bytes of it remain, then a byte at a time
// up to its end (a refill needs at most 3 bytes, which the writer's 4 bytes
// of padding always cover). Failures end through the program's failure path (support/check.h).

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "entropy/cdf.h"
#include "entropy/rans.h"
#include "support/check.h"

namespace dova {

constexpr int32_t FRAME_END_MARKER = -1;

struct DecodeFrame {
    const uint8_t* begin;
    const uint8_t* end;       // one past the bytes held; after Init, one past the raw-bit area
    const uint8_t* ptr_bits;  // next unread byte of the raw-bit area
    // The rANS area's words after the lane states, counted from the end:
    // the next unread word is the 2 bytes at rans_words_end + 2 * rans_word,
    // and one is left while rans_word < 0. Counted in words so that a
    // renormalisation moves the cursor by the borrow of its own comparison,
    // and from the end so that the bound is the sign, with no limit to hold.
    const uint8_t* rans_words_end;  // one past the last whole word
    int64_t rans_word;              // -(whole words left)
    const uint8_t* rans_end;  // one past the frame's rANS area
    uint32_t word;            // bit buffer, next bit at bit 31
    uint32_t word_bits;
    uint32_t num_syms;        // items not read yet
    uint32_t num_items;       // the frame's item count
    uint32_t bits_read;       // raw-bit items read
    // The four lanes' states, rotated by one after every symbol:
    // rans_state[0] always belongs to the next symbol. LaneState() maps
    // them back to lanes. The rotation is the count of symbols read, which
    // is not kept: it follows from the items read and the raw-bit items
    // among them, and raw-bit items are the rarer ones.
    uint32_t rans_state[4];

    // Returns FRAME_END_MARKER (-1) when the item count at begin is zero,
    // else the frame's total size in bytes, which is at most end - begin.
    int32_t Init(const uint8_t* begin_, const uint8_t* end_);

    // Points a frame made current by Init at a copy of its bytes: the size
    // bytes Init returned, copied to `to` before anything else was read.
    // Every read bound moves with it; nothing is re-checked or re-read.
    void Relocate(const uint8_t* to) {
        end = to + (end - begin);
        ptr_bits = to + (ptr_bits - begin);
        rans_words_end = to + (rans_words_end - begin);
        rans_end = to + (rans_end - begin);
        begin = to;
    }

    // The next unread byte of the rANS area.
    const uint8_t* RansPtr() const { return rans_words_end + 2 * rans_word; }

    // Symbols read so far.
    uint32_t SymbolsRead() const { return num_items - num_syms - bits_read; }

    // The state of lane `lane` (0..3; symbol k is read by lane k mod 4),
    // whichever way the states are held. Tests look at lanes through here.
    uint32_t LaneState(uint32_t lane) const { return rans_state[(lane - SymbolsRead()) & 3u]; }

    // The value the next symbol read is looked up by: the symbol s it
    // returns has c[s] <= NextValue() < c[s + 1] in the table as it stands.
    uint32_t NextValue() const { return rans_state[0] & uint32_t(CDF_SCALE_TOTAL_MASK); }

    // Reads a symbol of cdf, which is left as it was.
    template <class Cdf>
    DOVA_ALWAYS_INLINE int32_t ReadCDF(const Cdf& cdf) {
        CHECK(num_syms > 0);
        num_syms--;
        int32_t s = cdf_lookup(cdf, static_cast<int32_t>(rans_state[0] & uint32_t(CDF_SCALE_TOTAL_MASK)));
        Step(cdf.c[s], uint32_t(cdf.c[s + 1]) - cdf.c[s]);
        return s;
    }

    // Reads a symbol of cdf and adapts cdf to it: ReadCDF, then cdf_update.
    // The table moves before the interval's checks run; after a failed
    // check nothing reads the model again.
    // Isa picks the form of the lookup (see cdf.h); all give the same result.
    template <class Isa = CdfIsaDefault, class Cdf>
    DOVA_ALWAYS_INLINE int32_t ReadAdapt(Cdf& cdf) {
        return ReadAdaptHit<Isa>(cdf).sym;
    }

    // ReadAdapt, returning 2 * the symbol (what the vector forms find
    // first): for callers that index by it, a shift less on the way from
    // one symbol to the table of the next.
    template <class Isa = CdfIsaDefault, class Cdf>
    DOVA_ALWAYS_INLINE uint32_t ReadAdaptTwice(Cdf& cdf) {
        return ReadAdaptHit<Isa>(cdf).at;
    }

    // What both read: the symbol's hit, the step done.
    template <class Isa, class Cdf>
    DOVA_ALWAYS_INLINE CdfHit ReadAdaptHit(Cdf& cdf) {
        CHECK(num_syms > 0);
        num_syms--;
        CdfHit hit = cdf_decode_adapt(cdf, static_cast<int32_t>(rans_state[0] & uint32_t(CDF_SCALE_TOTAL_MASK)), Isa{});
        Step<Isa>(hit.start, hit.freq);
        return hit;
    }

    // The rANS step of the symbol just looked up on rans_state[0], whose
    // interval is [start, start + freq). The states then rotate, so that
    // rans_state[0] is always the lane of the next symbol: choosing a lane
    // costs nothing, and held in a local, the four states stay in registers
    // (four moves, which register renaming absorbs). Isa picks the
    // instructions of the renormalisation; all give the same state.
    template <class Isa = CdfIsaDefault>
    DOVA_ALWAYS_INLINE void Step(uint32_t start, uint32_t freq) {
        uint32_t x = rans_dec_consume(rans_state[0], start, freq);
        // A word is left while rans_word < 0 (2 whole bytes before rans_end).
        if (DOVA_LIKELY(rans_word < 0)) {
            // Whether a state needs its word is close to a coin toss, so the
            // renormalisation is done without a branch: the next word is
            // read in any case (it lies inside the rANS area) and used or
            // not, with exactly the result of rans_dec_normalize().
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
            // Written out, since compilers turn the condition into a branch
            // that fails half the time. The word, big-endian, is loaded and
            // byte-swapped in its register (whose upper half the load
            // cleared); x << 16 | word replaces x when x < 2^16, which is
            // when the comparison borrows, and the same borrow moves the
            // word cursor. With BMI2, a rotation by 16 stands for the shift:
            // it differs only in the low half, which holds x's upper half,
            // 0 whenever the result is used.
            uint16_t in;
            std::memcpy(&in, rans_words_end + 2 * rans_word, 2);
            uint32_t word = in, grown;
            int64_t w = rans_word;
            if constexpr (std::is_same_v<Isa, CdfIsaAvx2>) {
                __asm__("rolw $8, %w[word]\n\t"
                        "rorxl $16, %[x], %[grown]\n\t"
                        "orl %[word], %[grown]\n\t"
                        "cmpl $0x10000, %[x]\n\t"
                        "cmovbl %[grown], %[x]\n\t"
                        "adcq $0, %[w]"
                        : [x] "+r"(x), [w] "+r"(w), [word] "+r"(word), [grown] "=&r"(grown)
                        :
                        : "cc");
            } else {
                __asm__("rolw $8, %w[word]\n\t"
                        "movl %[x], %[grown]\n\t"
                        "shll $16, %[grown]\n\t"
                        "orl %[word], %[grown]\n\t"
                        "cmpl $0x10000, %[x]\n\t"
                        "cmovbl %[grown], %[x]\n\t"
                        "adcq $0, %[w]"
                        : [x] "+r"(x), [w] "+r"(w), [word] "+r"(word), [grown] "=&r"(grown)
                        :
                        : "cc");
            }
            rans_word = w;
#else
            const uint8_t* p = rans_words_end + 2 * rans_word;
            uint32_t word = uint32_t(p[0]) << 8 | p[1];
            uint32_t take = x <= 0xFFFF;
            uint32_t grown = x << 16 | word;
            rans_word += take;
            x ^= (x ^ grown) & (0u - take);
#endif
        } else if (x <= 0xFFFF) {
            CHECK_MSG(false, "ptr_rans + 2 <= rans_end");
        }
        rans_state[0] = rans_state[1];
        rans_state[1] = rans_state[2];
        rans_state[2] = rans_state[3];
        rans_state[3] = x;
        if (DOVA_UNLIKELY(num_syms == 0)) CheckFinalState();
    }

    // The next nb raw bits (nb 1..24 always succeed), first bit most
    // significant.
    uint32_t ReadBits(uint32_t nb) {
        CHECK(num_syms > 0);
        num_syms--;
        bits_read++;
        if (DOVA_LIKELY(end - ptr_bits >= 4)) {
            // Shaped for speed: a refill a byte at a time takes 0 to 3 bytes,
            // and its loop mispredicted its exit about once per call. With
            // four bytes inside the area, all the checks of that loop pass,
            // so one big-endian word is loaded and shifted in whole, and the
            // cursor moves by the bytes the loop would take: word_bits
            // 0..31 grows by 8 until it exceeds 23, which is word_bits | 24.
            // The bits of the word below the counted ones are then the next
            // bits of the area rather than 0; nothing reads them (a read
            // takes at most word_bits bits from the top), and the refill
            // that counts them ORs in the same bits.
            uint32_t next;
            std::memcpy(&next, ptr_bits, 4);
#if defined(__GNUC__) || defined(__clang__)
            if constexpr (std::endian::native == std::endian::little) next = __builtin_bswap32(next);
#else
            next = uint32_t(ptr_bits[0]) << 24 | uint32_t(ptr_bits[1]) << 16 |
                   uint32_t(ptr_bits[2]) << 8 | ptr_bits[3];
#endif
            word |= next >> word_bits;
            ptr_bits += (31 - word_bits) >> 3;
            word_bits |= 24;
        } else {
            while (word_bits <= 23) {
                CHECK(ptr_bits < end);
                word |= uint32_t(*ptr_bits++) << (24 - word_bits);
                word_bits += 8;
            }
        }
        CHECK(nb <= word_bits);
        // nb is at most 31 here, so the shift below is defined for nb >= 1.
        uint32_t result = nb == 0 ? 0 : word >> (32 - nb);
        word = nb == 32 ? 0 : word << nb;
        word_bits -= nb;
        if (DOVA_UNLIKELY(num_syms == 0)) CheckFinalState();
        return result;
    }

    // The frame's last item has been read: its lanes and rANS cursor must
    // stand where the encoder started. Inline, so that a DecodeFrame copied
    // into a local never has its address taken and its fields can live in
    // registers across a decoding loop.
    DOVA_ALWAYS_INLINE void CheckFinalState() const {
        bool lanes_home = rans_state[0] == RANS_MID && rans_state[1] == RANS_MID &&
                          rans_state[2] == RANS_MID && rans_state[3] == RANS_MID;
        CHECK_MSG(lanes_home && RansPtr() == rans_end,
                  "rans_state == RANS_MID && ptr_rans == rans_end at the frame's last item");
    }
};

}  // namespace dova
