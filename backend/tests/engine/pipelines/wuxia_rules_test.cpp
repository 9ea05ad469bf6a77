// The wuxia checks: one combat-logic finding at most, slang words once each
// in list order, and kills that do not cross a line.

#include "engine/pipelines/wuxia_rules.h"

#include <gtest/gtest.h>

namespace vellumor::engine::pipelines {
namespace {

// Joins type and description into one string, so a single comparison checks the number, order and
// wording of the findings.
std::vector<std::string> wuxia_types_of(const nlohmann::ordered_json& violations) {
  std::vector<std::string> types;
  for (const auto& violation : violations) {
    types.push_back(violation["type"].get<std::string>() + ":" +
                    violation["description"].get<std::string>());
  }
  return types;
}

TEST(WuxiaRulesTest, FindsOneHitKillsAndSlang) {
  const std::string kCombat = "combat_logic:出现无铺垫的一招秒杀，可能违反武功逻辑";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> types;
  };
  // The gap between move and kill counts characters, not bytes: 之内便已 is four characters but twelve
  // bytes in UTF-8, and still matches. A line break ends the search, and text matching both kill
  // patterns still gives one finding. Repeated slang is reported once, so three uses of 搞定 give a
  // single entry.
  const Case cases[] = {
      {"both kill patterns give one finding",
       "他一招秒杀了来敌。片刻后又随手一掌击毙一人。",
       {kCombat}},
      {"second pattern alone", "老者随手一挥灭了灯。", {kCombat}},
      {"a move at a line end and the kill on the next line", "他使出一招\n秒杀之势却未成。", {}},
      {"up to four characters between", "一招之内便已毙命", {kCombat}},
      {"five characters between is too far", "一招一式皆有来历毙命", {}},
      {"slang three and one times, in list order",
       "搞定了。666！搞定。又搞定。",
       {"modern_slang:武侠文中出现现代口语：搞定", "modern_slang:武侠文中出现现代口语：666"}},
      {"slang is case-sensitive", "YYDS", {}},
      {"clean chapter", "剑光一闪，二人各退三步。", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wuxia_types_of(wuxia_violations(c.text)), c.types);
  }
}

TEST(WuxiaRulesTest, ViolationMapsCarryTheirKeysInOrder) {
  // One short text triggers both checks. The combat finding comes first, and the two differ in
  // severity, 0.7 against 0.8.
  const auto violations = wuxia_violations("一招击杀。离谱");
  ASSERT_EQ(violations.size(), 2u);
  EXPECT_EQ(violations[0].dump(),
            R"({"dimension":"wuxia","type":"combat_logic","severity":0.7,)"
            R"("description":"出现无铺垫的一招秒杀，可能违反武功逻辑",)"
            R"("suggestion":"如确需秒杀，前面应有充分铺垫（暗器/毒/偷袭/境界碾压）"})");
  EXPECT_EQ(violations[1].dump(),
            R"({"dimension":"wuxia","type":"modern_slang","severity":0.8,)"
            R"("description":"武侠文中出现现代口语：离谱","suggestion":"替换为古白话表达"})");
}

TEST(WuxiaRulesTest, RulesBlockIsTheFixedText) {
  // The block brings its own leading blank line and final newline, so it can be appended to a
  // context without a separator. Changing either would shift the text the wuxia context step
  // leaves.
  EXPECT_EQ(std::string(kWuxiaRulesBlock),
            "\n\n【武侠补充规则】\n1. 同境界看功法，跨境界需有合理铺垫，禁止无铺垫一招秒杀\n"
            "2. 对白半文半白，禁止现代网络用语\n3. 打斗一招一式有名字，简洁有力，不堆砌形容词\n");
}

}  // namespace
}  // namespace vellumor::engine::pipelines
