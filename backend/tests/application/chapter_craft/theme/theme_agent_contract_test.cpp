// The agent and skill contracts: effective texts come from the prompt library
// only, never from the built-in texts, and a broken library or skill adds
// nothing instead of failing.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "application/chapter_craft/theme/agents/builtin_theme_agents.h"
#include "application/chapter_craft/theme/theme_agent.h"

namespace vellumor::application::chapter_craft {
namespace {

// A library of theme node texts by "<genre>-<method>"; `broken` throws.
struct FakeThemeLibrary {
  std::map<std::string, std::string> texts;
  bool broken = false;
  // Mutable because reader() is const and its callback still has to log the requests.
  mutable std::vector<std::string> reads;

  // The callback keeps a pointer to this library, so the library must outlive the agent that holds
  // the reader. In return, later changes to texts or broken take effect on the next read.
  ThemeTextReader reader() const {
    return [this](const std::string& genre, const std::string& method) -> std::string {
      // Logged before the throw, so failed reads are counted too.
      reads.push_back(genre + "-" + method);
      if (broken) throw std::runtime_error("library unavailable");
      const auto found = texts.find(genre + "-" + method);
      return found == texts.end() ? "" : found->second;
    };
  }
};

// A skill with fixed answers, built to fail on request. It overrides the context, beat and audit
// hooks, all of which throw when throws is set, and leaves the prompt hook to the base class.
class ScriptedSkill : public ThemeSkill {
 public:
  ScriptedSkill(std::string key, std::string name, std::vector<std::string> audit,
                bool throws = false)
      : key_(std::move(key)), name_(std::move(name)), audit_(std::move(audit)), throws_(throws) {}
  std::string skill_key() const override { return key_; }
  std::string skill_name() const override { return name_; }
  std::string on_context_build(const std::string&, int, const std::string&,
                               const std::string&) const override {
    if (throws_) throw std::runtime_error("skill broke");
    return name_ + "的上下文";
  }
  std::string on_beat_enhance(const std::string&, const std::string&, int,
                              const std::string&) const override {
    if (throws_) throw std::runtime_error("skill broke");
    return name_ + "的节拍";
  }
  std::vector<std::string> on_audit_enhance(int, const std::string&,
                                            const std::string&) const override {
    if (throws_) throw std::runtime_error("skill broke");
    return audit_;
  }

 private:
  std::string key_, name_;
  std::vector<std::string> audit_;
  bool throws_;
};

// The smallest agent the tests need: it names itself and exposes a skill list they can fill.
// Everything else is the behaviour of the base class.
class SkilledAgent : public ThemeAgent {
 public:
  std::vector<std::shared_ptr<const ThemeSkill>> skills;
  std::string genre_key() const override { return "xuanhuan"; }
  std::string genre_name() const override { return "玄幻"; }
  std::vector<std::shared_ptr<const ThemeSkill>> get_skills() const override { return skills; }
};

TEST(ThemeAgentContractTest, WithoutThemeNodesEveryEffectiveTextIsEmptyThoughTheBuiltInsAreNot) {
  FakeThemeLibrary library;
  const XuanhuanThemeAgent agent(library.reader());
  // The built-in persona is there, but the effective one stays empty: built-in text is not used as
  // a fallback when the library has no node.
  EXPECT_FALSE(agent.get_system_persona().empty());
  EXPECT_EQ(agent.get_effective_system_persona(), "");
  EXPECT_TRUE(agent.get_effective_writing_rules().empty());
  EXPECT_EQ(agent.get_effective_context_directives("n1", 3, "对决").to_context_text(), "");
  // Exactly the seven nodes of the genre were asked for.
  EXPECT_EQ(library.reads.size(), 7u);
  EXPECT_EQ(library.reads.front(), "xuanhuan-system_persona");
}

TEST(ThemeAgentContractTest, RulesTextIsCutIntoStrippedNonBlankLines) {
  FakeThemeLibrary library;
  // Leading spaces, a tab and whitespace-only lines are mixed in. The number and the dash at the
  // start of a rule are part of its text and are kept.
  library.texts["xuanhuan-writing_rules"] = "\n\n  1. 招式要具体  \n\n\t- 境界要递进\n \n";
  const XuanhuanThemeAgent agent(library.reader());
  EXPECT_EQ(agent.get_effective_writing_rules(),
            (std::vector<std::string>{"1. 招式要具体", "- 境界要递进"}));
}

TEST(ThemeAgentContractTest, DirectivesAreReadFieldByFieldAndRenderOnlyWhatIsSet) {
  FakeThemeLibrary library;
  library.texts["xuanhuan-ctx_taboos"] = "- 不要出现手机";
  const XuanhuanThemeAgent agent(library.reader());
  EXPECT_EQ(agent.get_effective_context_directives("", 0, "").to_context_text(),
            "【题材禁忌】\n- 不要出现手机");
  // Changed after the agent was built and already asked once, so the second result shows that the
  // texts are read again on each call.
  library.texts["xuanhuan-ctx_world_rules"] = "九重天";
  // World rules come before taboos although they were added later: the rendering has a fixed
  // order, with a blank line between blocks.
  EXPECT_EQ(agent.get_effective_context_directives("", 0, "").to_context_text(),
            "【世界观规则】\n九重天\n\n【题材禁忌】\n- 不要出现手机");
}

TEST(ThemeAgentContractTest, ABrokenLibraryYieldsEmptyTextsNotAnError) {
  FakeThemeLibrary library;
  library.texts["xuanhuan-system_persona"] = "人设";
  // The persona text is present, so an empty answer can come only from the failed read and not
  // from a missing node.
  library.broken = true;
  const XuanhuanThemeAgent agent(library.reader());
  EXPECT_EQ(agent.get_from_registry("system_persona"), "");
  EXPECT_EQ(agent.get_effective_system_persona(), "");
  EXPECT_TRUE(agent.get_effective_writing_rules().empty());
}

TEST(ThemeAgentContractTest, AFailingSkillContributesNothingWhileTheOthersStillDo) {
  SkilledAgent agent;
  // The failing skill stands in the middle, which shows that the loop goes on after the exception
  // instead of ending with what it had.
  agent.skills = {
      std::make_shared<ScriptedSkill>("a", "甲", std::vector<std::string>{"甲一", "甲二"}),
      std::make_shared<ScriptedSkill>("b", "乙", std::vector<std::string>{"乙一"}, /*throws=*/true),
      std::make_shared<ScriptedSkill>("c", "丙", std::vector<std::string>{"丙一"})};
  EXPECT_EQ(agent.invoke_skills_audit(1, "正文", "大纲"),
            (std::vector<std::string>{"甲一", "甲二", "丙一"}));
  // Context blocks are headed by the skill's name and separated by a blank line. Beat texts,
  // checked next, are joined by a single newline without headings.
  EXPECT_EQ(agent.invoke_skills_context("n1", 1, "大纲", ""),
            "【甲】\n甲的上下文\n\n【丙】\n丙的上下文");
  EXPECT_EQ(agent.invoke_skills_beat("描述", "action", 1, "大纲"), "甲的节拍\n丙的节拍");
  // No skill here overrides the prompt hook, so there is nothing to join.
  EXPECT_EQ(agent.invoke_skills_prompt("system", ""), "");
}

TEST(ThemeAgentContractTest, GetSkillFindsTheFirstSkillOfAKey) {
  SkilledAgent agent;
  const auto first = std::make_shared<ScriptedSkill>("same", "甲", std::vector<std::string>{});
  // Both skills have the key "same" and differ in name, so the lookup has to settle the tie by
  // list order. The check below compares pointers, not keys.
  agent.skills = {first, std::make_shared<ScriptedSkill>("same", "乙", std::vector<std::string>{})};
  EXPECT_EQ(agent.get_skill("same"), first);
  EXPECT_EQ(agent.get_skill("missing"), nullptr);
  EXPECT_EQ(first->to_string(), "<ThemeSkill:same(甲)>");
  EXPECT_EQ(agent.to_string(), "<ThemeAgent:xuanhuan(玄幻)>");
}

TEST(ThemeAgentContractTest, TheBaseContractHasNoOpeningBeatsAndEmptyDefaults) {
  const SkilledAgent agent;
  // Chapters 1 to 3 are included because the built-in genres have opening beats there; an agent
  // that does not define them gives no value for any of these numbers.
  for (int chapter : {0, 1, 2, 3, 4})
    EXPECT_FALSE(agent.get_opening_beats(chapter).has_value()) << chapter;
  EXPECT_TRUE(agent.get_beat_templates().empty());
  EXPECT_EQ(agent.get_buffer_chapter_template("大纲"), "");
  // 对决 adds checks for the xuanhuan agent, but this agent merely shares its genre key. The
  // triggers belong to the class, not to the key.
  EXPECT_TRUE(agent.get_audit_criteria(1, "对决").quality_checks.empty());
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
