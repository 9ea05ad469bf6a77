/*
 * Keeps, per scene type, which pattern categories and phrases are exempt from a ban, and renders
 * that as Chinese text. A manager starts from the predefined table, and custom rules replace or
 * extend its own copy. Lookups fall back to the "default" rule for unknown scene types. Readers
 * share a lock, and finished text blocks are cached until a rule changes.
 */
#include "application/chapter_craft/rules/allowlist.h"

#include <algorithm>
#include <mutex>

#include "application/chapter_craft/rules/rules_log.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft::rules {

namespace {

// The vocabulary against which the still-forbidden categories are computed.
const std::vector<std::string>& allowlist_vocabulary() {
  static const std::vector<std::string> kWords = {"叙事", "句式", "声线",   "比喻",
                                                  "环境", "节奏", "微表情", "生理性"};
  return kWords;
}

// Keeps the first occurrence of each item and its order. The linear search per item suits the
// short lists of a rule.
std::vector<std::string> allowlist_unique(const std::vector<std::string>& items) {
  std::vector<std::string> unique;
  for (const auto& item : items) {
    if (std::find(unique.begin(), unique.end(), item) == unique.end()) unique.push_back(item);
  }
  return unique;
}

bool allowlist_contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// A rule with neither categories nor patterns yields one fixed sentence and no density line.
// Otherwise each non-empty list gets its own line, followed by the density limit.
std::string allowed_text_of(const AllowlistRule& rule) {
  if (rule.allowed_categories.empty() && rule.allowed_patterns.empty()) {
    return "无（当前场景下所有AI味模式均被禁止）";
  }
  std::vector<std::string> lines;
  if (!rule.allowed_categories.empty()) {
    lines.push_back("分类豁免：" + text::join(allowlist_unique(rule.allowed_categories), "、"));
  }
  if (!rule.allowed_patterns.empty()) {
    lines.push_back("具体模式豁免：" + text::join(allowlist_unique(rule.allowed_patterns), "、"));
  }
  lines.push_back("密度限制：每千字最多" + text::float_text(rule.max_density_per_1000) + "次");
  return text::join(lines, "\n");
}

// Subtracts the allowed categories from the fixed vocabulary. For the predefined "battle" rule,
// which allows 生理性, seven of the eight words remain. Allowed patterns play no part here, and a
// category outside the vocabulary removes nothing.
std::string forbidden_text_of(const AllowlistRule& rule) {
  std::vector<std::string> remaining;
  for (const auto& word : allowlist_vocabulary()) {
    if (!allowlist_contains(rule.allowed_categories, word)) remaining.push_back(word);
  }
  if (remaining.empty()) return "无（注意密度限制）";
  // UTF-8 byte order is code point order.
  std::sort(remaining.begin(), remaining.end());
  return text::join(remaining, "、") + "（这些分类下的模式仍然被禁止）";
}

std::string allowlist_block_of(std::string_view scene_type, const AllowlistRule& rule) {
  std::string label = scene_type_label(scene_type);
  // An unlabelled scene type appears under its raw name, even when the rule shown is the default
  // one.
  if (label.empty()) label = std::string(scene_type);
  const std::vector<std::string> lines = {
      "━━━ 场景化豁免白名单 ━━━",
      "",
      "当前场景类型：" + label,
      "",
      "以下模式在本场景中被豁免（可以正常使用）：",
      allowed_text_of(rule),
      "",
      "以下模式仍然被禁止：",
      forbidden_text_of(rule),
      "",
      "注意：豁免不等于滥用。即使在允许的场景中，也要控制密度——同一模式每1000字最多出现" +
          text::float_text(rule.max_density_per_1000) + "次。",
  };
  return text::join(lines, "\n");
}

}  // namespace

// Returns an empty string for an unknown type, which callers can test to choose their own label.
// The transparent std::less<> allows lookup by string_view without building a string.
std::string scene_type_label(std::string_view scene_type) {
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"default", "默认"}, {"battle", "战斗"},     {"suspense", "悬疑"},
      {"horror", "恐怖"},  {"confession", "告白"}, {"revelation", "揭秘/反转"},
  };
  const auto found = kLabels.find(scene_type);
  return found == kLabels.end() ? std::string() : found->second;
}

// Each row gives scene type, allowed categories, allowed patterns, density per 1000 characters and
// a description. Row order is also the order in which a fresh manager lists its types.
const std::vector<AllowlistRule>& predefined_allowlist() {
  static const std::vector<AllowlistRule> kRules = {
      {"default", {}, {}, 0.0, "默认场景：所有AI味模式被禁止"},
      {"battle",
       {"生理性"},
       {"呼吸一窒", "血液沸腾", "心脏猛地一缩"},
       1.0,
       "战斗场景：允许生理性描写（心跳/血压/肾上腺素），但禁止微表情和比喻"},
      {"suspense",
       {"微表情"},
       {"瞳孔微缩", "目光微动"},
       0.5,
       "悬疑场景：允许极少量微表情（瞳孔/目光），但禁止比喻和声线标签"},
      {"horror",
       {"生理性", "环境模板"},
       {"呼吸一窒", "指尖冰凉", "空气凝固了"},
       1.5,
       "恐怖场景：允许生理恐惧反应和氛围描写，但禁止比喻和情绪标签"},
      {"confession",
       {"生理性", "微表情"},
       {"嘴角抿起", "指尖泛白", "心脏漏跳一拍"},
       1.0,
       "告白场景：允许心跳加速和嘴唇微表情，但禁止比喻和总结性金句"},
      {"revelation",
       {"生理性", "微表情"},
       {"呼吸一窒", "指尖泛白", "瞳孔骤缩", "心脏猛地一缩"},
       2.0,
       "揭秘/反转场景：允许强烈的生理反应和瞳孔微表情，但禁止比喻和总结性金句"},
  };
  return kRules;
}

// Copies the table, so custom rules change this manager only and never the predefined list.
AllowlistManager::AllowlistManager() : rules_(predefined_allowlist()) {}

// The caller must hold mu_, shared or exclusive, and keep it while using the result: the reference
// can point into rules_, which add_custom_rule may overwrite or reallocate.
const AllowlistRule& AllowlistManager::rule_locked(std::string_view scene_type) const {
  for (const auto& rule : rules_) {
    if (rule.scene_type == scene_type) return rule;
  }
  for (const auto& rule : rules_) {
    if (rule.scene_type == "default") return rule;
  }
  // "default" is only ever replaced, never removed.
  static const AllowlistRule kNothingAllowed{"default", {}, {}, 0.0, ""};
  return kNothingAllowed;
}

// Returns a copy made under the lock, so the caller may keep it after later rule changes.
AllowlistRule AllowlistManager::get_rule(std::string_view scene_type) const {
  std::shared_lock lock(mu_);
  return rule_locked(scene_type);
}

// Either match is enough: in the predefined "battle" rule, category 比喻 with pattern 血液沸腾 passes
// through the pattern. Density is not checked here.
bool AllowlistManager::is_allowed(std::string_view scene_type, std::string_view category,
                                  std::string_view pattern_name) const {
  std::shared_lock lock(mu_);
  const AllowlistRule& rule = rule_locked(scene_type);
  return allowlist_contains(rule.allowed_categories, category) ||
         allowlist_contains(rule.allowed_patterns, pattern_name);
}

std::string AllowlistManager::get_allowed_patterns_text(std::string_view scene_type) const {
  std::shared_lock lock(mu_);
  return allowed_text_of(rule_locked(scene_type));
}

std::string AllowlistManager::get_forbidden_patterns_text(std::string_view scene_type) const {
  std::shared_lock lock(mu_);
  return forbidden_text_of(rule_locked(scene_type));
}

std::string AllowlistManager::generate_allowlist_block(std::string_view scene_type) const {
  {
    // The shared lock must end with this scope: a shared_lock cannot be upgraded, and asking for
    // the exclusive lock while holding it would block forever.
    std::shared_lock lock(mu_);
    const auto cached = block_cache_.find(scene_type);
    if (cached != block_cache_.end()) return cached->second;
  }
  std::unique_lock lock(mu_);
  // The rule is looked up again under the exclusive lock, so a change made between the two locks
  // is picked up. If another thread cached the block meanwhile, emplace keeps that entry.
  std::string block = allowlist_block_of(scene_type, rule_locked(scene_type));
  // Blocks for types served by the fallback are rebuilt on each call and not stored; otherwise
  // arbitrary scene names could grow the cache without limit.
  const bool has_own_rule =
      std::any_of(rules_.begin(), rules_.end(),
                  [&](const AllowlistRule& rule) { return rule.scene_type == scene_type; });
  if (has_own_rule) block_cache_.emplace(std::string(scene_type), block);
  return block;
}

// Matches on scene type: an existing rule is replaced in place and keeps its position, a new one
// goes to the end.
void AllowlistManager::add_custom_rule(const AllowlistRule& rule) {
  {
    std::unique_lock lock(mu_);
    auto existing = std::find_if(rules_.begin(), rules_.end(), [&](const AllowlistRule& stored) {
      return stored.scene_type == rule.scene_type;
    });
    if (existing != rules_.end()) {
      *existing = rule;
    } else {
      rules_.push_back(rule);
    }
    // A replaced "default" changes the fallback of every type, so drop all.
    block_cache_.clear();
  }
  // Logged after the lock is released, so log output does not hold up readers.
  VLOG_INFO(rules_log(), "AllowlistManager: 已添加自定义规则 {}", rule.scene_type);
}

std::vector<std::string> AllowlistManager::list_scene_types() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> types;
  types.reserve(rules_.size());
  for (const auto& rule : rules_) types.push_back(rule.scene_type);
  return types;
}

// One manager for the whole process, created on the first call, so a custom rule added through it
// is seen by all its users.
AllowlistManager& get_allowlist_manager() {
  static AllowlistManager manager;
  return manager;
}

}  // namespace vellumor::application::chapter_craft::rules
