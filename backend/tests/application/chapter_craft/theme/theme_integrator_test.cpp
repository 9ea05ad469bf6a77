// The theme integrator: one agent resolved once per integrator, its persona
// and rules blocks from the prompt library, battle guides by keyword, and a
// guarded process-wide instance.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "application/chapter_craft/theme/battle_trigger.h"
#include "application/chapter_craft/theme/theme_agent_registry.h"
#include "application/chapter_craft/theme/theme_integrator.h"

namespace vellumor::application::chapter_craft {
namespace {

// Builds a registry whose prompt texts come from a small in-memory map, so each test decides which
// theme nodes exist. A ThemeIntegrator takes that registry, and initialize must run first because
// it picks the agent; the persona, rules and beat builders then work from that choice. Keys have
// the form genre-method, such as "wuxia-writing_rules", and an absent key reads as an empty
// string, which makes the matching block disappear. The map is captured by value, so the reader
// stays valid after this function returns.
std::shared_ptr<GenreThemeAgentRegistry> registry_over(std::map<std::string, std::string> texts) {
  auto registry = std::make_shared<GenreThemeAgentRegistry>(
      [texts](const std::string& genre, const std::string& method) {
        const auto found = texts.find(genre + "-" + method);
        return found == texts.end() ? std::string() : found->second;
      });
  registry->auto_discover();
  return registry;
}

// A second initialize also returns true but changes nothing, so its result does not tell a caller
// that the requested genre took effect. Changing genre takes a new integrator.
TEST(ThemeIntegratorTest, ResolvesTheAgentOnceAndKeepsIt) {
  ThemeIntegrator integrator(registry_over({}));
  EXPECT_TRUE(integrator.initialize(std::string_view("玄幻 / 高武世界")));
  EXPECT_EQ(integrator.get_theme_agent()->genre_key(), "xuanhuan");
  EXPECT_TRUE(integrator.initialize(std::string_view("romance")));
  EXPECT_EQ(integrator.get_theme_agent()->genre_key(), "xuanhuan");
  // An agent but no theme nodes: no persona or rules block.
  EXPECT_EQ(integrator.build_system_persona(), "");
  EXPECT_EQ(integrator.build_writing_rules(), "");
}

// No genre, a blank genre and an unknown genre must behave alike: initialize succeeds, the agent
// is null, and only output that needs no agent is left.
TEST(ThemeIntegratorTest, WithoutAnAgentOnlyTheParagraphRulesAndKeywordGuidesRemain) {
  for (const std::optional<std::string_view> genre :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>("不存在的题材")}) {
    ThemeIntegrator integrator(registry_over({}));
    EXPECT_TRUE(integrator.initialize(genre));
    EXPECT_EQ(integrator.get_theme_agent(), nullptr);
    EXPECT_EQ(integrator.build_system_persona(), "");
    EXPECT_EQ(integrator.build_writing_rules(), "");
    EXPECT_EQ(integrator.build_format_rules().rfind("【分段与段落法则（必须遵守）】\n1. ", 0), 0u);
    // With no agent to add anything, the enhancement is exactly the shared battle guide when the
    // beat describes a fight, and empty otherwise.
    EXPECT_EQ(integrator.build_beat_enhancement("他一拳打去", "", 1, ""),
              BattleTrigger::get_battle_enhancement_prompt());
    EXPECT_EQ(integrator.build_beat_enhancement("两人喝茶", "", 1, "闲话家常"), "");
  }
}

// The persona text is wrapped under its heading as one block, while the rules text is split into
// lines: each is trimmed, blank ones are dropped, and the rest get a "- " prefix. The three lines
// given here therefore become two bullets.
TEST(ThemeIntegratorTest, PersonaAndRulesBlocksComeFromTheLibrary) {
  ThemeIntegrator integrator(
      registry_over({{"wuxia-system_persona", "老派武侠作者"},
                     {"wuxia-writing_rules", "招式有名\n\n  对白半文半白 "}}));
  ASSERT_TRUE(integrator.initialize(std::string_view("江湖")));
  EXPECT_EQ(integrator.build_system_persona(), "\n【作家风格】\n老派武侠作者\n");
  EXPECT_EQ(integrator.build_writing_rules(), "\n【题材专项规则】\n- 招式有名\n- 对白半文半白\n");
}

// Two routes lead to the guide. A battle keyword in the outline is enough by itself, even in a
// yawn (打 in 打了个哈欠). Escalation wording such as 报仇 counts only with the focus action, emotion or
// suspense, and a focus without any such wording does nothing.
TEST(ThemeIntegratorTest, BattleGuidesFollowKeywordsAndEscalationNeedsAFocus) {
  const struct {
    const char* outline;
    const char* focus;
    bool guide;
  } kCases[] = {
      {"他打了个哈欠", "", true},  // single characters count
      {"十年之后回来报仇", "", false},
      {"十年之后回来报仇", "action", true},
      {"十年之后回来报仇", "emotion", true},
      {"十年之后回来报仇", "suspense", true},
      {"十年之后回来报仇", "dialogue", false},
      {"午后喝茶", "action", false},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(std::string(row.outline) + " / " + row.focus);
    EXPECT_EQ(BattleTrigger::should_inject_battle_skill(row.outline, "", row.focus), row.guide);
  }
  // The second argument is searched as well, so an empty first one does not rule out a battle.
  EXPECT_TRUE(BattleTrigger::detect_battle_scene("", "双方对峙"));
  const std::string guide = BattleTrigger::get_battle_enhancement_prompt("action");
  // The "action" focus gives the same text as the default.
  EXPECT_EQ(guide, BattleTrigger::get_battle_enhancement_prompt());
  EXPECT_EQ(std::count(guide.begin(), guide.end(), '\n'), 7);
}

// The outline decides which template applies: an auction outline yields four beats, and one that
// matches no template yields an empty list rather than a generic set.
TEST(ThemeIntegratorTest, BeatTemplatesComeFromTheFirstMatchingTemplate) {
  ThemeIntegrator integrator(registry_over({}));
  ASSERT_TRUE(integrator.initialize(std::string_view("xuanhuan")));
  const auto beats = integrator.get_beat_templates(3, "坊市拍卖会上竞价");
  ASSERT_EQ(beats.size(), 4u);
  EXPECT_EQ(beats[0]["target_words"], 500);
  EXPECT_EQ(beats[0]["focus"], "sensory");
  for (const auto& beat : beats) EXPECT_TRUE(beat["expansion_hints"].empty());
  EXPECT_TRUE(integrator.get_beat_templates(3, "山间小憩").empty());
}

// Eight threads race to initialise the shared instance, and all of them must receive the same
// address.
TEST(ThemeIntegratorTest, TheProcessWideIntegratorIsMadeOnceAndInitialisedOnce) {
  std::vector<ThemeIntegrator*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t index = 0; index < seen.size(); ++index) {
    // The index is copied into the lambda because the loop variable moves on while the thread
    // runs. Each thread writes only its own element, so the vector needs no lock.
    threads.emplace_back([&, index] { seen[index] = &initialize_theme(std::string_view("")); });
  }
  // Joining first guarantees that every element has been written before it is read.
  for (auto& thread : threads) thread.join();
  for (auto* integrator : seen) EXPECT_EQ(integrator, &get_theme_integrator());
  // The blank genre leaves the shared integrator without an agent. That state lasts for the whole
  // process, so other tests in the same binary would see it too.
  EXPECT_EQ(get_theme_integrator().get_theme_agent(), nullptr);
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
