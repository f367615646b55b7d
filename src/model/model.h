#pragma once
// The adaptive model: every distribution of the coder plus the repeat
// history, and the mapping of commands to coded symbols and raw fields.
//
// Commands: 0 literal, 1 new-distance match, 2 repeat match (3 is never
// written). A literal is two nibbles (the low one in the context of the high
// one). A length is coded as lv = len - get_match_min(delta): min(lv, 7) with
// lv_head, and lv >= 7 continues as (lv - 7) in two nibbles. A distance is
// coded as dv = delta - 1 through a slot: dv itself below 4; else, with k the
// index of dv's highest bit, slot 2k + (the bit below it) and k - 1 extra
// bits. The slot travels as two 3-bit symbols in the context min(lv, 3); the
// extra bits as raw fields: one field when there are at most 3, else a field
// of n - 4 bits (omitted when empty) and a field of the low 4 bits. The
// number of raw fields per match is part of the format, since every field is
// one item of the frame.
//
// Symbols and raw fields travel in separate streams of the frame, so only
// the order within each stream matters: the decoder reads a repeat match's
// 2-bit slot before its length symbols although the encoder writes it after.
//
// The coding functions never change `rep`; the drivers call RepModel::Add.
// Every symbol is coded with its table as it stood before the command; the
// tables touched by one command are all distinct, so the decoder adapts each
// table as it reads its symbol (DecodeFrame::ReadAdapt) with the same result.
//
// Costs are in 1/32 bits and follow exactly the decomposition the encoder
// writes; a raw bit costs 32.

#include <cstdint>

#include "entropy/cdf.h"
#include "entropy/code_frame.h"
#include "entropy/decode_frame.h"
#include "match/match_table.h"
#include "model/rep_model.h"
#include "support/bits.h"
#include "support/check.h"

namespace dova {

constexpr uint32_t LV_HEAD_ESCAPE = 7;  // lv_head symbol for every lv >= 7

struct Model {
    RepModel rep;
    CDF2 cmd;
    CDF4 lit_hi;
    CDF4 lit_lo[16];
    CDF4 lv_hi;
    CDF4 lv_lo[16];
    CDF3 lv_head;
    CDF3 dv_hi[4];
    CDF3 dv_lo[4][8];
};

void model_init(Model& model);

// The distance slot of dv and its extra bits.
struct DistanceSlot {
    uint32_t slot;
    uint32_t extra_bits;  // n
    uint32_t extra;
};

inline DistanceSlot model_distance_slot(uint32_t dv) {
    if (dv < 4) return DistanceSlot{dv, 0, 0};
    uint32_t k = static_cast<uint32_t>(clz32(dv));
    uint32_t n = k - 1;
    return DistanceSlot{2 * k + ((dv >> (k - 1)) & 1), n, dv & ((1u << n) - 1)};
}

void model_encode_literal(CodeFrame& frame, Model& model, int c);
void model_encode_match(CodeFrame& frame, Model& model, uint32_t delta, uint16_t len);
void model_encode_rep(CodeFrame& frame, Model& model, uint8_t slot, uint16_t len);

template <class Isa = CdfIsaDefault>
DOVA_ALWAYS_INLINE int32_t model_decode_cmd(DecodeFrame& frame, Model& model) {
    return frame.ReadAdapt<Isa>(model.cmd);
}

// Whether the next command read is below `cmd` (a literal for 1, a literal
// or a new-distance match for 2), from the lane state and the table before
// the read, as the lookup decides: for branching on the command kind as
// soon as the lane state is known (see model_decode_lv).
DOVA_ALWAYS_INLINE bool model_next_cmd_below(const DecodeFrame& frame, const Model& model,
                                             int32_t cmd) {
    return frame.NextValue() < model.cmd.c[cmd];
}

// The table of a two-symbol field's second symbol, in the row of tables
// `row`, from twice the first symbol (what ReadAdaptTwice returns): table h
// lies h * sizeof(Cdf) bytes in, and the tables' size is even, so that is
// (2 * h) * (sizeof(Cdf) / 2), a shift for the aligned tables.
template <class Cdf>
DOVA_ALWAYS_INLINE Cdf& model_second_table(Cdf* row, uint32_t twice_first) {
    static_assert(sizeof(Cdf) % 2 == 0);
    constexpr uint32_t half = sizeof(Cdf) / 2;
    return *reinterpret_cast<Cdf*>(reinterpret_cast<uint8_t*>(row) + twice_first * half);
}

template <class Isa = CdfIsaDefault>
DOVA_ALWAYS_INLINE int32_t model_decode_literal(DecodeFrame& frame, Model& model) {
    // The low nibble's table is found from 2 * h, as the lookup gives it.
    uint32_t h2 = frame.ReadAdaptTwice<Isa>(model.lit_hi);
    int32_t l = frame.ReadAdapt<Isa>(model_second_table(model.lit_lo, h2));
    return int32_t(8 * h2) + l;
}

template <class Isa = CdfIsaDefault>
DOVA_ALWAYS_INLINE uint32_t model_decode_lv(DecodeFrame& frame, Model& model) {
    // Shaped for speed: whether a length escapes is close to a coin toss
    // on text. s >= 7 exactly when c[7] <= x (the entries increase), so the
    // branch tests that, which is known as soon as the lane state is,
    // rather than s, known only at the end of the lookup: a mispredicted
    // branch is found out and undone sooner.
    const bool escape = frame.NextValue() >= model.lv_head.c[LV_HEAD_ESCAPE];
    int32_t s = frame.ReadAdapt<Isa>(model.lv_head);
    if (!escape) return static_cast<uint32_t>(s);
    uint32_t h2 = frame.ReadAdaptTwice<Isa>(model.lv_hi);
    int32_t l = frame.ReadAdapt<Isa>(model_second_table(model.lv_lo, h2));
    return LV_HEAD_ESCAPE + 8 * h2 + static_cast<uint32_t>(l);
}

// Returns dv. All arithmetic is unsigned 32-bit: slots 56..63 never occur in
// a valid stream but can in a damaged one, and (2 + 1) << 30 still fits.
template <class Isa = CdfIsaDefault>
DOVA_ALWAYS_INLINE uint32_t model_decode_dv(DecodeFrame& frame, Model& model, uint32_t lv) {
    uint32_t c = Min<uint32_t>(lv, 3);
    uint32_t h2 = frame.ReadAdaptTwice<Isa>(model.dv_hi[c]);
    int32_t l = frame.ReadAdapt<Isa>(model_second_table(model.dv_lo[c], h2));
    uint32_t slot = 4 * h2 + static_cast<uint32_t>(l);
    if (slot < 4) return slot;
    uint32_t n = (slot >> 1) - 1;
    uint32_t v = (2u + (slot & 1)) << n;
    if (n <= 3) return v + frame.ReadBits(n);
    if (n > 4) v += frame.ReadBits(n - 4) << 4;
    return v + frame.ReadBits(4);
}

DOVA_ALWAYS_INLINE uint32_t model_cost_length(const Model& model, uint32_t lv) {
    uint32_t cost = cdf_cost(model.lv_head, static_cast<int32_t>(Min(lv, LV_HEAD_ESCAPE)));
    if (lv >= LV_HEAD_ESCAPE) {
        uint32_t x = lv - LV_HEAD_ESCAPE;
        cost += cdf_cost(model.lv_hi, static_cast<int32_t>(x >> 4)) +
                cdf_cost(model.lv_lo[x >> 4], static_cast<int32_t>(x & 15));
    }
    return cost;
}

DOVA_ALWAYS_INLINE uint32_t model_cost_literal(const Model& model, int c) {
    return uint32_t(cdf_cost(model.cmd, 0)) + cdf_cost(model.lit_hi, c >> 4) +
           cdf_cost(model.lit_lo[c >> 4], c & 15);
}

// The distance part of a match's price: its slot symbols in length context
// c (min(lv, 3)) and 32 per extra bit.
DOVA_ALWAYS_INLINE uint32_t model_cost_distance(const Model& model, uint32_t c,
                                                const DistanceSlot& ds) {
    return 32 * ds.extra_bits + cdf_cost(model.dv_hi[c], static_cast<int32_t>(ds.slot >> 3)) +
           cdf_cost(model.dv_lo[c][ds.slot >> 3], static_cast<int32_t>(ds.slot & 7));
}

DOVA_ALWAYS_INLINE uint32_t model_cost_match(const Model& model, uint32_t delta, uint16_t len) {
    CHECK(len >= get_match_min(delta));
    CHECK(delta > 0);
    uint32_t lv = len - get_match_min(delta);
    uint32_t cost = uint32_t(cdf_cost(model.cmd, 1)) + model_cost_length(model, lv);
    return cost + model_cost_distance(model, Min<uint32_t>(lv, 3), model_distance_slot(delta - 1));
}

// The slot does not change the price: it always travels as 2 raw bits.
DOVA_ALWAYS_INLINE uint32_t model_cost_rep(const Model& model, uint32_t slot, uint32_t delta, uint16_t len) {
    (void)slot;
    uint32_t lv = len - get_match_min(delta);
    return uint32_t(cdf_cost(model.cmd, 2)) + model_cost_length(model, lv) + 64;
}

}  // namespace dova
