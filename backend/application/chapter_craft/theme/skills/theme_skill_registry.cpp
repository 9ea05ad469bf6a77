/*
 * Skills are held as key and skill pairs in registration order, which every listing follows.
 * Registration replaces an equal key in place, lookups scan the vector, and auto_discover feeds
 * the four built-in skills through the same register_ path. No method here takes a lock, so
 * changes must not overlap with other calls.
 */
#include "application/chapter_craft/theme/skills/theme_skill_registry.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <stdexcept>

#include "application/chapter_craft/theme/skills/builtin_theme_skills.h"
#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft {
namespace {

auto theme_skill_registry_log() {
  static auto instance = logging::get_logger("application.engine.theme.skills");
  return instance;
}

std::string theme_skill_class_name(const ThemeSkill& skill) { return skill.to_string(); }

// Copies the four descriptive values, so a summary stays valid after the skill is unregistered.
ThemeSkillRegistry::SkillSummary theme_skill_summary(const ThemeSkill& skill) {
  return {skill.skill_key(), skill.skill_name(), skill.skill_description(),
          skill.compatible_genres()};
}

}  // namespace

void ThemeSkillRegistry::register_(std::shared_ptr<const ThemeSkill> skill) {
  // The check has to come first, since the key is read from the skill on the next line.
  if (skill == nullptr) throw std::invalid_argument("theme skill is null");
  const std::string key = skill->skill_key();
  auto filed = std::find_if(skills_.begin(), skills_.end(),
                            [&](const auto& entry) { return entry.first == key; });
  if (filed != skills_.end()) {
    // Logged before the assignment below, while the old instance can still be described.
    VLOG_WARN(theme_skill_registry_log(),
              "增强技能重复注册：key={}，已有 {}，新增 {}，将覆盖旧实例", key,
              theme_skill_class_name(*filed->second), theme_skill_class_name(*skill));
    filed->second = skill;
  } else {
    skills_.emplace_back(key, skill);
  }
  VLOG_INFO(theme_skill_registry_log(), "注册增强技能: {}", skill->to_string());
}

bool ThemeSkillRegistry::unregister(const std::string& skill_key) {
  auto filed = std::find_if(skills_.begin(), skills_.end(),
                            [&](const auto& entry) { return entry.first == skill_key; });
  if (filed == skills_.end()) return false;
  // The text is taken before erase(), which drops this entry and leaves the iterator invalid.
  const std::string text = filed->second->to_string();
  skills_.erase(filed);
  VLOG_INFO(theme_skill_registry_log(), "注销增强技能: {}", text);
  return true;
}

std::shared_ptr<const ThemeSkill> ThemeSkillRegistry::get(const std::string& skill_key) const {
  for (const auto& [key, skill] : skills_) {
    if (key == skill_key) return skill;
  }
  return nullptr;
}

std::vector<ThemeSkillRegistry::SkillSummary> ThemeSkillRegistry::list_all() const {
  std::vector<SkillSummary> summaries;
  for (const auto& entry : skills_) summaries.push_back(theme_skill_summary(*entry.second));
  return summaries;
}

std::vector<ThemeSkillRegistry::SkillSummary> ThemeSkillRegistry::list_for_genre(
    const std::string& genre_key) const {
  std::vector<SkillSummary> summaries;
  for (const auto& entry : skills_) {
    const auto genres = entry.second->compatible_genres();
    // A skill with no genres fits every genre; otherwise the key must equal one entry exactly.
    if (genres.empty() || std::find(genres.begin(), genres.end(), genre_key) != genres.end()) {
      summaries.push_back(theme_skill_summary(*entry.second));
    }
  }
  return summaries;
}

std::vector<std::shared_ptr<const ThemeSkill>> ThemeSkillRegistry::get_skills_by_keys(
    const std::vector<std::string>& skill_keys) const {
  std::vector<std::shared_ptr<const ThemeSkill>> found;
  for (const auto& key : skill_keys) {
    // The result follows the requested order, skips unknown keys and repeats duplicates: keys a,
    // x, a with x unknown give a, a.
    if (auto skill = get(key)) found.push_back(std::move(skill));
  }
  return found;
}

std::vector<std::string> ThemeSkillRegistry::registered_keys() const {
  std::vector<std::string> keys;
  for (const auto& entry : skills_) keys.push_back(entry.first);
  return keys;
}

bool ThemeSkillRegistry::contains(const std::string& skill_key) const {
  return get(skill_key) != nullptr;
}

int ThemeSkillRegistry::auto_discover() {
  // Each factory is paired with a name because, if construction fails, there is no skill to ask
  // for one in the log.
  const std::pair<const char*, std::function<std::shared_ptr<const ThemeSkill>()>> kTable[] = {
      {"修炼体系", [] { return std::make_shared<const CultivationSystemSkill>(); }},
      {"战斗编排", [] { return std::make_shared<const BattleChoreographySkill>(); }},
      {"推理逻辑", [] { return std::make_shared<const DeductionLogicSkill>(); }},
      {"情感节奏", [] { return std::make_shared<const EmotionPacingSkill>(); }},
  };
  int count = 0;
  for (const auto& [name, make] : kTable) {
    try {
      register_(make());
      // Counted only once register_ has returned, so a failed skill is left out and the loop goes
      // on. A second run replaces the same keys and counts them again, so the result is not the
      // number of new entries.
      ++count;
    } catch (const std::exception& error) {
      VLOG_WARN(theme_skill_registry_log(), "加载{}增强技能失败：{}", name, error.what());
    }
  }
  VLOG_INFO(theme_skill_registry_log(), "增强技能自动发现完成，共注册 {} 个技能", count);
  return count;
}

std::string ThemeSkillRegistry::to_string() const {
  const auto keys = registered_keys();
  // Keys a and b give "<ThemeSkillRegistry [a, b]>"; with no skills the brackets hold "(empty)".
  return "<ThemeSkillRegistry [" +
         (keys.empty() ? std::string("(empty)") : text::join(keys, ", ")) + "]>";
}

}  // namespace vellumor::application::chapter_craft
