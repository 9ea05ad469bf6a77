#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The narrative contract of a mixed-genre book: what must hold when two
// genres meet. Profiles are data, read from
// "shared/taxonomy/fusion_profiles_cn_v1.yaml" of the backend root.
namespace vellumor::application::chapter_craft {

struct NarrativeAxisLock {
  std::string core_promise;
  std::string central_conflict;
  std::string false_mystery;
  std::string true_mystery;
  std::vector<std::string> forbidden_mainline_competitors;

  // "【叙事主轴锁】", "核心承诺：…", "中心冲突：…", then the non-empty
  // mysteries and "不得抬成第一主线：" + competitors joined with "；".
  std::string to_prompt_text() const;
};

struct CharacterFunctionLock {
  std::string name;
  std::string faction;
  std::string narrative_function;
  std::string relation_to_axis;
  std::string allowed_turn;
  std::string forbidden_behavior;

  // "name：阵营=…；功能=…；主轴关系=…[；可转变=…][；禁止=…]".
  std::string to_prompt_line() const;
};

struct FusionProfile {
  std::string key;
  std::string label;
  std::string primary_theme_key;
  std::vector<std::string> secondary_theme_keys;
  std::string market_track_label;
  std::string context_rules;
  std::vector<std::string> taboos;
  NarrativeAxisLock axis_lock;
  std::vector<CharacterFunctionLock> character_locks;

  // The profile as one context block; empty lines dropped.
  std::string to_context_text() const;
  // What the setup context reads: {label, taboos, axis_lock{five fields}}.
  nlohmann::ordered_json to_setup_view() const;
};

// The profiles of one data file, loaded on first need under a mutex. A load
// that fails keeps nothing, so the next call reads the file again; after a
// successful load the profiles never change.
//
// Thread safety: any thread may call any operation.
class FusionProfileStore {
 public:
  explicit FusionProfileStore(std::filesystem::path path);

  // The profile filed under the trimmed key; nullopt at once, without
  // loading, for an empty or absent key. Throws the reading or parsing error
  // of the file (TaxonomyFileNotFoundError for a missing one).
  std::optional<FusionProfile> get(std::optional<std::string_view> key) const;
  // Every profile in file order; throws as `get`.
  std::vector<FusionProfile> list() const;

 private:
  std::shared_ptr<const std::vector<FusionProfile>> profiles() const;

  // Immutable after construction.
  const std::filesystem::path path_;

  mutable std::mutex mu_;
  // Guarded by mu_; null until a load succeeds.
  mutable std::shared_ptr<const std::vector<FusionProfile>> profiles_;
};

// Profiles of a parsed document: entries that are not maps, have an empty
// key, or an `axis_lock` that is a non-empty non-map are skipped; a later
// entry with the same key replaces an earlier one.
std::vector<FusionProfile> parse_fusion_profiles(const nlohmann::ordered_json& document);

// The data file under the backend root.
std::filesystem::path fusion_profiles_path();

// Over the process-wide store of `fusion_profiles_path()`.
std::optional<FusionProfile> get_fusion_profile(std::optional<std::string_view> key);
std::vector<FusionProfile> list_fusion_profiles();

}  // namespace vellumor::application::chapter_craft
