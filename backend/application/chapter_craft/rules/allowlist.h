#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

// The third rule layer: per scene type, the devices that may still be used
// there (sparingly). The exemptions are instructions to the model only; no
// scanner filters its hits by them.
namespace vellumor::application::chapter_craft::rules {

struct AllowlistRule {
  std::string scene_type;
  // Sets kept in the order they were first given (duplicates dropped on
  // rendering), so the rendered blocks are reproducible.
  std::vector<std::string> allowed_categories;
  std::vector<std::string> allowed_patterns;
  double max_density_per_1000 = 1.0;  // uses of one device per 1000 characters
  std::string description;
};

// The label shown for a scene type ("battle" -> "战斗"), or empty when it has
// none.
std::string scene_type_label(std::string_view scene_type);

// The six predefined rules, "default" first.
const std::vector<AllowlistRule>& predefined_allowlist();

// The scene types and their rules. Thread-safe: the anti-AI routes add and
// replace rules while prompt builders of the same process render blocks; every
// operation, iteration included, holds `mu_`.
class AllowlistManager {
 public:
  AllowlistManager();
  AllowlistManager(const AllowlistManager&) = delete;
  AllowlistManager& operator=(const AllowlistManager&) = delete;

  // The rule of `scene_type`, or the one stored under "default" when absent.
  AllowlistRule get_rule(std::string_view scene_type) const;
  bool is_allowed(std::string_view scene_type, std::string_view category,
                  std::string_view pattern_name) const;
  std::string get_allowed_patterns_text(std::string_view scene_type) const;
  std::string get_forbidden_patterns_text(std::string_view scene_type) const;
  // The prompt block; blocks of known scene types are kept until a rule changes.
  std::string generate_allowlist_block(std::string_view scene_type) const;
  // Stores the rule under its scene type: a new type goes to the end, a
  // replaced one keeps its place.
  void add_custom_rule(const AllowlistRule& rule);
  std::vector<std::string> list_scene_types() const;

 private:
  const AllowlistRule& rule_locked(std::string_view scene_type) const;

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::vector<AllowlistRule> rules_;
  // Blocks of scene types that have a rule of their own; unknown types are
  // rendered afresh so that arbitrary names cannot grow the cache.
  mutable std::map<std::string, std::string, std::less<>> block_cache_;
};

// The process-wide manager, created on first use.
AllowlistManager& get_allowlist_manager();

}  // namespace vellumor::application::chapter_craft::rules
