#pragma once
// Two Models are the same when their repeat history and every table's
// entries are: the tables are aligned past their size, and the bytes
// between them are nobody's state.

#include <cstring>

#include "model/model.h"

namespace dova_test {

template <class Cdf>
bool same_table(const Cdf& a, const Cdf& b) {
    return std::memcmp(a.c, b.c, sizeof a.c) == 0;
}

template <class Cdf, size_t N>
bool same_tables(const Cdf (&a)[N], const Cdf (&b)[N]) {
    for (size_t i = 0; i < N; i++)
        if (!same_table(a[i], b[i])) return false;
    return true;
}

inline bool same_model(const dova::Model& a, const dova::Model& b) {
    bool same = std::memcmp(a.rep.deltas, b.rep.deltas, sizeof a.rep.deltas) == 0 &&
                same_table(a.cmd, b.cmd) && same_table(a.lit_hi, b.lit_hi) &&
                same_tables(a.lit_lo, b.lit_lo) && same_table(a.lv_hi, b.lv_hi) &&
                same_tables(a.lv_lo, b.lv_lo) && same_table(a.lv_head, b.lv_head) &&
                same_tables(a.dv_hi, b.dv_hi);
    for (size_t i = 0; i < 4; i++) same = same && same_tables(a.dv_lo[i], b.dv_lo[i]);
    return same;
}

}  // namespace dova_test
