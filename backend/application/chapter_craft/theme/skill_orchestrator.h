#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "application/chapter_craft/theme/theme_skill.h"

namespace vellumor::application::chapter_craft {

// Calls a set of skills at each hook and collects their texts, in
// registration order; a skill that throws is logged and skipped.
//
// Thread safety: register on one thread; the invoke operations are const.
class SkillOrchestrator {
 public:
  explicit SkillOrchestrator(const std::vector<std::shared_ptr<const ThemeSkill>>& skills = {});

  // A key already present is replaced in its place.
  void register_(std::shared_ptr<const ThemeSkill> skill);
  std::shared_ptr<const ThemeSkill> get_skill(const std::string& skill_key) const;

  // Non-blank texts as "【name】\n" + text blocks joined by an empty line.
  std::string invoke_context_build(const std::string& novel_id, int chapter_number,
                                   const std::string& outline,
                                   const std::string& existing_context) const;
  // Non-blank texts joined by line feeds.
  std::string invoke_beat_enhance(const std::string& beat_description,
                                  const std::string& beat_focus, int chapter_number,
                                  const std::string& outline) const;
  // The prompt hooks in phase "writing" over an empty current prompt, with
  // the novel id, chapter number and outline as named values.
  std::string invoke_prompt_build(const std::string& novel_id, int chapter_number,
                                  const std::string& outline) const;
  std::vector<std::string> invoke_audit_enhance(int chapter_number,
                                                const std::string& chapter_content,
                                                const std::string& outline) const;

 private:
  std::vector<std::pair<std::string, std::shared_ptr<const ThemeSkill>>> skills_;
};

}  // namespace vellumor::application::chapter_craft
