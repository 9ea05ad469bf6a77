#pragma once

#include <map>
#include <string>
#include <vector>

namespace vellumor::application::chapter_craft {

// The phase-specific named values a prompt hook receives.
using SkillPromptArgs = std::map<std::string, std::string>;

// An optional add-on that one or several genres share. It contributes text at
// four points of chapter writing (context, beat, audit, prompt); every hook
// defaults to nothing. Skills hold no mutable state, so one instance serves
// any number of threads; a hook may throw, and callers skip that skill.
class ThemeSkill {
 public:
  virtual ~ThemeSkill() = default;

  virtual std::string skill_key() const = 0;
  virtual std::string skill_name() const = 0;
  virtual std::string skill_description() const { return {}; }
  // Empty: every genre.
  virtual std::vector<std::string> compatible_genres() const { return {}; }

  // Text for the chapter context, added after the genre texts.
  virtual std::string on_context_build(const std::string& novel_id, int chapter_number,
                                       const std::string& outline,
                                       const std::string& existing_context) const {
    return {};
  }
  // Text added to one beat's instructions.
  virtual std::string on_beat_enhance(const std::string& beat_description,
                                      const std::string& beat_focus, int chapter_number,
                                      const std::string& outline) const {
    return {};
  }
  // Extra audit check items.
  virtual std::vector<std::string> on_audit_enhance(int chapter_number,
                                                    const std::string& chapter_content,
                                                    const std::string& outline) const {
    return {};
  }
  // Text for the end of a prompt of `phase` ("system", "writing", "auditing"
  // or "planning").
  virtual std::string on_prompt_build(const std::string& phase, const std::string& current_prompt,
                                      const SkillPromptArgs& args) const {
    return {};
  }

  // "<ThemeSkill:" + key + "(" + name + ")>".
  std::string to_string() const { return "<ThemeSkill:" + skill_key() + "(" + skill_name() + ")>"; }
};

}  // namespace vellumor::application::chapter_craft
