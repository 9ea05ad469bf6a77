// The prose discipline block and the bible characters' checkable states.

#include <gtest/gtest.h>

#include "application/workflows/prose_discipline.h"
#include "common/text/unicode.h"

namespace vellumor::application::workflows {
namespace {

using Json = nlohmann::ordered_json;

// The beat rule needs both beat mode and a target of at most 900. The pairs 900 and 901 pin that
// edge, and a target of 0 still counts as given, unlike nullopt.
TEST(ProseDisciplineTest, BeatRuleOnlyForTightBeatTargets) {
  const struct {
    bool beat_mode;
    std::optional<int> target;
    bool beat_rule;
  } kCases[] = {{false, std::nullopt, false}, {false, 300, false}, {true, 901, false},
                {true, std::nullopt, false},  {true, 900, true},   {true, 0, true}};
  for (const auto& c : kCases) {
    const std::string block = build_prose_discipline_block(c.beat_mode, c.target);
    EXPECT_EQ(block.rfind("━━━ 行文戒律（反八股 / 控水分）━━━\n\n**纠正式对照（全章禁止）**：", 0),
              0u);
    // The beat rule adds two lines to the twelve of the plain block and ends up as its last line,
    // which the next check relies on.
    EXPECT_EQ(text::split(block, "\n").size(), c.beat_rule ? 14u : 12u) << c.target.value_or(-1);
    const std::string last = text::split(block, "\n").back();
    EXPECT_EQ(last.rfind(c.beat_rule ? "**节拍**：" : "**内心独白膨胀（禁止连续排比）**：", 0), 0u)
        << last;
  }
}

// A tag is cut from the text by pattern, not by a word list: before 能力 the characters in front are
// taken as they stand, so 觉醒了瞬移能力 gives 了瞬移系 with its particle. The list stops at eight tags, so
// 壬系, the ninth, is dropped.
TEST(ProseDisciplineTest, AbilityTags) {
  const struct {
    const char* text;
    std::vector<std::string> tags;
  } kCases[] = {
      {"他擅长火系魔法", {"火系"}},
      {"觉醒了瞬移能力", {"了瞬移系"}},
      {"一个普通人", {}},
      {"甲系、乙系、丙系、丁系、戊系、己系、庚系、辛系、壬系",
       {"甲系", "乙系", "丙系", "丁系", "戊系", "己系", "庚系", "辛系"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(extract_ability_tags(c.text), c.tags) << c.text;
}

// A character is keyed by id, or by character_id when id is empty; one with neither is left out. A
// mental state of normal, in whatever case, says nothing to check, so c3 has no entry at all. The
// empty rank and the empty taboo vanish, and 背叛 is trimmed.
TEST(ProseDisciplineTest, CharacterStatesKeepOnlyWhatIsSet) {
  const Json bible{{"characters",
                    {{{"id", "c1"},
                      {"mental_state", "normal"},
                      {"description", "他擅长火系魔法"},
                      {"attributes", {{"magic_type", "冰系"}, {"rank", ""}}},
                      {"moral_taboos", {" 背叛 ", ""}}},
                     {{"id", ""}, {"character_id", "c2"}, {"mental_state", "焦虑"}},
                     {{"name", "无名"}, {"mental_state", "焦虑"}},
                     {{"id", "c3"}, {"mental_state", "NORMAL"}}}}};
  const Json states = extract_bible_entity_states(bible);
  EXPECT_EQ(
      states,
      (Json{
          {"c1", {{"magic_type", "冰系"}, {"moral_taboos", {"背叛"}}, {"ability_tags", {"火系"}}}},
          {"c2", {{"mental_state", "焦虑"}}}}));
}

}  // namespace
}  // namespace vellumor::application::workflows
