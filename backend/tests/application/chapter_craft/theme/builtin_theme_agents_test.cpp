// The eleven built-in genre agents answered from their tables: opening beats,
// buffer chapters, tension tables, audit triggers and beat templates.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "application/chapter_craft/theme/agents/builtin_theme_agents.h"
#include "application/chapter_craft/theme/theme_agent_registry.h"
#include "application/chapter_craft/theme/theme_integrator.h"

namespace vellumor::application::chapter_craft {
namespace {

// The tests build the genre agents from the discovery table and compare their answers with fixed
// expectations. The reader passed in returns empty text for every node, so the answers checked
// come from the agents' own tables. Most tests ask an agent directly; two go through the registry,
// one of them with an integrator that picks a beat template by outline.
std::vector<std::shared_ptr<const ThemeAgent>> every_builtin_agent() {
  std::vector<std::shared_ptr<const ThemeAgent>> agents;
  const ThemeTextReader no_nodes = [](const std::string&, const std::string&) {
    return std::string();
  };
  for (const auto& row : builtin_theme_agent_discovery_table())
    agents.push_back(row.make(no_nodes));
  return agents;
}

// One genre's expected answers, limited to the parts that differ between genres; the values common
// to all are written in the test itself.
struct GenreRow {
  const char* key;
  const char* buffer_label;
  const char* tension_heading;
  const char* reveal_focus;
};

// The rows must stand in the order of the discovery table, because the test pairs agent and row by
// index. A genre added to that table needs a row at the same position here.
constexpr GenreRow kGenres[] = {
    {"xuanhuan", "战后修整悟道", "玄幻题材张力评分修正：", "power_reveal"},
    {"dushi", "都市日常", "都市题材张力评分修正：", "identity_reveal"},
    {"scifi", "科研日常", "科幻题材张力评分修正：", "power_reveal"},
    {"history", "庙堂之余", "历史题材张力评分修正：", "power_reveal"},
    {"wuxia", "江湖行旅", "武侠题材张力评分修正：", "power_reveal"},
    {"xianxia", "云游悟道", "仙侠题材张力评分修正：", "power_reveal"},
    {"fantasy", "旅途小憩", "奇幻题材张力评分修正：", "power_reveal"},
    {"game", "日常游戏", "游戏题材张力评分修正：", "power_reveal"},
    {"suspense", "调查间隙", "悬疑题材张力评分修正：", "power_reveal"},
    {"romance", "甜蜜日常", "言情题材张力评分修正：", "identity_reveal"},
    {"other", "日常过渡", "通用张力评分修正：", "power_reveal"},
};

TEST(BuiltinThemeAgentsTest, EveryGenreAnswersItsOpeningBuffersAndTensionTable) {
  const auto agents = every_builtin_agent();
  // This has to stop the test on a mismatch, since the loop indexes kGenres by the agent's
  // position and a longer agent list would read past its end.
  ASSERT_EQ(agents.size(), std::size(kGenres));
  for (std::size_t index = 0; index < agents.size(); ++index) {
    const auto& agent = *agents[index];
    const GenreRow& row = kGenres[index];
    SCOPED_TRACE(row.key);
    EXPECT_EQ(agent.genre_key(), row.key);

    // Sum of target words over the four opening beats of chapters 1, 2 and 3. The split between
    // the beats is free to change as long as the sum holds.
    const int kTotals[3] = {2700, 2700, 2600};
    // Zero-based position of the reveal beat: the third beat in chapters 1 and 3, the second in
    // chapter 2.
    const int kRevealBeat[3] = {2, 1, 2};
    for (int chapter = 1; chapter <= 3; ++chapter) {
      const auto beats = agent.get_opening_beats(chapter);
      ASSERT_TRUE(beats.has_value()) << chapter;
      // Fatal on purpose, as the reveal beat is fetched by index below without a bounds check.
      ASSERT_EQ(beats->size(), 4u);
      const int words = std::accumulate(
          beats->begin(), beats->end(), 0,
          [](int sum, const TemplateBeat& beat) { return sum + beat.target_words; });
      EXPECT_EQ(words, kTotals[chapter - 1]) << chapter;
      const TemplateBeat& reveal = (*beats)[kRevealBeat[chapter - 1]];
      EXPECT_EQ(reveal.focus, row.reveal_focus) << chapter;
      // Calling rfind with position 0 can match only at the start, so this is a prefix test. The
      // star marks the reveal beat.
      EXPECT_EQ(reveal.description.rfind("★", 0), 0u) << reveal.description;
      for (const auto& beat : *beats)
        EXPECT_NE(beat.description.find("："), std::string::npos) << beat.description;
    }
    // Opening beats exist for chapters 1 to 3; the numbers just outside that range give no value
    // rather than an empty list.
    EXPECT_FALSE(agent.get_opening_beats(0).has_value());
    EXPECT_FALSE(agent.get_opening_beats(4).has_value());

    const std::string buffer = agent.get_buffer_chapter_template("");
    EXPECT_EQ(buffer.rfind(std::string("【缓冲章：") + row.buffer_label + "】。", 0), 0u) << buffer;
    // The template adds its own full stop after the outline without looking at how the outline
    // ends. "下山。" therefore gives two in a row, and an empty outline leaves one directly after the
    // bracket.
    EXPECT_NE(agent.get_buffer_chapter_template("下山。").find("】下山。。"), std::string::npos);

    // The tension table does not depend on the outline, so an empty one still returns the heading
    // and the score rows.
    const std::string tension = agent.get_audit_criteria(1, "").tension_guidance;
    EXPECT_EQ(tension.rfind(row.tension_heading, 0), 0u) << tension;
    // The newline in the pattern shows that the 8-10 row is followed by another; the 2-4 row is
    // searched without one, so it may be the last.
    EXPECT_NE(tension.find(" → 8-10\n"), std::string::npos);
    EXPECT_NE(tension.find(" → 2-4"), std::string::npos);

    // Every beat of every template has a stage label and its own content.
    for (const auto& beat_template : agent.get_beat_templates()) {
      for (const auto& beat : beat_template.beats) {
        const auto colon = beat.description.find("：");
        ASSERT_NE(colon, std::string::npos) << beat.description;
        // The description must be longer than the label plus the colon. The colon takes several
        // bytes, so its size is measured instead of counted as 1; "出击：" alone would fail.
        EXPECT_GT(beat.description.size(), colon + std::string("：").size()) << beat.description;
      }
    }
    EXPECT_TRUE(agent.get_skills().empty());
  }
}

TEST(BuiltinThemeAgentsTest, BufferChapterKeepsTheOutlineUnchanged) {
  const DushiThemeAgent dushi;
  EXPECT_EQ(dushi.get_buffer_chapter_template(""),
            "【缓冲章：都市日常】。主角在忙碌之余享受都市生活，与朋友/"
            "恋人社交互动，展现角色的生活化一面。"
            "节奏舒缓但暗中铺垫下一个商业/社交挑战。");
  EXPECT_EQ(
      dushi.get_buffer_chapter_template("签约之后。").rfind("【缓冲章：都市日常】签约之后。。", 0),
      0u);
}

TEST(BuiltinThemeAgentsTest, AuditTriggersFollowTheOutlineInRowOrder) {
  const XuanhuanThemeAgent xuanhuan;
  // 闭关 stands before 对决 in this outline, yet the combat check comes first in both lists: the order
  // is that of the agent's trigger rows, not of the text.
  const auto both = xuanhuan.get_audit_criteria(7, "闭关三月后与宿敌对决");
  EXPECT_EQ(both.required_elements,
            (std::vector<std::string>{"战斗场景需有具体的功法/招式描写",
                                      "修炼/突破需有过程描写，不能一笔带过"}));
  EXPECT_EQ(both.quality_checks,
            (std::vector<std::string>{"检查战斗是否过于潦草（少于 200 字的战斗场景）",
                                      "检查突破是否有灵气/经脉/境界感悟的描写"}));
  const auto none = xuanhuan.get_audit_criteria(7, "下山买菜");
  EXPECT_TRUE(none.required_elements.empty());
  EXPECT_TRUE(none.quality_checks.empty());
  // The guidance is cut at its first newline to compare the heading alone. It is present even
  // though no trigger matched.
  EXPECT_EQ(none.tension_guidance.substr(0, none.tension_guidance.find('\n')),
            "玄幻题材张力评分修正：");

  // The game agent's "boss" matches only in lower case.
  const GameThemeAgent game;
  EXPECT_TRUE(game.get_audit_criteria(1, "挑战世界BOSS").quality_checks.empty());
  EXPECT_EQ(game.get_audit_criteria(1, "挑战世界boss").quality_checks,
            (std::vector<std::string>{"检查boss战是否缺乏机制描写、变成纯数值碾压"}));

  // The other agent asks its two fixed checks for every outline.
  const OtherThemeAgent other;
  EXPECT_EQ(other.get_audit_criteria(1, "").quality_checks,
            (std::vector<std::string>{"检查场景描写是否有生动的感官细节",
                                      "检查对话是否推动了剧情或展现了人物"}));
  EXPECT_TRUE(other.get_audit_criteria(1, "").required_elements.empty());
}

TEST(BuiltinThemeAgentsTest, EqualPrioritiesKeepTheListOrderWhenMatchingTemplates) {
  const auto fantasy = std::make_shared<const FantasyThemeAgent>();
  const auto registry = std::make_shared<GenreThemeAgentRegistry>();
  registry->register_(fantasy);
  ThemeIntegrator integrator(registry);
  // The integrator is tied to a genre before templates are requested, so a failure here ends the
  // test instead of showing up later as a wrong template.
  ASSERT_TRUE(integrator.initialize("fantasy"));
  // Templates 1 (魔法) and 4 (巨兽) both have priority 80: the first wins.
  const auto beats = integrator.get_beat_templates(1, "用魔法对付巨兽");
  ASSERT_EQ(beats.size(), 4u);
  EXPECT_EQ(beats[1]["focus"], "magic_casting");
  EXPECT_EQ(beats[0]["description"].get<std::string>().rfind("魔力汇聚：", 0), 0u);
}

TEST(BuiltinThemeAgentsTest, FocusInstructionsExplainTheGenresOwnFocuses) {
  // The focuses are listed in the order the agent returns them, which is not alphabetical: dushi
  // has negotiation before identity_reveal. An empty list means that the genre adds no
  // instructions of its own.
  const struct {
    const char* key;
    std::vector<std::string> focuses;
  } kFocusRows[] = {
      {"xuanhuan", {"cultivation", "power_reveal"}},
      {"xianxia", {"dao_comprehension"}},
      {"wuxia", {"martial_arts"}},
      {"dushi", {"negotiation", "identity_reveal", "professional"}},
      {"fantasy", {"magic_casting"}},
      {"history", {"court_debate"}},
      {"game", {"game_action"}},
      {"scifi", {"discovery"}},
      {"suspense", {"crime_scene", "investigation"}},
      {"romance", {"romantic_tension", "inner_monologue"}},
      {"other", {}},
  };
  GenreThemeAgentRegistry registry(
      [](const std::string&, const std::string&) { return std::string(); });
  // Discovery fills the registry with the built-in agents and has to run before the lookups by key
  // below.
  registry.auto_discover();
  for (const auto& row : kFocusRows) {
    SCOPED_TRACE(row.key);
    std::vector<std::string> keys;
    for (const auto& [focus, instruction] :
         registry.get(row.key)->get_custom_focus_instructions()) {
      keys.push_back(focus);
      EXPECT_FALSE(instruction.empty());
    }
    EXPECT_EQ(keys, row.focuses);
    const auto agent = registry.get(row.key);
    // The counts differ by genre: 6 writing rules, but 5 for other; 5 beat templates, but 6 for
    // xuanhuan and 4 for other. The key is wrapped in std::string because == on two char pointers
    // would compare addresses.
    EXPECT_EQ(agent->get_writing_rules().size(), std::string(row.key) == "other" ? 5u : 6u);
    EXPECT_EQ(agent->get_beat_templates().size(), std::string(row.key) == "xuanhuan" ? 6u
                                                  : std::string(row.key) == "other"  ? 4u
                                                                                     : 5u);
  }
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
