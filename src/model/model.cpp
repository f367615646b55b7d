/*
 * Writes each command as adaptive symbols plus raw fields, adapting a table only after its symbol
 * is written, so a decoder can repeat the same changes. Both match kinds share one length coding.
 * model_init must run before the first command; encoding only reads the repeat history.
 */
#include "model/model.h"

namespace dova {

void model_init(Model& model) {
    model.rep.Init();
    cdf_init(model.cmd);
    cdf_init(model.lit_hi);
    for (CDF4& c : model.lit_lo) cdf_init(c);
    cdf_init(model.lv_hi);
    for (CDF4& c : model.lv_lo) cdf_init(c);
    cdf_init(model.lv_head);
    for (CDF3& c : model.dv_hi) cdf_init(c);
    for (auto& row : model.dv_lo)
        for (CDF3& c : row) cdf_init(c);
}

void model_encode_literal(CodeFrame& frame, Model& model, int c) {
    int32_t h = c >> 4;
    int32_t l = c & 15;
    frame.WriteCDF(model.cmd, 0);
    frame.WriteCDF(model.lit_hi, h);
    frame.WriteCDF(model.lit_lo[h], l);
    cdf_update(model.cmd, 0);
    cdf_update(model.lit_hi, h);
    cdf_update(model.lit_lo[h], l);
}

static void encode_length(CodeFrame& frame, Model& model, uint32_t lv) {
    int32_t head = static_cast<int32_t>(Min(lv, LV_HEAD_ESCAPE));
    frame.WriteCDF(model.lv_head, head);
    cdf_update(model.lv_head, head);
    // The longest match, 264 bytes with minimum 2, gives lv 262 and x 255, which just fills both
    // nibbles; anything longer would index past lv_lo.
    if (lv >= LV_HEAD_ESCAPE) {
        uint32_t x = lv - LV_HEAD_ESCAPE;
        int32_t h = static_cast<int32_t>(x >> 4);
        int32_t l = static_cast<int32_t>(x & 15);
        frame.WriteCDF(model.lv_hi, h);
        frame.WriteCDF(model.lv_lo[h], l);
        cdf_update(model.lv_hi, h);
        cdf_update(model.lv_lo[h], l);
    }
}

void model_encode_match(CodeFrame& frame, Model& model, uint32_t delta, uint16_t len) {
    CHECK(len >= get_match_min(delta));
    CHECK(delta > 0);
    frame.WriteCDF(model.cmd, 1);
    cdf_update(model.cmd, 1);
    uint32_t lv = len - get_match_min(delta);
    uint32_t c = Min<uint32_t>(lv, 3);
    encode_length(frame, model, lv);
    // For delta 1000, dv 999 gives slot 19 (sh 2, sl 3) and 8 extra bits holding 231, sent as 14
    // and then 7.
    DistanceSlot ds = model_distance_slot(delta - 1);
    int32_t sh = static_cast<int32_t>(ds.slot >> 3);
    int32_t sl = static_cast<int32_t>(ds.slot & 7);
    frame.WriteCDF(model.dv_hi[c], sh);
    frame.WriteCDF(model.dv_lo[c][sh], sl);
    cdf_update(model.dv_hi[c], sh);
    cdf_update(model.dv_lo[c][sh], sl);
    if (ds.slot >= 4) {
        uint32_t n = ds.extra_bits;
        if (n <= 3) {
            frame.WriteBits(ds.extra, n);
        } else {
            if (n > 4) frame.WriteBits(ds.extra >> 4, n - 4);
            frame.WriteBits(ds.extra & 15, 4);
        }
    }
}

void model_encode_rep(CodeFrame& frame, Model& model, uint8_t slot, uint16_t len) {
    frame.WriteCDF(model.cmd, 2);
    cdf_update(model.cmd, 2);
    // The minimum depends on the distance now in this slot, so RepModel::Add must come after this
    // call; a len below it would wrap lv.
    uint32_t lv = len - get_match_min(model.rep.deltas[slot]);
    encode_length(frame, model, lv);
    frame.WriteBits(slot, 2);
}

}  // namespace dova
