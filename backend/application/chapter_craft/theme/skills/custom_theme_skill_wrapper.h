#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/theme/theme_skill.h"

namespace vellumor::application::chapter_craft {

// A record without `skill_key` or `skill_name` cannot be wrapped.
class InvalidCustomSkillError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A skill an author defined in plain text: one record of the custom skill
// store (`compatible_genres` and `audit_checks` already decoded from their
// JSON text). Nothing constructs it yet: no path hands custom skills to an
// agent or an orchestrator.
class CustomThemeSkillWrapper final : public ThemeSkill {
 public:
  // Throws InvalidCustomSkillError when `skill_key` or `skill_name` is
  // missing, null or empty.
  explicit CustomThemeSkillWrapper(const nlohmann::json& record);

  std::string skill_key() const override { return skill_key_; }
  std::string skill_name() const override { return skill_name_; }
  std::string skill_description() const override { return description_; }
  std::vector<std::string> compatible_genres() const override { return genres_; }

  // `context_prompt` unchanged for every chapter.
  std::string on_context_build(const std::string&, int, const std::string&,
                               const std::string&) const override {
    return context_prompt_;
  }
  // The beat prompt when the triggers (split at ","; stripped; empty pieces
  // dropped) are blank or one of them occurs in description + " " + focus.
  std::string on_beat_enhance(const std::string& beat_description, const std::string& beat_focus,
                              int, const std::string&) const override;
  std::vector<std::string> on_audit_enhance(int, const std::string&,
                                            const std::string&) const override {
    return audit_checks_;
  }

 private:
  // Immutable after construction.
  std::string skill_key_;
  std::string skill_name_;
  std::string description_;
  std::vector<std::string> genres_;
  std::string context_prompt_;
  std::string beat_prompt_;
  std::vector<std::string> triggers_;
  std::vector<std::string> audit_checks_;
};

}  // namespace vellumor::application::chapter_craft
