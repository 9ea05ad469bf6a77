/*
 * Checks how an outline and a chapter bundle become the fixed set of chapter variables. The first
 * test feeds bundles to planning_section alone and looks at which blocks survive; the second
 * builds a whole snapshot and checks the key order and several values. The texts are compared as
 * complete strings, so a changed heading, line break or punctuation mark fails them.
 */
#include "interfaces/api/generation/chapter_variable_snapshot.h"

#include <gtest/gtest.h>

namespace vellumor::interfaces {
namespace {

using Json = nlohmann::ordered_json;

// Follows the last block once, after one blank line, however many blocks there are.
constexpr const char* kClosing = "\n\n以上约束须与本章大纲及后文 Bible/摘要一致；不得与之矛盾。\n";

TEST(ChapterVariableSnapshotTest, PlanningSectionKeepsOnlyRealConstraints) {
  const struct {
    const char* label;
    Json bundle;
    const char* blocks;  // the section without its closing sentence; "" for none
  } kCases[] = {
      {"nothing", Json::object(), ""},
      {"placeholders only",
       {{"storyline_context", " Storyline context unavailable "},
        {"plot_tension", "No plot arc defined"}},
       ""},
      {"style only", {{"style_summary", " 冷峻 "}}, "【风格约束】\n冷峻"},
      {"all three",
       {{"storyline_context", "主线"}, {"plot_tension", "升温"}, {"style_summary", "冷峻"}},
       "【故事线 / 里程碑】\n主线\n【情节节奏 / 张力控制（必须遵守）】\n升温\n【风格约束】\n冷峻"},
      {"tension placeholder",
       {{"plot_tension", "Plot tension unavailable"}, {"storyline_context", "主线"}},
       "【故事线 / 里程碑】\n主线"},
  };
  for (const auto& c : kCases) {
    // With no block left the whole section must be empty, so the closing sentence never stands
    // alone.
    const std::string expected = *c.blocks ? std::string(c.blocks) + kClosing : std::string();
    EXPECT_EQ(planning_section(c.bundle), expected) << c.label;
  }
}

TEST(ChapterVariableSnapshotTest, SnapshotHoldsExactlyItsKeys) {
  // One genre object is valid, one is a string and genre_rhythm_constraints is missing, so the
  // three cases are met in one bundle.
  const Json bundle{{"context", "前情"},
                    {"voice_anchors", "林舟：话少"},
                    {"genre_reader_contract", {{"hook", "悬念"}}},
                    {"genre_opening_profile", "not an object"}};
  const Json snapshot = build_chapter_variable_snapshot("大纲", bundle, 2800);
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "outline", "context", "planning_section", "voice_block", "genre_profile_block",
                "genre_opening_profile", "genre_reader_contract", "genre_rhythm_constraints",
                "length_rule", "beat_extra", "beat_section", "fact_lock", "behavior_protocol",
                "character_state_lock", "allowlist_block", "nervous_habits"}));
  EXPECT_EQ(snapshot["voice_block"],
            "\n【角色声线与肢体语言（Bible 锚点，必须遵守）】\n林舟：话少\n\n");
  // A string where an object is due is replaced by {}.
  EXPECT_EQ(snapshot["genre_opening_profile"], Json::object());
  EXPECT_EQ(snapshot["genre_profile_block"],
            "【类型开篇画像 / 读者契约 / 节奏约束】\n{\n  \"genre_opening_profile\": {},\n  "
            "\"genre_reader_contract\": {\n"
            "    \"hook\": \"悬念\"\n  },\n  \"genre_rhythm_constraints\": {}\n}\n\n");
  // The third argument, 2800, is written into the sentence.
  EXPECT_EQ(snapshot["length_rule"],
            "7. 【章节字数指引】本章目标约 2800 "
            "字。完整覆盖下方大纲的所有要点，字数不足时优先补充对话与场景细节，"
            "禁止重复情节水字；用完整句收束，不要戛然而止。");
  EXPECT_EQ(snapshot["fact_lock"], "");
}

}  // namespace
}  // namespace vellumor::interfaces
