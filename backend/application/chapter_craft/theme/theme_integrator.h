#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/theme/skill_orchestrator.h"
#include "application/chapter_craft/theme/theme_agent.h"
#include "application/chapter_craft/theme/theme_agent_registry.h"

// The prompt-side bridge between a genre agent and the chapter generation
// workflow. Dormant until the workflow that binds it sets a genre.
namespace vellumor::application::chapter_craft {

// Builds the four prompt pieces from one agent (or none).
class ThemeAwarePromptBuilder {
 public:
  explicit ThemeAwarePromptBuilder(std::shared_ptr<const ThemeAgent> agent = nullptr);

  // Replaces the agent and the skill orchestrator built from its skills.
  void set_agent(std::shared_ptr<const ThemeAgent> agent);
  const std::shared_ptr<const ThemeAgent>& agent() const { return agent_; }

  // "\n【作家风格】\n" + effective persona + "\n"; "" without an agent or for
  // a blank persona. The genre is not used.
  std::string build_system_persona(std::string_view genre = {}) const;
  // "\n【题材专项规则】\n" + "- rule" lines + "\n"; "" without rules.
  std::string build_writing_rules(std::string_view genre = {}) const;
  // The battle guide when the outline or beat reads like a fight, then the
  // skills' beat texts, joined by an empty line.
  std::string build_beat_enhancement(const std::string& beat_description,
                                     const std::string& beat_focus, int chapter_number,
                                     const std::string& outline) const;
  // The fixed paragraphing block.
  static std::string build_format_rules();

 private:
  std::shared_ptr<const ThemeAgent> agent_;
  std::unique_ptr<SkillOrchestrator> orchestrator_;  // null without an agent
};

// Resolves the agent of a genre once and supplies the workflow's theme
// texts.
//
// Thread safety: `initialize` is guarded, so two threads never half-initialise
// the process-wide integrator; the build operations read a builder that never
// changes after initialisation.
class ThemeIntegrator {
 public:
  // Null `registry`: a fresh registry filled by discovery at `initialize`.
  explicit ThemeIntegrator(std::shared_ptr<const ThemeAgentRegistry> registry = nullptr);

  // True on success, also when no agent fits the genre; false (after a
  // warning) when resolving failed, so the next call tries again. Once
  // initialised, later calls change nothing.
  bool initialize(std::optional<std::string_view> genre);
  std::shared_ptr<const ThemeAgent> get_theme_agent() const;
  std::shared_ptr<const ThemeAwarePromptBuilder> get_prompt_builder() const;

  std::string build_system_persona() const;
  std::string build_writing_rules() const;
  std::string build_beat_enhancement(const std::string& beat_description,
                                     const std::string& beat_focus, int chapter_number,
                                     const std::string& outline) const;
  std::string build_format_rules() const { return ThemeAwarePromptBuilder::build_format_rules(); }
  // The beats of the agent's highest-priority template (ties in list order)
  // whose keywords occur in the outline, each {description, target_words,
  // focus, expansion_hints: []}; empty without an agent or a match.
  std::vector<nlohmann::ordered_json> get_beat_templates(int chapter_number,
                                                         const std::string& outline) const;

 private:
  std::shared_ptr<const ThemeAwarePromptBuilder> builder() const;

  // Immutable after construction.
  const std::shared_ptr<const ThemeAgentRegistry> registry_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  bool initialized_ = false;
  std::shared_ptr<const ThemeAwarePromptBuilder> builder_;
};

// The process-wide integrator, created once on first use (not initialised).
ThemeIntegrator& get_theme_integrator();
// That integrator after `initialize(genre)`.
ThemeIntegrator& initialize_theme(std::optional<std::string_view> genre = std::nullopt);

}  // namespace vellumor::application::chapter_craft
