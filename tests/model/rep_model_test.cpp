#include "model/rep_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "test_util.h"

namespace dova {
namespace {

std::vector<uint32_t> slots(const RepModel& r) { return {r.deltas, r.deltas + 4}; }

TEST(rep_model, init_holds_one_to_four_in_order) {
    RepModel r;
    r.Init();
    EXPECT_EQ(slots(r), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(r.GetMatch(1), 0);
    EXPECT_EQ(r.GetMatch(4), 3);
    EXPECT_EQ(r.GetMatch(5), -1);
    EXPECT_EQ(r.GetMatch(0), -1);
}

// Each step: the distance added and the slots afterwards.
struct AddStep {
    uint32_t delta;
    std::vector<uint32_t> want;
};

TEST(rep_model, add_shifts_new_values_in_and_leaves_held_ones_in_place) {
    const AddStep steps[] = {
        {7, {7, 1, 2, 3}},
        {2, {7, 1, 2, 3}},  // held: no move to the front
        {9, {9, 7, 1, 2}},
        {9, {9, 7, 1, 2}},  // equal to slot 0
        {2, {9, 7, 1, 2}},  // held in slot 3: it stays there
        {11, {11, 9, 7, 1}},  // the next new value drops it
        {2, {2, 11, 9, 7}},   // gone, so it comes back as new
        {0xFFFFFFFFu, {0xFFFFFFFFu, 2, 11, 9}},
        {1u << 27, {1u << 27, 0xFFFFFFFFu, 2, 11}},
    };
    RepModel r;
    r.Init();
    for (const AddStep& s : steps) {
        r.Add(s.delta);
        ASSERT_EQ(slots(r), s.want) << "after Add(" << s.delta << ")";
        for (int32_t i = 0; i < 4; i++) EXPECT_EQ(r.GetMatch(s.want[i]), i);
    }
}

// Against an independent list model over a long random sequence with many
// repeats: the values stay distinct and match the list.
TEST(rep_model, random_adds_follow_a_list_model_and_stay_distinct) {
    dova_test::Rng rng(2024);
    RepModel r;
    r.Init();
    std::vector<uint32_t> ref{1, 2, 3, 4};
    for (int i = 0; i < 20000; i++) {
        uint32_t d = 1 + rng.Below(rng.Below(2) ? 8 : 100000);
        r.Add(d);
        if (std::find(ref.begin(), ref.end(), d) == ref.end()) {
            ref.insert(ref.begin(), d);
            ref.pop_back();
        }
        ASSERT_EQ(slots(r), ref) << "step " << i;
        std::vector<uint32_t> sorted = ref;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    }
}

TEST(rep_model, is_a_plain_value_copied_whole) {
    RepModel a;
    a.Init();
    a.Add(100);
    RepModel b = a;
    b.Add(200);
    EXPECT_EQ(slots(a), (std::vector<uint32_t>{100, 1, 2, 3}));
    EXPECT_EQ(slots(b), (std::vector<uint32_t>{200, 100, 1, 2}));
}

}  // namespace
}  // namespace dova
