#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/theme/theme_agent.h"

// A genre agent whose data comes from a configuration map (normally one YAML
// file per genre) instead of a class of its own, and the factory that loads
// such agents from a folder. Nothing constructs either yet and no genre files
// ship: the registry discovers only the built-in agents.
namespace vellumor::application::chapter_craft {

// Configuration keys: `genre_key` ("unknown"), `genre_name` ("未知题材"),
// `description`, `system_persona` ("你是一位专业的小说作家。"),
// `writing_rules` (list), `world_rules` and `atmosphere` (texts), `taboos`,
// `tropes_to_use`, `tropes_to_avoid` (lists joined with line feeds),
// `beat_templates` (list of {keywords, priority = 50, template}) and
// `audit_criteria` ({style_requirements, taboos_check: lists,
// quality_metrics: map}). Runtime texts still come from the prompt library.
class GenericThemeAgent final : public ThemeAgent {
 public:
  explicit GenericThemeAgent(nlohmann::ordered_json config, ThemeTextReader reader = {});
  // Parses the UTF-8 file. Throws its reading or parsing error.
  static std::shared_ptr<GenericThemeAgent> from_yaml(const std::filesystem::path& path);

  std::string genre_key() const override;
  std::string genre_name() const override;
  std::string description() const override;
  std::string class_name() const override { return "GenericThemeAgent"; }
  std::string get_system_persona() const override;
  std::vector<std::string> get_writing_rules() const override;
  ThemeDirectives get_context_directives(const std::string&, int,
                                         const std::string&) const override;
  // Built once from the configuration. Each line of an entry's `template`
  // reads "描述 | 字数 | 焦点": the words default to 600 and a missing focus
  // is inferred from the description; blank lines are skipped.
  std::vector<BeatTemplate> get_beat_templates() const override { return templates_; }
  // `style_requirements` then `taboos_check` as quality checks;
  // `quality_metrics` as tension lines "- key → value". No required elements.
  ThemeAuditCriteria get_audit_criteria(int chapter_number,
                                        const std::string& outline) const override;

 private:
  std::string text_or(const char* key, const std::string& fallback) const;

  // Immutable after construction.
  const nlohmann::ordered_json config_;
  const std::vector<BeatTemplate> templates_;
};

// Loads and caches configured agents from "<folder>/<genre_key>.yaml".
//
// Thread safety: any thread may call any operation; the cache has a mutex.
class ThemeAgentFactory {
 public:
  explicit ThemeAgentFactory(std::filesystem::path config_folder);

  // The cached agent, else the one loaded from the genre's file (then
  // cached). A key outside ^[a-z0-9_-]{1,64}$ throws std::invalid_argument
  // before any file access; a missing file throws std::runtime_error
  // "题材配置不存在: <path>"; nothing is cached for a failed load.
  std::shared_ptr<const ThemeAgent> get_agent(const std::string& genre_key);
  // The stems of the folder's ".yaml" files, sorted.
  std::vector<std::string> list_available_genres() const;
  void preload_all();

 private:
  // Immutable after construction.
  const std::filesystem::path folder_;

  std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::shared_ptr<const ThemeAgent>> agents_;
};

}  // namespace vellumor::application::chapter_craft
