/*
 * Checks the fixed-shape plan, in which the tree of parts, volumes and acts is built first and the
 * model may only fill it in. Updates are matched to nodes by id, so a reply can neither add nor
 * remove nodes. Acts that still lack fields are then collected and described to the model in a
 * repair request. The tests follow that order and also pin the text blocks that go into the
 * prompts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "application/planning/precise_skeleton.h"

using namespace vellumor::application;
using nlohmann::ordered_json;

namespace {

TEST(PreciseSkeletonTest, SkeletonHasFixedIdsAndTheAverageEstimate) {
  ordered_json skeleton = build_precise_skeleton({2, 2, 2}, 10);
  // These are pointers into the skeleton, so the skeleton must outlive them. They stay usable
  // after the rebalancing below, which changes values in place.
  const auto acts = skeleton_acts(skeleton);
  ASSERT_EQ(acts.size(), 8u);
  EXPECT_EQ((*acts.front())["node_id"], "A1_1_1");
  EXPECT_EQ((*acts.back())["node_id"], "A2_2_2");
  // Acts are numbered within their volume: the last of eight is still "第2幕".
  EXPECT_EQ((*acts.back())["title"], "第2幕");
  // Ten chapters over eight acts average 1.25, which is cut to 1; the estimates then sum to 8, not
  // 10.
  EXPECT_EQ((*acts.front())["estimated_chapters"], 1);
  EXPECT_EQ(skeleton["parts"][1]["volumes"][0]["node_id"], "V2_1");
  // Rebalancing hands the two chapters lost to rounding to the first two acts: 2 + 2 + 6 × 1 = 10.
  rebalance_skeleton_acts(skeleton, 10);
  std::string estimates;
  for (const auto* act : acts) estimates += std::to_string((*act)["estimated_chapters"].get<int>());
  EXPECT_EQ(estimates, "22111111");
}

TEST(PreciseSkeletonTest, NodeUpdatesApplyByIdAndKindOfField) {
  // Digits in a string are read as a number, fractions are cut off, negatives become 0 and values
  // too large stop at the int maximum. Null and a word end at 1, which is also what the skeleton
  // held before.
  const struct {
    ordered_json estimate;
    int expected;
  } kEstimates[] = {{"12", 12}, {7.9, 7}, {-3, 0}, {nullptr, 1}, {"多", 1}, {1e12, 2147483647}};
  for (const auto& row : kEstimates) {
    SCOPED_TRACE(row.estimate.dump());
    ordered_json skeleton = build_precise_skeleton({1, 1, 1}, 1);
    // The spaces around the id must not prevent the match.
    merge_precise_structure_updates(
        skeleton,
        {{"node_updates", {{{"node_id", " A1_1_1 "}, {"estimated_chapters", row.estimate}}}}});
    EXPECT_EQ(skeleton["parts"][0]["volumes"][0]["acts"][0]["estimated_chapters"], row.expected);
  }

  ordered_json skeleton = build_precise_skeleton({3, 3, 3}, 100);
  const ordered_json before = skeleton;
  // An unknown id, a string and a number among the updates are passed over without an error.
  merge_precise_structure_updates(
      skeleton, {{"node_updates", {{{"node_id", "A9_9_9"}, {"title", "不存在"}}, "坏", 3}}});
  // A reply that sends its own "parts" instead of updates must not replace the tree.
  merge_precise_structure_updates(skeleton, {{"parts", ordered_json::array()}});
  EXPECT_EQ(skeleton, before);

  // Chapter estimates belong to acts, so the one sent for the part is ignored. In the act the
  // blank title keeps the old one, list entries are trimmed, blank ones dropped and the number 3
  // becomes text, and a string where a list is expected leaves an empty list.
  merge_precise_structure_updates(skeleton, {{"node_updates",
                                              {{{"node_id", "P1"},
                                                {"title", "  起源之部 "},
                                                {"description", ""},
                                                {"estimated_chapters", 9}},
                                               {{"node_id", "A1_1_1"},
                                                {"title", ""},
                                                {"narrative_goal", " 立目标 "},
                                                {"plot_points", {" 相遇 ", "", 3}},
                                                {"key_locations", "不是列表"}}}}});
  EXPECT_EQ(skeleton["parts"][0]["title"], "起源之部");
  EXPECT_EQ(skeleton["parts"][0]["description"], "");
  EXPECT_FALSE(skeleton["parts"][0].contains("estimated_chapters"));
  const ordered_json& act = skeleton["parts"][0]["volumes"][0]["acts"][0];
  EXPECT_EQ(act["title"], "第1幕");
  EXPECT_EQ(act["narrative_goal"], "立目标");
  EXPECT_EQ(act["plot_points"], ordered_json({"相遇", "3"}));
  EXPECT_EQ(act["key_locations"], ordered_json::array());
}

TEST(PreciseSkeletonTest, IncompleteActsFeedTheRepairBlock) {
  ordered_json skeleton = build_precise_skeleton({1, 1, 2}, 10);
  merge_precise_structure_updates(skeleton, {{"node_updates",
                                              {{{"node_id", "A1_1_1"},
                                                {"title", "开局"},
                                                {"narrative_goal", "目标"},
                                                {"emotional_arc", "由静到动"},
                                                {"plot_points", {"甲"}},
                                                {"key_characters", {"乙"}}}}}});
  // The first act lacks nothing but key_locations, and one missing field is enough to be listed.
  // An empty description is shown as 《》 but is not reported as missing.
  const auto incomplete = find_incomplete_precise_acts(skeleton);
  ASSERT_EQ(incomplete.size(), 2u);
  const ordered_json variables = precise_repair_variables({1, 1, 2}, 10, "上下文", incomplete);
  EXPECT_EQ(variables["incomplete_acts_block"],
            "- A1_1_1: 标题《开局》；简介《》；缺失字段：key_locations\n"
            "- A1_1_2: 标题《第2幕》；简介《》；缺失字段：narrative_goal, emotional_arc, "
            "plot_points, key_characters, "
            "key_locations");
  EXPECT_EQ(variables["avg_chapters_per_act"], 5);
  EXPECT_FALSE(variables.contains("total_acts"));
}

TEST(PreciseSkeletonTest, MacroVariablesCarryPacingAndSkeleton) {
  // 2 × 1 × 1 gives two acts, and 100 / 2 gives 50 chapters for each.
  const ordered_json variables = precise_macro_variables({2, 1, 1}, 100, "上下文");
  EXPECT_EQ(variables["total_acts"], 2);
  EXPECT_EQ(variables["avg_chapters_per_act"], 50);
  EXPECT_EQ(variables["skeleton_block"],
            "【固定结构骨架】\n- P1: 第1部\n  - V1_1: 第1部第1卷\n    - A1_1_1: "
            "第1部第1卷第1幕，参考 50 章\n"
            "- P2: 第2部\n  - V2_1: 第2部第1卷\n    - A2_1_1: 第2部第1卷第1幕，参考 50 章");
  // The parts share the 100 chapters unevenly, 40 to 60, while the per-act average stays at an
  // even 50.
  EXPECT_EQ(
      variables["pacing_guide"],
      "<PACING_GUIDE>\n- 第1部（起源）：分配 40 章；情节要求：紧凑、抛出核心悬念、建立主角目标。\n"
      "- 第2部（决战）：分配 60 章；情节要求：收束主线、终极对决、完成情绪兑现。\n</PACING_GUIDE>\n"
      "<ACT_PACING>\n- 总幕数：2 幕\n- 平均每幕：约 50 章\n"
      "- 节奏建议：前 1/3 铺垫，中 1/3 发展并设置小高潮，后 1/3 爆发并收束。\n</ACT_PACING>");
  // A missing key is 3 in the skeleton.
  EXPECT_EQ(precise_macro_variables({std::nullopt, 1, 1}, 9, "")["parts"], 3);
}

}  // namespace
