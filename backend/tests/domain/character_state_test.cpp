/*
 * Covers the lasting marks on a character and the prompt note built from them, then movement
 * between scenes. Scars fade with chapter distance, motivations rank by priority, and
 * CharacterState combines both to classify a breakout and to write the note. Range checks run both
 * on construction and when reading JSON. The transition graph is tested on its own, as a directed
 * lookup from one scene to another.
 */
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/character_state/action_transition_graph.h"
#include "domain/character_state/character_state.h"

namespace vellumor::domain {
namespace {

// Returns the message of a refused action, or "accepted" when nothing was thrown. Other exception
// types are not caught and so fail the test.
std::string state_error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "accepted";
}

TEST(ScarTest, FadesOnePointPerTenChapters) {
  const Scar mild("s", "坠崖", 1, "怕高", {}, 3);
  // One point is lost per ten full chapters since the scar was made, and an active scar stops at
  // 1. Starting with 3 in chapter 1, chapter 10 still gives 3, chapter 11 gives 2 and chapter 21
  // gives 1. A chapter before the scar gives full strength.
  const std::pair<int, int> rows[] = {{10, 3}, {11, 2}, {21, 1}, {500, 1}, {0, 3}};
  for (const auto& [chapter, expected] : rows)
    EXPECT_EQ(mild.effective_intensity(chapter), expected) << chapter;
  const Scar deep("d", "灭门", 20, "恨", {}, 9);
  EXPECT_EQ(deep.effective_intensity(29), 9);
  EXPECT_EQ(deep.effective_intensity(30), 8);
  EXPECT_EQ(deep.effective_intensity(50), 6);
  EXPECT_EQ(deep.effective_intensity(100), 1);
  EXPECT_EQ(mild.deactivate().effective_intensity(5), 0);
  // Fading only records the chapter and keeps the scar active, whereas deactivating drops its
  // strength to 0. Both return a changed copy, as the scar here is const.
  EXPECT_EQ(mild.fade(30).faded_chapter, 30);
  EXPECT_TRUE(mild.fade(30).is_active);

  CharacterState state{.character_id = "c1"};
  state.add_scar(mild);
  // By chapter 21 the scar is worn down to 1 and is no longer listed; without a chapter no fading
  // is applied.
  EXPECT_TRUE(state.get_active_scars(21).empty());
  EXPECT_EQ(state.get_active_scars().size(), 1u);
}

TEST(CharacterStateTest, RangeChecksFailConstructionAndReading) {
  // Chapter and intensity are both out of range here, and the chapter is reported first.
  EXPECT_EQ(state_error_of([] { EmotionalArcNode(0, "怒", "", 11); }),
            "章节号须从第 1 章起，请修改后重试");
  EXPECT_EQ(state_error_of([] { EmotionalArcNode(1, "怒", "", 11); }),
            "强度须在 1 到 10 之间，请修改后重试");
  EXPECT_EQ(state_error_of([] { Scar("s", "", 0, "", {}, 11); }),
            "强度须在 1 到 10 之间，请修改后重试");
  EXPECT_EQ(state_error_of([] { Motivation("m", "", "", 0, 0); }),
            "优先级须在 1 到 10 之间，请修改后重试");
  EXPECT_EQ(state_error_of([] {
              Scar::from_dict({{"intensity", 0}});
            }),
            "强度须在 1 到 10 之间，请修改后重试");
  // Missing keys take the defaults.
  const Scar scar = Scar::from_dict(nlohmann::ordered_json::object());
  EXPECT_EQ(scar.intensity, 7);
  EXPECT_EQ(scar.id.size(), 36u);
  EXPECT_EQ(EmotionalArcNode::from_dict(nlohmann::ordered_json::object()).intensity, 5);
}

TEST(CharacterStateTest, MotivationRankingAndBreakoutClassifier) {
  CharacterState state{.character_id = "c1"};
  // The ids become m0 to m3. The two with priority 9 keep the order they were added in, then comes
  // 5, and the one with 2 falls outside the default three.
  for (int priority : {5, 9, 9, 2}) {
    state.add_motivation(
        Motivation("m" + std::to_string(state.motivations.size()), "目标", "", 1, priority));
  }
  const auto top = state.get_top_motivations();
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].id, "m1");
  EXPECT_EQ(top[1].id, "m2");
  EXPECT_EQ(top[2].id, "m0");

  CharacterState scarred{.character_id = "c1"};
  scarred.add_scar(Scar("s", "被出卖", 2, "不信人", {"信任"}, 8));
  scarred.add_motivation(Motivation("m", "复仇", "", 2, 10));
  // A matching trigger wins even though the motivation of priority 10 would also allow a breakout.
  // Without a match the motivation decides: 10 is strong enough, 7 is not.
  EXPECT_EQ(scarred.is_character_breakout({"信任"}), BreakpointType::kScarTriggered);
  EXPECT_EQ(scarred.is_character_breakout({"金钱"}), BreakpointType::kCharacterBreakout);
  scarred.motivations = {Motivation("m", "复仇", "", 2, 7)};
  EXPECT_EQ(scarred.is_character_breakout({"金钱"}), BreakpointType::kOoc);
  EXPECT_EQ(to_text(BreakpointType::kScarTriggered), "scar_triggered");
}

TEST(CharacterStateTest, ContextInjectionNote) {
  CharacterState state{.character_id = "c1", .current_state_summary = "隐忍"};
  // A summary alone produces no note; a scar or motivation has to exist first.
  EXPECT_EQ(state.build_context_injection(), "");
  state.add_scar(Scar("s", "灭门", 20, "恨意难消", {"火", "血", "夜", "雨"}, 9));
  state.add_motivation(Motivation("m", "查明真相", "", 20, 8));
  // Thirty chapters after chapter 20 the scar has gone from 9 to 6. Only the first three triggers
  // are printed, and the given name is trimmed.
  EXPECT_EQ(state.build_context_injection(50, " 林远 "),
            "  林远：\n    经历过：[第20章] 灭门 → 恨意难消(强度6/10)\n      触发词: 火/血/夜\n"
            "    当前驱动力：查明真相(P8)\n    状态: 隐忍");
  // A blank name falls back to the id. The prefix is 8 bytes long, as the full-width colon takes
  // three.
  EXPECT_EQ(state.build_context_injection(0, "").substr(0, 8), "  c1：\n");
  EXPECT_NE(state.build_context_injection().find("(强度9/10)"), std::string::npos);

  CharacterState dormant{.character_id = "c2"};
  dormant.add_scar(Scar("s", "", 1, "", {}, 3).deactivate());
  EXPECT_EQ(dormant.build_context_injection(5), "  c2：");

  const auto back = CharacterState::from_dict(state.to_dict());
  EXPECT_EQ(back.scars, state.scars);
  EXPECT_EQ(back.motivations, state.motivations);
  EXPECT_EQ(back.current_state_summary, "隐忍");
}

TEST(ActionTransitionGraphTest, PathsAreDirectedAndNeverToTheSamePlace) {
  ActionTransitionGraph graph;
  graph.nodes["hall"] = SceneNode{"hall", {"灯"}, true};
  // Two transitions share the same ends, and the first one listed is returned. The loop from hall
  // to hall is present in the data, yet a lookup from a place to itself finds nothing.
  graph.transitions = {{"hall", "yard", "推门而出", {"林远"}},
                       {"hall", "yard", "翻窗", {}},
                       {"hall", "hall", "踱步", {}}};
  EXPECT_EQ(graph.get_transition_path("hall", "yard")->required_action, "推门而出");
  EXPECT_FALSE(graph.get_transition_path("yard", "hall"));
  EXPECT_FALSE(graph.get_transition_path("hall", "hall"));
  EXPECT_TRUE(graph.node("hall")->is_entry_point);
  EXPECT_FALSE(graph.node("yard"));
}

}  // namespace
}  // namespace vellumor::domain
