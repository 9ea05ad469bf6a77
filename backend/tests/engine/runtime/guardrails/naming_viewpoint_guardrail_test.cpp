// Naming and viewpoint dimensions.

#include <gtest/gtest.h>

#include "engine/runtime/guardrails/naming_guardrail.h"
#include "engine/runtime/guardrails/viewpoint_guardrail.h"

namespace vellumor::engine::guardrails {
namespace {

TEST(NamingGuardrail, ScoresNamesByEra) {
  struct Case {
    std::vector<std::string> names;
    const char* era;
    double score;
    std::vector<std::string> types;
  };
  // The rows fix the price of each finding. 王伟 loses 0.03 in a modern setting for the common
  // surname, 0.05 more in a mixed one for the era mismatch, and 0.02 more in an ancient one for
  // lacking a compound surname: 1 - 0.10 = 0.9. 明月 pays the last two, giving 0.93. Ten times 王伟
  // loses 10 × 0.10 and reaches 0. Empty and one-character names cost nothing.
  const std::vector<Case> cases = {
      {{"李逸"}, "ancient", 0.95, {"俗套姓氏", "建议使用复姓"}},
      {{"王伟"}, "ancient", 0.9, {"俗套姓氏", "时代背景不匹配", "建议使用复姓"}},
      {{"欧阳澈"}, "ancient", 1.0, {}},
      {{"司马霜"}, "ancient", 1.0, {}},
      {{"王伟"}, "modern", 0.97, {"俗套姓氏"}},
      {{"王伟"}, "mixed", 0.92, {"俗套姓氏", "时代背景不匹配"}},
      {{"明月"}, "ancient", 0.93, {"时代背景不匹配", "建议使用复姓"}},
      {{"", "苏"}, "ancient", 1.0, {}},
      {std::vector<std::string>(10, "王伟"), "ancient", 0.0, {}},
  };
  NamingGuardrail guardrail;
  for (const auto& c : cases) {
    auto result = guardrail.check(c.names, c.era);
    EXPECT_NEAR(result.score, c.score, 1e-9) << c.names[0] << " " << c.era;
    // The ten-name row is there for its score, so its long list of repeated findings is not
    // compared.
    if (c.names.size() < 10) {
      std::vector<std::string> types;
      for (const auto& violation : result.violations) types.push_back(violation.type_name());
      EXPECT_EQ(types, c.types) << c.names[0];
    }
  }
  // Findings keep the order of the first row above: index 0 is the surname, index 1 the
  // compound-surname advice.
  auto li = guardrail.check({"李逸"}).violations;
  EXPECT_EQ(li[0].suggestion, "姓氏'李'过于常见，考虑使用更有个性的姓氏");
  EXPECT_EQ(li[1].suggestion, "两字名辨识度较低，可考虑复姓如诸葛、司马、慕容+名");
}

TEST(NamingGuardrail, SuggestsFiveNames) {
  auto names = NamingGuardrail().suggest_name("modern", "女");
  ASSERT_EQ(names.size(), 5u);
  // size() counts bytes, and each of these ideographs takes three bytes in UTF-8, hence 6.
  for (const auto& name : names) EXPECT_EQ(name.size(), 6u) << name;  // two ideographs
}

TEST(ViewpointGuardrail, ScoresSelectionLeaksAndBinding) {
  // 林舟 holds the viewpoint, so thoughts given to 沈青 count as a leak.
  const nlohmann::json pair = {{"viewpoint_character", "林舟"},
                               {"characters_present", {"林舟", "沈青"}}};
  auto with_facts = pair;
  // 沈青 knows nothing and 林舟 knows two facts, so the scene's viewpoint is not with the least
  // informed character, which costs 0.06.
  with_facts["information_asymmetry"] = {{"林舟", {{"known_facts", {"a", "b"}}}},
                                         {"沈青", {{"known_facts", nlohmann::json::array()}}}};
  struct Case {
    const char* name;
    std::string text;
    nlohmann::json scene;
    nlohmann::json foreshadows;
    double score;
    std::vector<std::string> types;
  };
  // In the first leak row ，一二三 puts four characters between the name and 心想; one more character,
  // or a line feed, breaks the match. Binding is judged for weights strictly above 0.8: 0.81 at
  // level 2 is a finding, 0.8 at level 1 is not. Level 3 is enough even for 0.95, and a thread
  // without a weight is passed over.
  const std::vector<Case> cases = {
      {"leak within four", "沈青，一二三心想", pair, nullptr, 0.88, {"viewpoint_leak"}},
      {"five between", "沈青，一二三四心想", pair, nullptr, 1.0, {}},
      {"across a line", "沈青\n心想", pair, nullptr, 1.0, {}},
      {"least informed elsewhere", "", with_facts, nullptr, 0.94, {"suboptimal_viewpoint"}},
      {"weight 0.81 at faction",
       "",
       pair,
       {{{"description", "玉佩"}, {"emotional_weight", 0.81}, {"binding_level", 2}}},
       0.895,
       {"weak_binding"}},
      {"weight 0.8", "", pair, {{{"emotional_weight", 0.8}, {"binding_level", 1}}}, 1.0, {}},
      {"weight 0.95 at event",
       "",
       pair,
       {{{"emotional_weight", 0.95}, {"binding_level", 3}}},
       1.0,
       {}},
      {"no weight", "", pair, {{{"binding_level", 1}}}, 1.0, {}},
  };
  ViewpointGuardrail guardrail;
  for (const auto& c : cases) {
    auto result = guardrail.check(c.text, c.scene, c.foreshadows);
    EXPECT_NEAR(result.score, c.score, 1e-9) << c.name;
    std::vector<std::string> types;
    for (const auto& violation : result.violations) types.push_back(violation.violation_type);
    EXPECT_EQ(types, c.types) << c.name;
  }
  // Repeats the weak binding with weight 0.9 to fix how the message prints the weight and names
  // the level.
  auto binding = guardrail.check(
      "", pair, {{{"description", "玉佩"}, {"emotional_weight", 0.9}, {"binding_level", 2}}});
  EXPECT_EQ(binding.violations[0].description,
            "核心伏笔'玉佩'(权重0.9)仅绑定到势力层级，格局不够大");
}

TEST(ViewpointGuardrail, RanksCandidatesStably) {
  ViewpointGuardrail guardrail;
  // An empty list is answered with a reason text rather than an error.
  EXPECT_EQ(guardrail.recommend_viewpoint(nlohmann::json::array())["reasoning"], "无角色信息");
  // 甲 and 乙 carry nothing but a name and so tie; they must keep their input order among the
  // alternatives. 丙 comes last in the input but wins with no knowledge, no power and full
  // involvement, so position does not decide the winner.
  auto ranked = guardrail.recommend_viewpoint(
      {{{"name", "甲"}},
       {{"name", "乙"}},
       {{"name", "丙"}, {"knowledge_level", 0}, {"power_level", 0}, {"involvement", 1}}});
  EXPECT_EQ(ranked["recommended"], "丙");
  EXPECT_EQ(ranked["reasoning"].size(), 3u);
  EXPECT_EQ(ranked["alternatives"], nlohmann::ordered_json({"甲", "乙"}));
}

}  // namespace
}  // namespace vellumor::engine::guardrails
