/*
 * Serves theme agents whose texts, beat templates and audit rules come from a configuration map,
 * and loads such agents by genre key from a folder of YAML files. The lenient readers at the top
 * turn missing or wrongly typed values into empty texts, empty lists or defaults, so an incomplete
 * map still gives a usable agent. The constructor parses the beat templates once; the other
 * getters read the map on each call. The factory checks the key, looks in its cache, and only then
 * reads the file and files the agent under the key.
 */
#include "application/chapter_craft/theme/agents/generic_theme_agent.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "application/chapter_craft/services/beat_focus.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "infrastructure/config/yaml_document.h"
#include "infrastructure/persistence/file_storage.h"

namespace vellumor::application::chapter_craft {
namespace {

using nlohmann::ordered_json;

constexpr int kGenericDefaultBeatWords = 600;

// Turns a value into text: strings come without quotes, null becomes empty, and anything else is
// its JSON form, so 8 gives "8" and true gives "true".
std::string generic_scalar_text(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

std::vector<std::string> generic_list(const ordered_json& config, const char* key) {
  std::vector<std::string> items;
  // The presence check has to come first: operator[] on a const JSON object must not be given a
  // missing key. A single text in place of a list is not wrapped; it gives an empty list.
  if (!config.contains(key) || !config[key].is_array()) return items;
  for (const auto& item : config[key]) items.push_back(generic_scalar_text(item));
  return items;
}

// "描述 | 字数 | 焦点"; a line without a usable number keeps the default.
TemplateBeat generic_template_beat(const std::string& line) {
  const auto parts = text::split(line, "|");
  TemplateBeat beat{text::strip(parts[0]), kGenericDefaultBeatWords, ""};
  if (parts.size() > 1) {
    const std::string words = text::strip(parts[1]);
    // Digits only and at most six of them, so std::stoi sees no more than 999999 and cannot
    // overflow or throw. "打斗 | 800" gives 800, while "800字", "-5" or a seven-digit number keep
    // 600.
    if (!words.empty() &&
        std::all_of(words.begin(), words.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        words.size() <= 6) {
      beat.target_words = std::stoi(words);
    }
  }
  if (parts.size() > 2) beat.focus = text::strip(parts[2]);
  // This covers both a line with fewer than three parts and one whose third part is blank.
  if (beat.focus.empty()) beat.focus = infer_focus_from_outline(beat.description);
  return beat;
}

std::vector<BeatTemplate> generic_templates(const ordered_json& config) {
  std::vector<BeatTemplate> templates;
  if (!config.contains("beat_templates") || !config["beat_templates"].is_array()) return templates;
  for (const auto& entry : config["beat_templates"]) {
    if (!entry.is_object()) continue;
    BeatTemplate beat_template;
    beat_template.keywords = generic_list(entry, "keywords");
    // A priority such as 1.5 or "80" is not an integer value, so it is ignored and the default of
    // BeatTemplate stays.
    if (entry.contains("priority") && entry["priority"].is_number_integer()) {
      beat_template.priority = entry["priority"].get<int>();
    }
    const std::string body =
        entry.contains("template") ? generic_scalar_text(entry["template"]) : "";
    for (const auto& line : text::split(body, "\n")) {
      if (text::is_blank(line)) continue;
      beat_template.beats.push_back(generic_template_beat(line));
    }
    // An entry is filed even when its template is missing or blank; it then has keywords but no
    // beats.
    templates.push_back(std::move(beat_template));
  }
  return templates;
}

// Leaving out dots and slashes means the key cannot name another folder or bring its own
// extension. The length is counted in bytes, which equals characters here because only ASCII
// passes.
bool is_safe_genre_file_key(const std::string& key) {
  if (key.empty() || key.size() > 64) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

// templates_ is built from config_, not from the parameter, which may already be moved from. This
// relies on config_ being declared before templates_ in the class. A root that is not a map
// becomes an empty map, so every getter returns its fallback.
GenericThemeAgent::GenericThemeAgent(ordered_json config, ThemeTextReader reader)
    : ThemeAgent(std::move(reader)),
      config_(config.is_object() ? std::move(config) : ordered_json::object()),
      templates_(generic_templates(config_)) {}

std::shared_ptr<GenericThemeAgent> GenericThemeAgent::from_yaml(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw text::RuntimeError("无法读取题材配置: " + path.string() + "，请检查文件是否存在且可读");
  // Binary mode hands the parser the bytes as stored, without line-end translation.
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::make_shared<GenericThemeAgent>(yaml::parse_yaml_document(content));
}

// The fallback stands in only for a missing key. A key that is present but null gives an empty
// text, so a null genre_name yields "" and not "未知题材".
std::string GenericThemeAgent::text_or(const char* key, const std::string& fallback) const {
  if (!config_.contains(key)) return fallback;
  return generic_scalar_text(config_[key]);
}

std::string GenericThemeAgent::genre_key() const { return text_or("genre_key", "unknown"); }
std::string GenericThemeAgent::genre_name() const { return text_or("genre_name", "未知题材"); }
std::string GenericThemeAgent::description() const { return text_or("description", ""); }
std::string GenericThemeAgent::get_system_persona() const {
  return text_or("system_persona", "你是一位专业的小说作家。");
}
std::vector<std::string> GenericThemeAgent::get_writing_rules() const {
  return generic_list(config_, "writing_rules");
}

ThemeDirectives GenericThemeAgent::get_context_directives(const std::string&, int,
                                                          const std::string&) const {
  // The values are matched by position, so their order must follow the members of ThemeDirectives.
  // The unnamed parameters play no part: the directives are the same for every chapter.
  return {text_or("world_rules", ""), text_or("atmosphere", ""),
          text::join(generic_list(config_, "taboos"), "\n"),
          text::join(generic_list(config_, "tropes_to_use"), "\n"),
          text::join(generic_list(config_, "tropes_to_avoid"), "\n")};
}

ThemeAuditCriteria GenericThemeAgent::get_audit_criteria(int, const std::string&) const {
  ThemeAuditCriteria criteria;
  if (!config_.contains("audit_criteria") || !config_["audit_criteria"].is_object())
    return criteria;
  const ordered_json& audit = config_["audit_criteria"];
  for (const char* key : {"style_requirements", "taboos_check"}) {
    // The list returned by generic_list lives until the loop ends, so its items can be moved out
    // instead of copied.
    for (auto& item : generic_list(audit, key)) criteria.quality_checks.push_back(std::move(item));
  }
  if (audit.contains("quality_metrics") && audit["quality_metrics"].is_object()) {
    std::vector<std::string> lines;
    // Lines follow the order of the map because ordered_json keeps insertion order; {"爽点": 8}
    // becomes "- 爽点 → 8".
    for (const auto& [key, value] : audit["quality_metrics"].items()) {
      lines.push_back("- " + key + " → " + generic_scalar_text(value));
    }
    criteria.tension_guidance = text::join(lines, "\n");
  }
  return criteria;
}

ThemeAgentFactory::ThemeAgentFactory(std::filesystem::path config_folder)
    : folder_(std::move(config_folder)) {}

std::shared_ptr<const ThemeAgent> ThemeAgentFactory::get_agent(const std::string& genre_key) {
  // The key names a file: refuse anything but a plain stem before touching
  // the file system, and join through the checked join all the same.
  if (!is_safe_genre_file_key(genre_key)) {
    throw text::InvalidArgument("题材键不合法: " + genre_key +
                                "，只能使用小写字母、数字、下划线和连字符（最多 64 个字符）");
  }
  {
    // The lock covers only the lookup and is released before the file is read, so a slow load does
    // not hold up callers who want a cached genre.
    std::lock_guard lock(mu_);
    if (auto cached = agents_.find(genre_key); cached != agents_.end()) return cached->second;
  }
  const std::filesystem::path path = persistence::checked_join(folder_, genre_key + ".yaml");
  std::error_code error;
  // With the error_code overload a failed file status query gives false instead of throwing, so it
  // ends in the same error as a missing file.
  if (!std::filesystem::is_regular_file(path, error)) {
    throw text::RuntimeError("题材配置不存在: " + path.string());
  }
  std::shared_ptr<const ThemeAgent> agent = GenericThemeAgent::from_yaml(path);
  std::lock_guard lock(mu_);
  // Two threads may both have loaded the same genre by now. emplace keeps the entry that is
  // already there, so both get the first agent filed and the second copy is dropped.
  return agents_.emplace(genre_key, std::move(agent)).first->second;
}

std::vector<std::string> ThemeAgentFactory::list_available_genres() const {
  std::vector<std::string> genres;
  std::error_code error;
  // A folder that cannot be opened sets the error and gives an end iterator, so the result is an
  // empty list. The extension must match exactly: ".yml" files are left out.
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    if (entry.path().extension() == ".yaml") genres.push_back(entry.path().stem().string());
  }
  std::sort(genres.begin(), genres.end());
  return genres;
}

void ThemeAgentFactory::preload_all() {
  for (const auto& genre : list_available_genres()) {
    // The listing does not check stems, so one such as "Wuxia" is skipped here; get_agent would
    // throw on it and end the preload. A load error does pass to the caller, and the agents loaded
    // before it stay cached.
    if (is_safe_genre_file_key(genre)) get_agent(genre);
  }
}

}  // namespace vellumor::application::chapter_craft
