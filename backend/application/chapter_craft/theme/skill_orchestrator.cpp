/*
 * Skills sit in a vector of key and skill pairs, and each invoke method walks it once, calling one
 * hook per skill inside its own try block. Every skill gets the same arguments, so none sees what
 * another returned. Text hooks drop blank results before joining, while audit items are gathered
 * unfiltered. A failed context hook is logged as a warning, the other hooks' failures at debug
 * level.
 */
#include "application/chapter_craft/theme/skill_orchestrator.h"

#include <algorithm>
#include <exception>

#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft {
namespace {

// The static local is set up on the first call, so no logger is requested during static
// initialisation.
auto skill_orchestrator_log() {
  static auto instance = logging::get_logger("application.engine.theme.orchestrator");
  return instance;
}

}  // namespace

// Duplicates follow the rule of register_: a list a1, b, a2 with a1 and a2 sharing a key ends as
// a2, b.
SkillOrchestrator::SkillOrchestrator(const std::vector<std::shared_ptr<const ThemeSkill>>& skills) {
  for (const auto& skill : skills) register_(skill);
}

void SkillOrchestrator::register_(std::shared_ptr<const ThemeSkill> skill) {
  // A null skill is dropped silently here, whereas ThemeSkillRegistry throws for one; the invoke
  // loops rely on this and call through the pointer unchecked.
  if (skill == nullptr) return;
  const std::string key = skill->skill_key();
  auto filed = std::find_if(skills_.begin(), skills_.end(),
                            [&](const auto& entry) { return entry.first == key; });
  if (filed != skills_.end()) {
    filed->second = skill;
  } else {
    // The key is stored at registration, and later lookups compare this copy without asking the
    // skill again.
    skills_.emplace_back(key, skill);
  }
  VLOG_DEBUG(skill_orchestrator_log(), "[SkillOrchestrator] 已注册 Skill: {}", skill->skill_name());
}

std::shared_ptr<const ThemeSkill> SkillOrchestrator::get_skill(const std::string& skill_key) const {
  for (const auto& [key, skill] : skills_) {
    if (key == skill_key) return skill;
  }
  return nullptr;
}

std::string SkillOrchestrator::invoke_context_build(const std::string& novel_id, int chapter_number,
                                                    const std::string& outline,
                                                    const std::string& existing_context) const {
  std::vector<std::string> blocks;
  for (const auto& [key, skill] : skills_) {
    try {
      const std::string text =
          skill->on_context_build(novel_id, chapter_number, outline, existing_context);
      // The blank test comes before the heading is added, so a skill with nothing to say leaves no
      // bare heading. The name is also read inside the try block, so a throw there skips just this
      // skill.
      if (!text::is_blank(text)) blocks.push_back("【" + skill->skill_name() + "】\n" + text);
    } catch (const std::exception& error) {
      VLOG_WARN(skill_orchestrator_log(), "[SkillOrchestrator] Skill {} 上下文增强失败: {}", key,
                error.what());
    }
  }
  return text::join(blocks, "\n\n");
}

std::string SkillOrchestrator::invoke_beat_enhance(const std::string& beat_description,
                                                   const std::string& beat_focus,
                                                   int chapter_number,
                                                   const std::string& outline) const {
  std::vector<std::string> texts;
  for (const auto& [key, skill] : skills_) {
    try {
      const std::string text =
          skill->on_beat_enhance(beat_description, beat_focus, chapter_number, outline);
      if (!text::is_blank(text)) texts.push_back(text);
    } catch (const std::exception& error) {
      VLOG_DEBUG(skill_orchestrator_log(), "[SkillOrchestrator] Skill {} 节拍增强失败: {}", key,
                 error.what());
    }
  }
  return text::join(texts, "\n");
}

std::string SkillOrchestrator::invoke_prompt_build(const std::string& novel_id, int chapter_number,
                                                   const std::string& outline) const {
  // Values are passed as text, so chapter 12 arrives as "12"; one set of arguments serves the
  // whole loop.
  const SkillPromptArgs args{{"novel_id", novel_id},
                             {"chapter_number", std::to_string(chapter_number)},
                             {"outline", outline}};
  std::vector<std::string> texts;
  for (const auto& [key, skill] : skills_) {
    try {
      const std::string text = skill->on_prompt_build("writing", "", args);
      if (!text::is_blank(text)) texts.push_back(text);
    } catch (const std::exception& error) {
      VLOG_DEBUG(skill_orchestrator_log(), "[SkillOrchestrator] Skill {} 提示词增强失败: {}", key,
                 error.what());
    }
  }
  return text::join(texts, "\n");
}

std::vector<std::string> SkillOrchestrator::invoke_audit_enhance(int chapter_number,
                                                                 const std::string& chapter_content,
                                                                 const std::string& outline) const {
  std::vector<std::string> items;
  for (const auto& [key, skill] : skills_) {
    try {
      auto more = skill->on_audit_enhance(chapter_number, chapter_content, outline);
      // Items are appended only after the hook has returned, so a skill that throws adds nothing.
      // Duplicates from different skills stay.
      items.insert(items.end(), more.begin(), more.end());
    } catch (const std::exception& error) {
      VLOG_DEBUG(skill_orchestrator_log(), "[SkillOrchestrator] Skill {} 审计增强失败: {}", key,
                 error.what());
    }
  }
  return items;
}

}  // namespace vellumor::application::chapter_craft
