// The configurable agent and its factory: template lines, audit mapping, and
// genre keys that could leave the configuration folder.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/theme/agents/generic_theme_agent.h"
#include "support/temp_dir.h"

namespace vellumor::application::chapter_craft {
namespace {

using Json = nlohmann::ordered_json;

// A generic agent takes its answers from a JSON configuration and falls back to defaults where a
// field is absent; a factory builds such agents from YAML files named after the genre key. The
// tests cover the parsing of template lines, the mapping of audit fields, and the factory's key
// check, cache and missing-file error.
TEST(GenericThemeAgentTest, AnswersFromItsConfigurationWithDefaults) {
  const GenericThemeAgent empty(Json::object());
  EXPECT_EQ(empty.genre_key(), "unknown");
  EXPECT_EQ(empty.genre_name(), "未知题材");
  EXPECT_EQ(empty.get_system_persona(), "你是一位专业的小说作家。");
  EXPECT_EQ(empty.get_context_directives("", 0, "").to_context_text(), "");

  // A template is one text with a beat per line in the form description | words | focus. Blank
  // lines are skipped, so this one yields three beats. Json::array is spelled out where a list has
  // a single element, which braces alone could leave ambiguous.
  const GenericThemeAgent agent(Json{
      {"genre_key", "mecha"},
      {"taboos", {"不要甲", "不要乙"}},
      {"world_rules", "机甲有能源上限"},
      {"beat_templates",
       Json::array(
           {Json{{"keywords", Json::array({"出击"})},
                 {"priority", 70},
                 {"template", "整备：检查机体 | 500 | sensory\n\n出击：与敌机交战 |  | \n回收"}}})},
      {"audit_criteria",
       {{"style_requirements", Json::array({"写出驾驶舱细节"})},
        {"taboos_check", Json::array({"不要无限能源"})},
        {"quality_metrics", {{"战斗", "7-9"}, {"日常", "3-5"}}}}}});
  // A list of taboos is joined with newlines into one text; world_rules shows that a plain text is
  // accepted too.
  EXPECT_EQ(agent.get_context_directives("", 0, "").taboos, "不要甲\n不要乙");
  const auto templates = agent.get_beat_templates();
  ASSERT_EQ(templates.size(), 1u);
  EXPECT_EQ(templates[0].priority, 70);
  ASSERT_EQ(templates[0].beats.size(), 3u);
  EXPECT_EQ(templates[0].beats[0].target_words, 500);
  EXPECT_EQ(templates[0].beats[0].focus, "sensory");
  // The words field of this line is blank, so the default of 600 applies.
  EXPECT_EQ(templates[0].beats[1].target_words, 600);
  EXPECT_EQ(templates[0].beats[1].focus, "sensory");  // inferred from "出击：与敌机交战"
  EXPECT_EQ(templates[0].beats[2].description, "回收");
  const auto criteria = agent.get_audit_criteria(1, "");
  // The style requirements come first and the taboo checks are appended to the same list.
  EXPECT_EQ(criteria.quality_checks, (std::vector<std::string>{"写出驾驶舱细节", "不要无限能源"}));
  EXPECT_EQ(criteria.tension_guidance, "- 战斗 → 7-9\n- 日常 → 3-5");
  EXPECT_TRUE(criteria.required_elements.empty());
}

TEST(GenericThemeAgentTest, FactoryRefusesKeysThatNameNoPlainFile) {
  // Fault mended: the genre key became part of a file path unchecked, so
  // "../x" read a file outside the configuration folder.
  TempDir dir;
  // This file really exists one level above the configuration folder. Without the key check "../x"
  // would load it, and the test would notice.
  dir.write("x.yaml", "genre_key: escaped\n");
  dir.write("genres/mecha.yaml", "genre_key: mecha\ngenre_name: 机甲\n");
  ThemeAgentFactory factory(dir / "genres");
  for (const char* bad : {"../x", "A B", "", "Mecha", "a/b", "mecha.yaml", "%2e%2e"}) {
    SCOPED_TRACE(bad);
    // The exception type matters: a refused key gives invalid_argument, whereas a well-formed key
    // without a file gives runtime_error, as "missing" does below.
    EXPECT_THROW(factory.get_agent(bad), std::invalid_argument);
  }
  const auto agent = factory.get_agent("mecha");
  EXPECT_EQ(agent->genre_name(), "机甲");
  // Compares the pointers, so it holds only if the second call returns the same agent object.
  EXPECT_EQ(factory.get_agent("mecha"), agent);  // cached
  // Written as try and catch because EXPECT_THROW would check the type but not the message, which
  // must name the full path.
  try {
    factory.get_agent("missing");
    FAIL() << "a missing genre file must fail";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "题材配置不存在: " + (dir / "genres" / "missing.yaml").string());
  }
  EXPECT_EQ(factory.list_available_genres(), (std::vector<std::string>{"mecha"}));
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
