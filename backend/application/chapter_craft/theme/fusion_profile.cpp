/*
 * Reads fusion genre profiles from a YAML file, keeps them in memory and renders them as prompt
 * text or as a small JSON view. The parser is lenient: it skips entries it cannot use and leaves
 * missing fields empty. A store parses its file on the first request that needs it and then
 * answers from the same immutable list. The free functions at the end share one store for the
 * whole process.
 */
#include "application/chapter_craft/theme/fusion_profile.h"

#include <fstream>
#include <iterator>
#include <utility>

#include "application/taxonomy/taxonomy_errors.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/config/yaml_document.h"

namespace vellumor::application::chapter_craft {
namespace {

using nlohmann::ordered_json;

// A value that counts as nothing: null, false, zero or an empty text, list
// or map.
bool fusion_value_is_empty(const ordered_json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  // Reading as double covers integers and fractions alike, so 0 and 0.0 both count as empty.
  if (value.is_number()) return value.get<double>() == 0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.empty();
}

// A scalar as the data file's text: true as "True", numbers in their written
// form, texts stripped.
std::string fusion_scalar_text(const ordered_json& value) {
  if (value.is_string()) return text::strip(value.get_ref<const std::string&>());
  // Only list items can get here as null, since fusion_text_field drops empty values first.
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return text::strip(value.dump());
}

std::string fusion_text_field(const ordered_json& entry, const char* member) {
  // The emptiness test runs before the conversion, so false or 0 gives an empty text and not
  // "False" or "0". A text of blanks passes the test but is stripped to nothing afterwards.
  if (!entry.contains(member) || fusion_value_is_empty(entry[member])) return {};
  return fusion_scalar_text(entry[member]);
}

std::vector<std::string> fusion_list_field(const ordered_json& entry, const char* member) {
  std::vector<std::string> items;
  if (!entry.contains(member) || !entry[member].is_array()) return items;
  for (const auto& item : entry[member]) {
    std::string text = fusion_scalar_text(item);
    // Items skip the emptiness test of single fields: 0 stays in the list as "0", and only texts
    // that are blank after stripping are dropped.
    if (!text.empty()) items.push_back(std::move(text));
  }
  return items;
}

ordered_json read_fusion_document(const std::filesystem::path& path) {
  std::error_code error;
  // A missing file has its own error type, apart from the runtime error below for a file that
  // exists but cannot be opened.
  if (!std::filesystem::is_regular_file(path, error)) throw TaxonomyFileNotFoundError(path);
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw text::RuntimeError("无法读取融合题材配置文件: " + path.string() +
                             "，请检查文件权限后重试");
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return yaml::parse_yaml_document(content);
}

}  // namespace

std::string NarrativeAxisLock::to_prompt_text() const {
  // These three lines appear even when their values are empty; the mysteries and the competitors
  // are left out when there is nothing to say.
  std::vector<std::string> lines = {"【叙事主轴锁】", "核心承诺：" + core_promise,
                                    "中心冲突：" + central_conflict};
  if (!false_mystery.empty()) lines.push_back("表层谜团：" + false_mystery);
  if (!true_mystery.empty()) lines.push_back("真实谜团：" + true_mystery);
  if (!forbidden_mainline_competitors.empty()) {
    lines.push_back("不得抬成第一主线：" + text::join(forbidden_mainline_competitors, "；"));
  }
  return text::join(lines, "\n");
}

std::string CharacterFunctionLock::to_prompt_line() const {
  // The first three parts are fixed, the last two optional, so a lock with only a name still gives
  // "name：阵営=；功能=；主轴关系=" with its labels.
  std::vector<std::string> parts = {name + "：阵营=" + faction, "功能=" + narrative_function,
                                    "主轴关系=" + relation_to_axis};
  if (!allowed_turn.empty()) parts.push_back("可转变=" + allowed_turn);
  if (!forbidden_behavior.empty()) parts.push_back("禁止=" + forbidden_behavior);
  return text::join(parts, "；");
}

std::string FusionProfile::to_context_text() const {
  std::vector<std::string> lines = {
      "【融合题材合同：" + label + "】", "市场定位：" + market_track_label,
      "主题材：" + primary_theme_key,    "副题材：" + text::join(secondary_theme_keys, "、"),
      text::strip(context_rules),        axis_lock.to_prompt_text()};
  if (!character_locks.empty()) {
    lines.emplace_back("【角色功能锁】");
    for (const auto& lock : character_locks) lines.push_back(lock.to_prompt_line());
  }
  if (!taboos.empty()) {
    lines.emplace_back("【融合题材禁忌】");
    for (const auto& taboo : taboos) lines.push_back("- " + taboo);
  }
  std::vector<std::string> kept;
  for (auto& line : lines) {
    // Of all these lines only the stripped context rules can be empty, as the others carry a label
    // or heading. Dropping them avoids a blank line in the prompt.
    if (!line.empty()) kept.push_back(std::move(line));
  }
  return text::join(kept, "\n");
}

ordered_json FusionProfile::to_setup_view() const {
  // Each inner list is a pair that starts with a string, which is what makes the JSON library
  // build an object and not an array. The theme keys, context rules and character locks are not
  // part of this view.
  return {{"label", label},
          {"taboos", taboos},
          {"axis_lock",
           {{"core_promise", axis_lock.core_promise},
            {"central_conflict", axis_lock.central_conflict},
            {"false_mystery", axis_lock.false_mystery},
            {"true_mystery", axis_lock.true_mystery},
            {"forbidden_mainline_competitors", axis_lock.forbidden_mainline_competitors}}}};
}

std::vector<FusionProfile> parse_fusion_profiles(const ordered_json& document) {
  std::vector<FusionProfile> profiles;
  // A document without a "profiles" map gives an empty list, not an error.
  if (!document.is_object() || !document.contains("profiles") || !document["profiles"].is_object())
    return profiles;
  for (const auto& [raw_key, entry] : document["profiles"].items()) {
    if (!entry.is_object()) continue;
    const std::string key = text::strip(raw_key);
    // A missing or empty axis_lock becomes an empty map and the profile is kept with blank axis
    // fields. A filled value of another kind, such as a text, stays as it is and makes the check
    // below skip the whole profile.
    const ordered_json axis =
        entry.contains("axis_lock") && !fusion_value_is_empty(entry["axis_lock"])
            ? entry["axis_lock"]
            : ordered_json::object();
    if (key.empty() || !axis.is_object()) continue;
    FusionProfile profile;
    profile.key = key;
    profile.label = fusion_text_field(entry, "label");
    profile.primary_theme_key = fusion_text_field(entry, "primary_theme_key");
    profile.secondary_theme_keys = fusion_list_field(entry, "secondary_theme_keys");
    profile.market_track_label = fusion_text_field(entry, "market_track_label");
    profile.context_rules = fusion_text_field(entry, "context_rules");
    profile.taboos = fusion_list_field(entry, "taboos");
    // Filled by position, so the order must match the members of NarrativeAxisLock; the character
    // locks below depend on their member order in the same way.
    profile.axis_lock = {
        fusion_text_field(axis, "core_promise"), fusion_text_field(axis, "central_conflict"),
        fusion_text_field(axis, "false_mystery"), fusion_text_field(axis, "true_mystery"),
        fusion_list_field(axis, "forbidden_mainline_competitors")};
    if (entry.contains("character_locks") && entry["character_locks"].is_array()) {
      for (const auto& lock : entry["character_locks"]) {
        if (!lock.is_object()) continue;
        profile.character_locks.push_back(
            {fusion_text_field(lock, "name"), fusion_text_field(lock, "faction"),
             fusion_text_field(lock, "narrative_function"),
             fusion_text_field(lock, "relation_to_axis"), fusion_text_field(lock, "allowed_turn"),
             fusion_text_field(lock, "forbidden_behavior")});
      }
    }
    // A later entry with the same key replaces the earlier one in its place.
    bool replaced = false;
    // Keys are compared after stripping, so "a", "b" and " a " give two profiles: "a" first, with
    // the content of the third entry, then "b".
    for (auto& filed : profiles) {
      if (filed.key == key) {
        filed = profile;
        replaced = true;
      }
    }
    if (!replaced) profiles.push_back(std::move(profile));
  }
  return profiles;
}

FusionProfileStore::FusionProfileStore(std::filesystem::path path) : path_(std::move(path)) {}

std::shared_ptr<const std::vector<FusionProfile>> FusionProfileStore::profiles() const {
  // The read happens under the lock: the file is small and read once per
  // process, and holding the lock keeps two first callers from both parsing.
  std::lock_guard lock(mu_);
  // If reading or parsing throws, profiles_ stays null and the next call tries again. Once set it
  // is not replaced, so callers can go on reading the shared list after the lock is released.
  if (profiles_ == nullptr) {
    profiles_ = std::make_shared<const std::vector<FusionProfile>>(
        parse_fusion_profiles(read_fusion_document(path_)));
  }
  return profiles_;
}

std::optional<FusionProfile> FusionProfileStore::get(std::optional<std::string_view> key) const {
  if (!key) return std::nullopt;
  const std::string wanted = text::strip(*key);
  // A missing or blank key returns before the store is asked for its profiles, so it neither reads
  // the file nor meets its errors.
  if (wanted.empty()) return std::nullopt;
  // The pointer returned here is a temporary, but the store holds its own reference to the list,
  // which keeps it alive during the loop.
  for (const auto& profile : *profiles()) {
    if (profile.key == wanted) return profile;
  }
  return std::nullopt;
}

// Returns a copy of the whole list, so a caller may change it without touching the store.
std::vector<FusionProfile> FusionProfileStore::list() const { return *profiles(); }

std::filesystem::path fusion_profiles_path() {
  return paths::backend_root() / "shared" / "taxonomy" / "fusion_profiles_cn_v1.yaml";
}

namespace {
const FusionProfileStore& process_fusion_profiles() {
  // The path is resolved on the first call and kept until the process ends. Creating the store
  // does not read the file; the first lookup with a usable key, or the first listing, does.
  static const FusionProfileStore kStore(fusion_profiles_path());
  return kStore;
}
}  // namespace

std::optional<FusionProfile> get_fusion_profile(std::optional<std::string_view> key) {
  return process_fusion_profiles().get(key);
}

std::vector<FusionProfile> list_fusion_profiles() { return process_fusion_profiles().list(); }

}  // namespace vellumor::application::chapter_craft
