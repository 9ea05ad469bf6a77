// Spatial coherence: visits bound to beats, the topology gate, retry patches
// and the streaming leak guard.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/chapter_craft/services/beat_coherence.h"
#include "application/chapter_craft/services/spatial_coherence.h"

namespace vellumor::application::chapter_craft {
namespace {

// These tests bind visits to beats, check drafts against the transition edge and the roster, build
// retry patches and carry a micro scene from one beat to the next. The helper seeds the beats with
// "projected" and joins their locations with commas after the assignment, so a result shows both
// where a visit landed and where the old value was left alone. The tests share no state.
std::string bound_locations(int beat_count, const std::vector<std::string>& visits) {
  std::vector<Beat> beats(static_cast<std::size_t>(beat_count));
  for (auto& beat : beats) beat.location_id = "projected";
  assign_visit_locations_to_beats(beats, visits);
  std::string out;
  for (const auto& beat : beats) out += (out.empty() ? "" : ",") + beat.location_id;
  return out;
}

TEST(SpatialCoherenceTest, VisitsAreSpreadOverTheBeatsHalvesToEven) {
  // The expected values fit beat i taking visit i * (visits - 1) / (beats - 1), rounded. With 4
  // beats and 3 visits that gives 0, 0.67, 1.33 and 2, hence a,b,b,c.
  EXPECT_EQ(bound_locations(4, {"a", "b", "c"}), "a,b,b,c");
  EXPECT_EQ(bound_locations(3, {"a", "b"}), "a,a,b");  // 0.5 rounds to 0
  EXPECT_EQ(bound_locations(1, {"a", "b", "c"}), "a");
  // Blank visits are dropped before the spreading, so "a" covers all three beats. When nothing is
  // left, as in the next case, the beats keep the location they had.
  EXPECT_EQ(bound_locations(3, {" ", "a"}), "a,a,a");
  EXPECT_EQ(bound_locations(2, {" ", ""}), "projected,projected");
  EXPECT_EQ(bound_locations(0, {"a"}), "");
}

TEST(SpatialCoherenceTest, GateChecksAnchorsAndRosterNames) {
  const domain::TransitionEdge edge{"dock", "boat", " 他踩着湿滑的跳板一步步登上船头 ", {"林羽"}};
  // The anchor is trimmed first. Its first 12 characters end at 登, so the draft passes although it
  // goes on with 船 where the anchor has 上.
  EXPECT_TRUE(
      transition_anchor_satisfied("随后他踩着湿滑的跳板一步步登船", &edge));  // first 12 characters
  EXPECT_FALSE(transition_anchor_satisfied("他上了船", &edge));
  EXPECT_TRUE(transition_anchor_satisfied("任何文字", nullptr));

  const DraftTopologyCommitGate gate;
  const auto missing = gate.evaluate("他上了船", /*transitioning=*/true, &edge, {}, {});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.failure_kind, "missing_transition");
  EXPECT_EQ(missing.detail, "required_action anchor not found in beat draft");
  // With no edge there is no anchor to miss, and 张三 is in the roster but not in the draft, so the
  // gate passes even while transitioning.
  EXPECT_TRUE(gate.evaluate("他上了船", true, nullptr, {"张三"}, {}).ok);

  const std::vector<std::string> roster = {" 林羽 ", "张三", "", "林"};
  // Names are matched as plain substrings: 张三 is found inside 张三丰 and 林 inside 林羽. Being active
  // clears 林羽 itself but not the shorter 林, and the blank roster entry is ignored.
  const auto illegal = gate.evaluate("林羽和张三丰同行", false, nullptr, roster, {"林羽"});
  EXPECT_FALSE(illegal.ok);
  EXPECT_EQ(illegal.failure_kind, "illegal_characters");
  EXPECT_EQ(illegal.detail, "character appears without being active in micro-context");
  EXPECT_EQ(illegal.illegal_characters, (std::vector<std::string>{"张三", "林"}));

  const StreamingSceneLeakGuard guard(roster, {"林羽"}, false);
  EXPECT_EQ(guard.check("林羽独自等船"), "illegal_character:林");
  EXPECT_EQ(guard.check("雨声"), std::nullopt);
  // With the last constructor argument true the guard stays silent, though 张三 is in the roster and
  // not active.
  EXPECT_EQ(StreamingSceneLeakGuard(roster, {}, true).check("张三"), std::nullopt);
}

TEST(SpatialCoherenceTest, RetryPatchesEscalate) {
  const EscalatingBeatRetryDirector director;
  const domain::TransitionEdge edge{"dock", "boat", "他跳上船头", {}};
  // The first attempt describes the move and quotes the anchor as a hint; from the second on, the
  // patch dictates the opening sentence word for word.
  EXPECT_EQ(director.build_patch(1, "missing_transition", &edge, "渡口", "船"),
            "\n【状态流转失败】上一版遗漏必须的物理动作。请重写本段：必须描写从「渡口」进入「船」的"
            "可观察过渡；动作锚点：他跳上船头\n");
  EXPECT_EQ(director.build_patch(2, "missing_transition", &edge, "渡口", "船"),
            "\n【强制锚定】本段正文必须以如下句子开头（一字不改）：「他跳上船头。」随后再展开后续情"
            "节与对白。\n");
  // This anchor has outer spaces and its own full stop. The patch trims it and must not add a
  // second 。, so the text equals that of the second attempt.
  const domain::TransitionEdge closed{"dock", "boat", " 他跳上船头。 ", {}};
  EXPECT_EQ(director.build_patch(3, "missing_transition", &closed, "", ""),
            "\n【强制锚定】本段正文必须以如下句子开头（一字不改）：「他跳上船头。」随后再展开后续情"
            "节与对白。\n");
  EXPECT_EQ(director.build_patch(1, "illegal_characters", nullptr, "", "", {"张三", "李四"}),
            "\n【实体约束失败】下列角色不应在本段无铺垫直接出场：张三、李四。请重写：删除或改为合理"
            "的入场动作描写。\n");
  // Without an edge there is no anchor to quote, so the general rewrite text is used.
  EXPECT_EQ(director.build_patch(1, "missing_transition", nullptr, "", ""),
            "\n【拓扑重写】修正空间与实体约束后重新输出本节拍。\n");
}

TEST(SpatialCoherenceTest, MicroSceneGrowsWithEachBeat) {
  domain::ActionTransitionGraph graph;
  graph.nodes["dock"] = {"dock", {"油灯"}, true};
  graph.nodes["boat"] = {"boat", {"船桨"}, false};
  // With the last field unset, the first listed character alone starts the scene. When it is set,
  // as in the call with " 林羽 ", that trimmed name takes the place of the list.
  auto context = initialize_micro_scene_context({&graph, "dock", {"张三", "林羽"}, std::nullopt});
  EXPECT_EQ(context.active_characters, std::set<std::string>{"张三"});
  EXPECT_EQ(context.active_props, std::set<std::string>{"油灯"});
  EXPECT_EQ(initialize_micro_scene_context({nullptr, "", {"张三"}, " 林羽 "}).active_characters,
            std::set<std::string>{"林羽"});

  const BeatCoherenceEnhancer enhancer;
  // Refreshing adds to the scene and removes nothing: 张三 stays though the draft does not name
  // them, and the lamp stays beside the oar. 李四 walks in but is not in the list passed here, so
  // they are not added.
  refresh_micro_scene_context_after_beat(
      context, "boat", "林羽站起身，李四走了进来", &graph, {"张三", "林羽"},
      [&](std::string_view text) { return enhancer.extract_character_names(text); });
  EXPECT_EQ(context.location_id, "boat");
  EXPECT_EQ(context.active_characters, (std::set<std::string>{"张三", "林羽"}));
  EXPECT_EQ(context.active_props, (std::set<std::string>{"油灯", "船桨"}));
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
