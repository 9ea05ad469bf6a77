#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "application/chapter_craft/theme/theme_skill.h"

namespace vellumor::application::chapter_craft {

// Files theme skills under their keys, in registration order; it starts empty.
// Genre filtering compares exact genre keys (normalise a label first). Nothing
// builds a skill registry yet.
//
// Thread safety: no lock; fill it on one thread, then share it for reads.
class ThemeSkillRegistry {
 public:
  struct SkillSummary {
    std::string key;
    std::string name;
    std::string description;
    std::vector<std::string> compatible_genres;
  };

  // A key already filed keeps its place and gets the new skill, after the
  // warning "增强技能重复注册：…".
  void register_(std::shared_ptr<const ThemeSkill> skill);
  bool unregister(const std::string& skill_key);
  std::shared_ptr<const ThemeSkill> get(const std::string& skill_key) const;
  std::vector<SkillSummary> list_all() const;
  // Skills whose genres are empty or hold `genre_key`.
  std::vector<SkillSummary> list_for_genre(const std::string& genre_key) const;
  // In the order of `skill_keys`; unfiled keys left out, repeats repeated.
  std::vector<std::shared_ptr<const ThemeSkill>> get_skills_by_keys(
      const std::vector<std::string>& skill_keys) const;
  std::vector<std::string> registered_keys() const;
  std::size_t size() const { return skills_.size(); }
  bool contains(const std::string& skill_key) const;
  // Registers the four built-in skills without clearing first; returns how
  // many were registered.
  int auto_discover();
  // "<ThemeSkillRegistry [k1, k2]>", "(empty)" for no keys.
  std::string to_string() const;

 private:
  std::vector<std::pair<std::string, std::shared_ptr<const ThemeSkill>>> skills_;
};

}  // namespace vellumor::application::chapter_craft
