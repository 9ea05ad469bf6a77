/*
 * Four final classes without fields supply fixed identities and override just the hooks they
 * answer. The registry and the orchestrator file them by key, the orchestrator prints their names
 * as context headings, and the registry matches their genre lists. As they hold no state, one
 * const instance can serve any number of chapters.
 */
#pragma once

#include "application/chapter_craft/theme/theme_skill.h"

// The four built-in theme skills. Triggers are plain, case-sensitive
// substring tests; hooks a skill does not answer keep the empty default.
namespace vellumor::application::chapter_craft {

// Realm reference for cultivation genres (context, beat, audit).
class CultivationSystemSkill final : public ThemeSkill {
 public:
  // The filing key: registering another skill with this key replaces this one and keeps its
  // position.
  std::string skill_key() const override { return "cultivation_system"; }
  // Shown to the model as the heading "【修炼体系】" above the context text.
  std::string skill_name() const override { return "修炼体系"; }
  std::string skill_description() const override;
  // list_for_genre compares these with the genre key by exact equality; an empty list would
  // instead match every genre.
  std::vector<std::string> compatible_genres() const override { return {"xuanhuan", "xianxia"}; }
  // The same realm reference for every chapter.
  std::string on_context_build(const std::string&, int, const std::string&,
                               const std::string&) const override;
  // Answers when either the focus or the description points to cultivation.
  std::string on_beat_enhance(const std::string& beat_description, const std::string& beat_focus,
                              int, const std::string&) const override;
  // Looks at the chapter content, not the outline.
  std::vector<std::string> on_audit_enhance(int, const std::string& chapter_content,
                                            const std::string&) const override;
};

// Fight choreography (beat, audit).
class BattleChoreographySkill final : public ThemeSkill {
 public:
  std::string skill_key() const override { return "battle_choreography"; }
  std::string skill_name() const override { return "战斗编排"; }
  std::string skill_description() const override;
  // Shares "xuanhuan" and "xianxia" with CultivationSystemSkill, so both are listed for those
  // genres.
  std::vector<std::string> compatible_genres() const override {
    return {"xuanhuan", "xianxia", "wuxia", "fantasy"};
  }
  std::string on_beat_enhance(const std::string& beat_description, const std::string& beat_focus,
                              int, const std::string&) const override;
  // Looks at the outline, not the chapter content, unlike the cultivation audit.
  std::vector<std::string> on_audit_enhance(int, const std::string&,
                                            const std::string& outline) const override;
};

// Fair-play deduction (context, audit).
class DeductionLogicSkill final : public ThemeSkill {
 public:
  std::string skill_key() const override { return "deduction_logic"; }
  std::string skill_name() const override { return "推理逻辑"; }
  std::string skill_description() const override;
  // The list limits genre listing only; the hooks themselves never check the genre.
  std::vector<std::string> compatible_genres() const override { return {"suspense"}; }
  std::string on_context_build(const std::string&, int, const std::string&,
                               const std::string&) const override;
  // Returns two checks or none, depending on reveal words in the chapter content.
  std::vector<std::string> on_audit_enhance(int, const std::string& chapter_content,
                                            const std::string&) const override;
};

// Sweet and bitter alternation (beat, audit).
class EmotionPacingSkill final : public ThemeSkill {
 public:
  std::string skill_key() const override { return "emotion_pacing"; }
  std::string skill_name() const override { return "情感节奏"; }
  std::string skill_description() const override;
  std::vector<std::string> compatible_genres() const override { return {"romance"}; }
  // The description parameter is unnamed because the focus alone decides.
  std::string on_beat_enhance(const std::string&, const std::string& beat_focus, int,
                              const std::string&) const override;
  // Triggered by relationship words in the outline.
  std::vector<std::string> on_audit_enhance(int, const std::string&,
                                            const std::string& outline) const override;
};

}  // namespace vellumor::application::chapter_craft
