// Genre keys and labels resolve to the eleven built-in agents; discovery,
// re-registration and the registry's text form.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/theme/agents/builtin_theme_agents.h"
#include "application/chapter_craft/theme/theme_agent_registry.h"
#include "infrastructure/config/yaml_document.h"
#include "support/logging/log_capture.h"
#include "support/temp_dir.h"

namespace vellumor::application::chapter_craft {
namespace {

// Drives genre resolution from both ends: normalize_genre_key turns raw input into a key, and
// GenreThemeAgentRegistry maps keys to shared agents. Lookups through get normalise their argument
// first, while contains and unregister compare it as given, so one label can succeed in the first
// and fail in the others. Discovery walks a table of factories, hands each one the text reader and
// files the result. This reader returns an empty string for any node, which is enough here because
// the tests look at keys, names, order and log lines rather than prompt texts.
const ThemeTextReader kNoNodes = [](const std::string&, const std::string&) {
  return std::string();
};

// Discovery has already finished when the caller gets the registry, so a LogCapture opened
// afterwards counts only what the test itself triggers.
GenreThemeAgentRegistry discovered() {
  GenreThemeAgentRegistry registry(kNoNodes);
  registry.auto_discover();
  return registry;
}

// Three outcomes are covered: a known key is trimmed and lower-cased, a label is matched by the
// genre words in it, and unmatched text comes back trimmed but otherwise unchanged. Blank input
// yields an empty key.
TEST(ThemeAgentRegistryTest, NormalisesKeysAndLabels) {
  const struct {
    const char* input;
    const char* expected;
  } kCases[] = {
      {"XuanHuan", "xuanhuan"},
      {"  wuxia \t", "wuxia"},
      {"", ""},
      {"   ", ""},
      {"玄幻 / 高武世界", "xuanhuan"},
      {"都市修仙", "xianxia"},  // row 2 comes before row 4
      {"武侠 江湖", "wuxia"},
      {"末世", "scifi"},
      {"种田", "other"},
      {"架空王朝", "history"},
      {" Cyberpunk ", "Cyberpunk"},  // a Latin label keeps its case
      // Labels with words of several genres resolve to the earliest row,
      // whatever the taxonomy files them under.
      {"综合言情 / 都市言情·甜宠", "dushi"},
      {"科幻 / 科幻异能", "dushi"},
      {"同人 / 游戏同人", "game"},
      {"同人 / 历史同人", "history"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(normalize_genre_key(row.input), row.expected);
  }
}

// The label reaches the agent only because get normalises it to "xuanhuan". The same label passed
// to contains or unregister matches nothing, so code that removes an agent must pass the exact
// key.
TEST(ThemeAgentRegistryTest, FindsAgentsByLabelButFilesThemByExactKey) {
  auto registry = discovered();
  EXPECT_EQ(registry.get("玄幻 / 高武世界")->genre_key(), "xuanhuan");
  EXPECT_FALSE(registry.contains("玄幻 / 高武世界"));
  EXPECT_FALSE(registry.unregister("玄幻 / 高武世界"));
  EXPECT_EQ(registry.get("Cyberpunk"), nullptr);
  EXPECT_EQ(registry.get("不存在的题材"), nullptr);  // no fallback to "other"
  EXPECT_EQ(registry.get(""), nullptr);
  // Despite its name, get_or_default supplies no agent when the genre is absent or blank; callers
  // have to handle null.
  EXPECT_EQ(registry.get_or_default(std::nullopt), nullptr);
  EXPECT_EQ(registry.get_or_default(std::string_view("  ")), nullptr);
  EXPECT_EQ(registry.get_or_default(std::string_view("ROMANCE"))->genre_key(), "romance");
}

// Ties the shipped taxonomy to the label matching: a root label that is added or reworded must
// still resolve to the theme_agent_key in its own facets.
TEST(ThemeAgentRegistryTest, EveryRootLabelOfTheTaxonomyFindsItsThemeAgent) {
  const auto taxonomy =
      yaml::parse_yaml_document(read_file(std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                          "shared" / "taxonomy" / "builtin_cn_v1.yaml"));
  auto registry = discovered();
  ASSERT_TRUE(taxonomy.contains("roots"));
  std::size_t checked = 0;
  for (const auto& genre : taxonomy["roots"]) {
    const std::string label = genre["labels"]["zh-CN"].get<std::string>();
    const std::string expected = genre["facets"]["theme_agent_key"].get<std::string>();
    SCOPED_TRACE(label);
    const auto agent = registry.get(label);
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->genre_key(), expected);
    ++checked;
  }
  // The count keeps an empty or shortened roots list from passing unnoticed, since the loop would
  // then check little or nothing. It has to change together with the number of roots in the file.
  EXPECT_EQ(checked, 18u);
}

TEST(ThemeAgentRegistryTest, DiscoveryRegistersElevenAgentsInTableOrder) {
  // Opened before discovery so that the registration lines and the closing summary are both
  // captured.
  LogCapture logs;
  GenreThemeAgentRegistry registry(kNoNodes);
  EXPECT_EQ(registry.to_string(), "<ThemeAgentRegistry [(empty)]>");
  EXPECT_EQ(registry.auto_discover(), 11);
  EXPECT_EQ(registry.registered_keys(),
            (std::vector<std::string>{"xuanhuan", "dushi", "scifi", "history", "wuxia", "xianxia",
                                      "fantasy", "game", "suspense", "romance", "other"}));
  EXPECT_EQ(registry.size(), 11u);
  EXPECT_TRUE(logs.contains("自动发现完成，共注册 11 个题材 Agent"));
  EXPECT_TRUE(logs.contains("注册题材 Agent: <ThemeAgent:xuanhuan(玄幻)>"));
  EXPECT_FALSE(logs.contains("题材 Agent 尚不可用"));
  const auto genres = registry.list_genres();
  EXPECT_EQ(genres.front().name, "玄幻");
  EXPECT_EQ(genres.back().description, "通用题材增强，适用于混合题材或不属于特定分类的创新题材");
  // rfind with position 0 can match only at the start of the string, so this is a prefix test that
  // leaves the remaining keys open.
  EXPECT_EQ(registry.to_string().rfind("<ThemeAgentRegistry [xuanhuan, dushi, scifi, ", 0), 0u);
}

// Replacing an agent swaps the instance under its key without moving the key, so listings keep
// their order.
TEST(ThemeAgentRegistryTest, ReRegistrationKeepsThePositionWithOneWarning) {
  auto registry = discovered();
  LogCapture logs;
  const auto replacement = std::make_shared<const WuxiaThemeAgent>(kNoNodes);
  registry.register_(replacement);
  // Index 4 is where discovery put wuxia, after xuanhuan, dushi, scifi and history.
  EXPECT_EQ(registry.registered_keys()[4], "wuxia");
  EXPECT_EQ(registry.size(), 11u);
  EXPECT_EQ(registry.get("wuxia"), replacement);
  EXPECT_EQ(logs.count("题材 Agent 重复注册："), 1u) << logs.dump();
  EXPECT_TRUE(logs.contains("已有 WuxiaThemeAgent，新增 WuxiaThemeAgent，将覆盖旧实例"));

  // Discovery does not clear: a second run warns once per agent.
  EXPECT_EQ(registry.auto_discover(), 11);
  // One warning from the manual replacement plus eleven from the second discovery.
  EXPECT_EQ(logs.count("题材 Agent 重复注册："), 12u);
  EXPECT_TRUE(registry.unregister("other"));
  EXPECT_FALSE(registry.contains("other"));
  EXPECT_TRUE(logs.contains("注销题材 Agent: <ThemeAgent:other(其他)>"));
}

// The registry files under genre_key() unchanged, so an agent whose key has capitals is registered
// yet out of reach of get.
TEST(ThemeAgentRegistryTest, AKeyIsFiledAsTheAgentGivesIt) {
  class MixedCaseAgent : public ThemeAgent {
   public:
    std::string genre_key() const override { return "Wuxia"; }
    std::string genre_name() const override { return "武侠"; }
  };
  // The empty table leaves discovery no rows, so the hand-made agent is the only one in play.
  GenreThemeAgentRegistry registry(kNoNodes, {});
  registry.register_(std::make_shared<const MixedCaseAgent>());
  EXPECT_TRUE(registry.contains("Wuxia"));
  EXPECT_EQ(registry.get("Wuxia"), nullptr);  // lookups lower-case theirs
}

TEST(ThemeAgentRegistryTest, AFailingDiscoveryRowIsSkippedWithAWarning) {
  LogCapture logs;
  // A copy of the table, so swapping a factory here does not touch the built-in rows other tests
  // discover from.
  std::vector<ThemeAgentDiscoveryRow> table = builtin_theme_agent_discovery_table();
  // Row 1 is dushi. The exception from its factory must stay inside discovery, cost that one agent
  // and leave the other ten registered.
  table[1].make = [](const ThemeTextReader&) -> std::shared_ptr<const ThemeAgent> {
    throw std::runtime_error("表格损坏");
  };
  GenreThemeAgentRegistry registry(kNoNodes, table);
  EXPECT_EQ(registry.auto_discover(), 10);
  EXPECT_FALSE(registry.contains("dushi"));
  EXPECT_TRUE(logs.contains("加载都市题材 Agent 失败：表格损坏")) << logs.dump();
  EXPECT_TRUE(logs.contains("自动发现完成，共注册 10 个题材 Agent"));
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
