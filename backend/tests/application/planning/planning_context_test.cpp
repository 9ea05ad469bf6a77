/*
 * Checks the helpers that turn story data into prompt text and that measure a finished macro plan.
 * They are called directly on small JSON values, without a database or a model. The formatting
 * tests pin exact text, limits and block order, and the quality test uses a deliberately uneven
 * structure so that each ratio has a known value.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "application/planning/planning_context.h"

using namespace vellumor::application;
using nlohmann::ordered_json;

namespace {

// Id and name are the same string, so an expected line such as "设1 (ID: 设1)" follows from the key
// and the index alone.
ordered_json named(const std::string& key, int count) {
  ordered_json list = ordered_json::array();
  for (int index = 1; index <= count; ++index) {
    list.push_back({{"id", key + std::to_string(index)},
                    {"name", key + std::to_string(index)},
                    {"description", "述"}});
  }
  return list;
}

TEST(PlanningContextTest, ContextBlockListsWhatTheBibleHolds) {
  // When nothing can be listed, the hint takes the place of the blocks under the same heading.
  EXPECT_EQ(format_bible_context(ordered_json::object(), 5, 5, false, "提示"),
            "【世界观与人物】\n提示");
  EXPECT_EQ(format_bible_context(ordered_json::object()),
            std::string("【世界观与人物】\n") + kDefaultBibleEmptyHint);

  // Six characters meet a limit of 5 and eight settings a limit of 8, so one list is cut and the
  // other just fits.
  ordered_json context = {{"characters", named("角", 6)}, {"world_settings", named("设", 8)}};
  // Without an id the line must still be printed, with N/A in the id's place.
  context["characters"][0].erase("id");
  context["characters"][0]["role"] = "主角";
  context["characters"][0]["character_arc"] = "从怯懦到担当";
  const std::string block = format_bible_context(context, 5, 8, /*include_ids=*/true);
  EXPECT_NE(block.find("【世界设定】\n- 设1 (ID: 设1): 述"), std::string::npos) << block;
  EXPECT_NE(block.find("- 设8 (ID: 设8): 述\n\n【角色设定】"), std::string::npos) << block;
  EXPECT_NE(block.find("- 角1 (ID: N/A) [主角]: 述\n  人物弧光：从怯懦到担当\n- 角2"),
            std::string::npos)
      << block;
  EXPECT_NE(block.find("- 角5 (ID: 角5): 述"), std::string::npos);
  EXPECT_EQ(block.find("角6"), std::string::npos);
  // Blocks come in the fixed order whatever the map's order.
  const ordered_json timeline = {
      {"timeline_notes", {{{"event", "大战"}, {"description", "城破"}, {"impact", "迁都"}}}},
      {"worldview", "两界相隔"}};
  EXPECT_EQ(format_bible_context(timeline),
            "【世界观】\n两界相隔\n\n【时间线事件】\n- 大战: 城破\n  情节影响：迁都");
}

TEST(PlanningContextTest, PremiseTakesTheFirstNonEmptyKey) {
  // An empty string does not count as present, so the search passes over the summary; the logline
  // then wins over the title.
  EXPECT_EQ(pick_premise_from_context({{"summary", ""}, {"logline", "一句话"}, {"title", "书名"}}),
            "一句话");
  EXPECT_EQ(pick_premise_from_context(ordered_json::object()),
            "暂无独立梗概，请严格依据已提供的世界观、角色、地点与时间线推演。");
}

TEST(PlanningContextTest, BibleContextWithoutAPortIsEmpty) {
  // A null port is a valid input here and gives an empty object.
  EXPECT_EQ(get_bible_context(nullptr, "n1"), ordered_json::object());
}

TEST(PlanningContextTest, QualityFiguresOfAStructure) {
  // The second part has no volumes and the last volume has no acts. Both must still be counted,
  // which gives 3 parts, 2 volumes and 2 acts.
  const ordered_json structure = ordered_json::parse(R"({"parts": [
    {"title": "第一部", "volumes": [{"title": "卷", "acts": [
      {"title": "觉醒之战", "description": "Lin 在旧城", "core_conflict": "一个足足超过十个字的核心冲突描述",
       "emotional_turn": "由惧到勇", "key_characters": ["Lin"]},
      {"title": "归途", "description": "无人"}
    ]}]},
    {"title": "第二部"},
    {"title": "第三部", "volumes": [{"title": "卷"}]}
  ]})");
  // "LIN" must match "Lin" whatever the case. The empty name must match nothing: an empty string
  // is found in every text and would raise the coverage to 1.0.
  const ordered_json bible = {{"characters", {{{"name", "LIN"}}, {{"name", ""}}}},
                              {"locations", {{{"name", "旧城"}}}}};
  const ordered_json quality =
      evaluate_macro_plan_quality(structure, bible, StructurePreference{4, 3, 3});
  EXPECT_EQ(quality["structure_stats"], ordered_json({{"parts", 3}, {"volumes", 2}, {"acts", 2}}));
  EXPECT_EQ(quality["structure_match"],
            ordered_json({{"parts_match", false}, {"expected_parts", 4}, {"actual_parts", 3}}));
  // One of the two acts has a core conflict of more than ten characters, hence 1 / 2.
  EXPECT_EQ(quality["conflict_density"], 0.5);
  // Coverage is a share of acts, not of names: the single location is found, yet the value is 0.5
  // because one act of two mentions it.
  EXPECT_EQ(quality["world_fusion"],
            ordered_json({{"character_coverage", 0.5}, {"location_coverage", 0.5}}));
  // "觉醒之战" holds two action words and counts once.
  EXPECT_EQ(quality["title_quality"],
            ordered_json({{"avg_length", 3.0}, {"action_word_ratio", 0.5}}));
  EXPECT_EQ(quality["prompt_version_features"],
            ordered_json({{"emotional_turn_field", 0.5}, {"key_characters_field", 0.5}}));

  // With no acts the ratios must come out as 0.0 and not divide by zero, and with no preference
  // the part count matches by default.
  const ordered_json empty =
      evaluate_macro_plan_quality({{"parts", ordered_json::array()}}, {}, std::nullopt);
  EXPECT_EQ(empty["structure_match"]["parts_match"], true);
  EXPECT_TRUE(empty["structure_match"]["expected_parts"].is_null());
  EXPECT_EQ(empty["title_quality"]["avg_length"], 0.0);
  EXPECT_EQ(empty["conflict_density"], 0.0);

  // A part that is a plain string is refused with an exception, not skipped.
  EXPECT_THROW(evaluate_macro_plan_quality({{"parts", {"部"}}}, {}, std::nullopt),
               std::invalid_argument);
}

}  // namespace
