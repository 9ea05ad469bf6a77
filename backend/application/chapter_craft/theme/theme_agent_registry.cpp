/*
 * Resolves a novel's genre label to the agent that writes for it. A keyword table turns free
 * labels into genre keys, and a discovery table holds one factory per built-in agent.
 * auto_discover() runs the factories and passes each agent to register_, which files it in a
 * vector that keeps registration order; get() normalises its argument and scans that vector. The
 * registry starts empty, so it has to be filled before lookups can find anything.
 */
#include "application/chapter_craft/theme/theme_agent_registry.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "application/chapter_craft/theme/agents/builtin_theme_agents.h"
#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft {
namespace {

auto theme_agent_registry_log() {
  static auto instance = logging::get_logger("application.engine.theme");
  return instance;
}

struct GenreKeywordRow {
  const char* key;
  std::vector<std::string> words;
};

// Row order decides between genres when a label holds words of several: "末世争霸" matches 争霸 in the
// history row before 末世 in the scifi row is reached, so it becomes "history". The rows also supply
// builtin_genre_keys(), so adding or moving one changes both that list and the matching.
const std::vector<GenreKeywordRow>& genre_keyword_rows() {
  static const std::vector<GenreKeywordRow> kRows = {
      {"xuanhuan", {"玄幻", "高武世界", "东方玄幻", "异世大陆", "玄幻脑洞"}},
      {"xianxia", {"仙侠", "修仙", "修真", "古典仙侠"}},
      {"wuxia", {"武侠", "江湖", "国术"}},
      {"dushi", {"都市", "校园", "异能"}},
      {"fantasy", {"奇幻", "西幻", "剑与魔法", "蒸汽朋克"}},
      {"history", {"历史", "军事", "架空", "争霸", "权谋"}},
      {"game", {"游戏", "网游", "电竞"}},
      {"scifi", {"科幻", "赛博", "星际", "末世", "废土"}},
      {"suspense", {"悬疑", "灵异", "惊悚", "刑侦", "推理"}},
      {"romance", {"言情", "甜宠", "恋爱"}},
      {"other", {"轻小说", "同人", "种田", "体育"}},
  };
  return kRows;
}

// Rethrows the stored exception to get at its type and copies the message into a string before the
// exception can go away. `error` must not be null; auto_discover() meets this by calling from
// inside its catch block.
std::string theme_error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& known) {
    return known.what();
  } catch (...) {
    return "unknown error";
  }
}

// Only describes how to build the agent: nothing is constructed until auto_discover() calls
// `make`, and the reader is supplied at that moment.
template <typename Agent>
ThemeAgentDiscoveryRow theme_discovery_row(const char* name_in_messages) {
  return {name_in_messages, [](const ThemeTextReader& reader) -> std::shared_ptr<const ThemeAgent> {
            return std::make_shared<const Agent>(reader);
          }};
}

}  // namespace

const std::vector<std::string>& builtin_genre_keys() {
  static const std::vector<std::string> kKeys = [] {
    std::vector<std::string> keys;
    for (const auto& row : genre_keyword_rows()) keys.emplace_back(row.key);
    return keys;
  }();
  return kKeys;
}

std::string normalize_genre_key(std::string_view genre) {
  std::string label = text::strip(genre);
  if (label.empty()) return label;
  const std::string lowered = text::to_lower(label);
  const auto& keys = builtin_genre_keys();
  // Built-in keys are tested before the keywords, ignoring case, so " WuXia " gives "wuxia".
  if (std::find(keys.begin(), keys.end(), lowered) != keys.end()) return lowered;
  for (const auto& row : genre_keyword_rows()) {
    for (const auto& word : row.words) {
      if (label.find(word) != std::string::npos) return row.key;
    }
  }
  // The label's own case survives here, as the lowered copy served only the key test: " Steampunk
  // " becomes "Steampunk". An agent with a custom key is found by get() only if that key passes
  // through this function unchanged.
  return label;
}

// On an empty registry this order becomes the registration order; it differs from the order of
// builtin_genre_keys().
std::vector<ThemeAgentDiscoveryRow> builtin_theme_agent_discovery_table() {
  return {
      theme_discovery_row<XuanhuanThemeAgent>("玄幻"),
      theme_discovery_row<DushiThemeAgent>("都市"),
      theme_discovery_row<ScifiThemeAgent>("科幻"),
      theme_discovery_row<HistoryThemeAgent>("历史"),
      theme_discovery_row<WuxiaThemeAgent>("武侠"),
      theme_discovery_row<XianxiaThemeAgent>("仙侠"),
      theme_discovery_row<FantasyThemeAgent>("奇幻"),
      theme_discovery_row<GameThemeAgent>("游戏"),
      theme_discovery_row<SuspenseThemeAgent>("悬疑"),
      theme_discovery_row<RomanceThemeAgent>("言情"),
      theme_discovery_row<OtherThemeAgent>("其他"),
  };
}

GenreThemeAgentRegistry::GenreThemeAgentRegistry(
    ThemeTextReader reader, std::vector<ThemeAgentDiscoveryRow> discovery_table)
    : reader_(std::move(reader)), discovery_table_(std::move(discovery_table)) {}

void GenreThemeAgentRegistry::register_(std::shared_ptr<const ThemeAgent> agent) {
  // Thrown before anything changes. During discovery the exception is caught, so a factory that
  // returns null counts as a failed row.
  if (agent == nullptr) throw std::invalid_argument("theme agent is null");
  // The key is stored with the agent at this point; later lookups compare the stored key and do
  // not ask the agent again.
  const std::string key = agent->genre_key();
  auto filed = std::find_if(agents_.begin(), agents_.end(),
                            [&](const auto& entry) { return entry.first == key; });
  if (filed != agents_.end()) {
    // Logged before the replacement, while the entry still holds the old agent whose class name
    // the message needs.
    VLOG_WARN(theme_agent_registry_log(),
              "题材 Agent 重复注册：key={}，已有 {}，新增 {}，将覆盖旧实例", key,
              filed->second->class_name(), agent->class_name());
    filed->second = agent;
  } else {
    agents_.emplace_back(key, agent);
  }
  VLOG_INFO(theme_agent_registry_log(), "注册题材 Agent: {}", agent->to_string());
}

bool GenreThemeAgentRegistry::unregister(std::string_view genre_key) {
  auto filed = std::find_if(agents_.begin(), agents_.end(),
                            [&](const auto& entry) { return entry.first == genre_key; });
  if (filed == agents_.end()) return false;
  // Taken before the erase, which invalidates the iterator and may release the last reference to
  // the agent.
  const std::string text = filed->second->to_string();
  agents_.erase(filed);
  VLOG_INFO(theme_agent_registry_log(), "注销题材 Agent: {}", text);
  return true;
}

std::shared_ptr<const ThemeAgent> GenreThemeAgentRegistry::get(std::string_view genre_key) const {
  // "武侠小说" is looked up as "wuxia". A blank label yields null even if an agent were filed under an
  // empty key.
  const std::string key = normalize_genre_key(genre_key);
  if (key.empty()) return nullptr;
  for (const auto& [filed_key, agent] : agents_) {
    if (filed_key == key) return agent;
  }
  return nullptr;
}

// No substitute agent is supplied, despite the name: a genre nobody serves gives null, just as in
// get().
std::shared_ptr<const ThemeAgent> GenreThemeAgentRegistry::get_or_default(
    std::optional<std::string_view> genre_key) const {
  if (!genre_key) return nullptr;
  return get(*genre_key);
}

std::vector<GenreThemeAgentRegistry::GenreSummary> GenreThemeAgentRegistry::list_genres() const {
  std::vector<GenreSummary> genres;
  for (const auto& [key, agent] : agents_)
    genres.push_back({key, agent->genre_name(), agent->description()});
  return genres;
}

std::vector<std::string> GenreThemeAgentRegistry::registered_keys() const {
  std::vector<std::string> keys;
  keys.reserve(agents_.size());
  for (const auto& entry : agents_) keys.push_back(entry.first);
  return keys;
}

// May disagree with get() on labels: with only "wuxia" filed, contains("武侠") is false while
// get("武侠") finds the agent.
bool GenreThemeAgentRegistry::contains(std::string_view genre_key) const {
  return std::any_of(agents_.begin(), agents_.end(),
                     [&](const auto& entry) { return entry.first == genre_key; });
}

int GenreThemeAgentRegistry::auto_discover() {
  int count = 0;
  for (const auto& row : discovery_table_) {
    try {
      // Building and filing share one try, and the count rises only after both succeed: eleven
      // rows with one failure give 10. Replacing an agent already filed counts too, so the result
      // can exceed the number of new entries.
      register_(row.make(reader_));
      ++count;
    } catch (...) {
      VLOG_WARN(theme_agent_registry_log(), "加载{}题材 Agent 失败：{}", row.name_in_messages,
                theme_error_text(std::current_exception()));
    }
  }
  VLOG_INFO(theme_agent_registry_log(), "自动发现完成，共注册 {} 个题材 Agent", count);
  return count;
}

std::string GenreThemeAgentRegistry::to_string() const {
  const auto keys = registered_keys();
  return "<ThemeAgentRegistry [" +
         (keys.empty() ? std::string("(empty)") : text::join(keys, ", ")) + "]>";
}

// The caller has to run auto_discover() on the result before looking anything up, as
// ThemeIntegrator::initialize does.
std::unique_ptr<ThemeAgentRegistry> make_theme_agent_registry() {
  return std::make_unique<GenreThemeAgentRegistry>();
}

}  // namespace vellumor::application::chapter_craft
