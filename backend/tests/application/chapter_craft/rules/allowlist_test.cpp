/*
 * Checks how an AllowlistManager turns a scene type's rule into prompt text: what is exempt, what
 * stays forbidden and how densely a pattern may appear. The manager starts with six scene types,
 * and add_custom_rule() adds to them or replaces one by name. Lookups for an unknown type end at
 * the "default" rule, so replacing that rule changes the text of every type without its own. The
 * expected strings are compared whole, so wording, order and number format all count. The last
 * test renders and adds rules on two threads.
 */
#include "application/chapter_craft/rules/allowlist.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vellumor::application::chapter_craft::rules {
namespace {

TEST(AllowlistTest, DefaultBlockForbidsEverythingAtDensityZero) {
  AllowlistManager manager;
  EXPECT_EQ(
      manager.generate_allowlist_block("default"),
      "━━━ 场景化豁免白名单 ━━━\n\n"
      "当前场景类型：默认\n\n"
      "以下模式在本场景中被豁免（可以正常使用）：\n"
      "无（当前场景下所有AI味模式均被禁止）\n\n"
      "以下模式仍然被禁止：\n"
      "叙事、句式、声线、微表情、比喻、环境、生理性、节奏（这些分类下的模式仍然被禁止）\n\n"
      "注意：豁免不等于滥用。即使在允许的场景中，也要控制密度——同一模式每1000字最多出现0.0次。");
}

// The forbidden text is the fixed list of eight categories minus those the scene allows, in the
// list's own order. Battle allows 生理性, so seven remain.
TEST(AllowlistTest, StillForbiddenCategoriesPerScene) {
  AllowlistManager manager;
  struct Case {
    const char* scene_type;
    const char* forbidden;
  };
  const Case kCases[] = {
      {"battle", "叙事、句式、声线、微表情、比喻、环境、节奏（这些分类下的模式仍然被禁止）"},
      // "环境模板" is outside the vocabulary and removes nothing.
      {"horror", "叙事、句式、声线、微表情、比喻、环境、节奏（这些分类下的模式仍然被禁止）"},
      {"suspense", "叙事、句式、声线、比喻、环境、生理性、节奏（这些分类下的模式仍然被禁止）"},
      {"unknown-scene",
       "叙事、句式、声线、微表情、比喻、环境、生理性、节奏（这些分类下的模式仍然被禁止）"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.scene_type);
    EXPECT_EQ(manager.get_forbidden_patterns_text(c.scene_type), c.forbidden);
  }
  // Allows all eight categories in reverse order. Nothing is left to forbid, so a fixed phrase
  // replaces the list.
  manager.add_custom_rule(
      {"all", {"节奏", "生理性", "微表情", "环境", "比喻", "声线", "句式", "叙事"}, {}, 1.0, ""});
  EXPECT_EQ(manager.get_forbidden_patterns_text("all"), "无（注意密度限制）");
}

TEST(AllowlistTest, ExemptionsKeepTheOrderGivenAndPrintDensityShortest) {
  AllowlistManager manager;
  EXPECT_EQ(manager.get_allowed_patterns_text("revelation"),
            "分类豁免：生理性、微表情\n具体模式豁免：呼吸一窒、指尖泛白、瞳孔骤缩、心脏猛地一缩\n密"
            "度限制：每千字最多2.0次");
  EXPECT_EQ(manager.get_allowed_patterns_text("suspense"),
            "分类豁免：微表情\n具体模式豁免：瞳孔微缩、目光微动\n密度限制：每千字最多0.5次");
  // The repeated category is printed once, and the empty pattern list leaves out its line. The
  // density prints as 0.75, while whole numbers keep one decimal, as in 2.0.
  manager.add_custom_rule({"chase", {"节奏", "节奏"}, {}, 0.75, ""});
  EXPECT_EQ(manager.get_allowed_patterns_text("chase"),
            "分类豁免：节奏\n密度限制：每千字最多0.75次");
  // An allowed category admits any pattern name, even "x". In battle 比喻 is not allowed, so there
  // only a pattern named by the rule itself passes.
  EXPECT_TRUE(manager.is_allowed("confession", "微表情", "x"));
  EXPECT_TRUE(manager.is_allowed("battle", "比喻", "血液沸腾"));
  EXPECT_FALSE(manager.is_allowed("battle", "比喻", "指尖泛白"));
  EXPECT_EQ(manager.get_rule("nothing-here").scene_type, "default");
}

TEST(AllowlistTest, NewTypesGoLastAndReplacedTypesKeepTheirPlace) {
  AllowlistManager manager;
  manager.add_custom_rule({"duel", {"生理性"}, {}, 1.0, "决斗"});
  // Replaces the rule in place: battle stays second in the list, while the new duel goes last.
  manager.add_custom_rule({"battle", {}, {"刀光"}, 3.0, "换过"});
  EXPECT_EQ(manager.list_scene_types(),
            (std::vector<std::string>{"default", "battle", "suspense", "horror", "confession",
                                      "revelation", "duel"}));
  EXPECT_EQ(manager.get_rule("battle").description, "换过");
  // A replaced default is the new fallback of every type without a rule.
  manager.add_custom_rule({"default", {"叙事"}, {}, 0.5, ""});
  EXPECT_EQ(manager.get_allowed_patterns_text("elsewhere"),
            "分类豁免：叙事\n密度限制：每千字最多0.5次");
}

TEST(AllowlistTest, RulesAddedWhileOthersRenderLeaveEveryBlockWhole) {
  // Routes add rules while prompt builders render: no render may see a
  // half-written rule list or a stale cached block after the last change.
  AllowlistManager manager;
  std::thread writer([&] {
    for (int index = 0; index < 300; ++index) {
      manager.add_custom_rule({"scene" + std::to_string(index), {"比喻"}, {}, 1.0, ""});
    }
  });
  for (int index = 0; index < 300; ++index) {
    // The writer never touches battle, so its heading must be intact in every round, whatever is
    // being added meanwhile.
    const std::string block = manager.generate_allowlist_block("battle");
    ASSERT_NE(block.find("当前场景类型：战斗"), std::string::npos);
    manager.list_scene_types();
  }
  writer.join();
  // The 6 built-in types plus the 300 added ones; counted after join(), when the writer has
  // finished.
  EXPECT_EQ(manager.list_scene_types().size(), 306u);
}

}  // namespace
}  // namespace vellumor::application::chapter_craft::rules
