#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/chapter_craft/theme/theme_agent.h"

namespace vellumor::application::chapter_craft {

// The eleven built-in genre keys, in the order of the keyword table.
const std::vector<std::string>& builtin_genre_keys();

// A genre key or label as an agent key: "" for an empty or blank label; a
// built-in key in any letter case (blanks around it stripped) in lower case;
// else the genre of the first keyword table row (in row order, then keyword
// order) one of whose Chinese words occurs in the stripped label as it came;
// else the stripped label unchanged. So a label holding words of several
// genres resolves to the earliest row ("都市" + "修仙" → "xianxia").
std::string normalize_genre_key(std::string_view genre);

// Finds the theme agent of a novel's genre: the port the story pipeline reads.
// A registry that is filled once and then only read may be shared between
// threads.
class ThemeAgentRegistry {
 public:
  virtual ~ThemeAgentRegistry() = default;

  // The filed agent keys in registration order.
  virtual std::vector<std::string> registered_keys() const = 0;

  // Registers the built-in genre agents; returns how many were registered.
  // An agent that fails to load is logged as a warning and skipped.
  virtual int auto_discover() = 0;

  // The agent filed under `normalize_genre_key(genre_key)`; null when no agent
  // serves it.
  virtual std::shared_ptr<const ThemeAgent> get(std::string_view genre_key) const = 0;
};

// One row of the discovery table: the name used in the failure message and
// the factory of the agent.
struct ThemeAgentDiscoveryRow {
  std::string name_in_messages;
  std::function<std::shared_ptr<const ThemeAgent>(const ThemeTextReader& reader)> make;
};

// The eleven built-in agents in discovery order: xuanhuan, dushi, scifi,
// history, wuxia, xianxia, fantasy, game, suspense, romance, other.
std::vector<ThemeAgentDiscoveryRow> builtin_theme_agent_discovery_table();

// The registry of genre agents: a map from genre key to agent in registration
// order, starting empty. Keys are the agents' own genre keys, never
// normalised on the way in; lookups normalise theirs.
//
// Thread safety: no lock; fill it on one thread, then share it for reads.
class GenreThemeAgentRegistry final : public ThemeAgentRegistry {
 public:
  // `reader`: handed to the agents discovery builds (empty: the process-wide
  // prompt registry). `discovery_table`: the rows discovery walks.
  explicit GenreThemeAgentRegistry(
      ThemeTextReader reader = {},
      std::vector<ThemeAgentDiscoveryRow> discovery_table = builtin_theme_agent_discovery_table());

  // Files the agent under its genre key; a key already filed keeps its place
  // and gets the new agent, after the warning "题材 Agent 重复注册：…".
  void register_(std::shared_ptr<const ThemeAgent> agent);
  // Removes the exact key; true when it was filed.
  bool unregister(std::string_view genre_key);
  std::shared_ptr<const ThemeAgent> get(std::string_view genre_key) const override;
  // Null for an empty or absent genre, else as `get`.
  std::shared_ptr<const ThemeAgent> get_or_default(std::optional<std::string_view> genre_key) const;

  struct GenreSummary {
    std::string key;
    std::string name;
    std::string description;
  };
  std::vector<GenreSummary> list_genres() const;
  std::vector<std::string> registered_keys() const override;
  std::size_t size() const { return agents_.size(); }
  // The exact key, not normalised.
  bool contains(std::string_view genre_key) const;

  // Walks the discovery table without clearing first; a row that fails is
  // logged "加载<name>题材 Agent 失败：<error>" and skipped.
  int auto_discover() override;

  // "<ThemeAgentRegistry [k1, k2]>", "(empty)" for no keys.
  std::string to_string() const;

 private:
  // Immutable after construction.
  ThemeTextReader reader_;
  std::vector<ThemeAgentDiscoveryRow> discovery_table_;

  std::vector<std::pair<std::string, std::shared_ptr<const ThemeAgent>>> agents_;
};

// A new, empty registry of the process's agent implementation.
std::unique_ptr<ThemeAgentRegistry> make_theme_agent_registry();

}  // namespace vellumor::application::chapter_craft
