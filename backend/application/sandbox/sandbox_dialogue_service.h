#pragma once

#include <optional>
#include <string>
#include <vector>

#include "application/ports/narrative_state_services.h"

namespace vellumor::domain {
class Prompt;
}

namespace vellumor::persistence {
class SqliteNarrativeEventRepository;
}

namespace vellumor::infrastructure::prompts {
class PromptRegistry;
}

namespace vellumor::application::sandbox {

// The prompt node of one generated line of dialogue.
inline constexpr const char* kDialogueGenerationNode = "dialogue-generation";

// The writer's sandbox over the narrative events: the dialogue lines the
// after-chapter synchronisation recorded, and the prompt and clean-up of one
// generated line. Reads only events that carry a dialogue tag.
//
// Thread safety: one instance per request; `events` must outlive it.
class SandboxDialogueServiceImpl final : public ports::SandboxDialogueService {
 public:
  explicit SandboxDialogueServiceImpl(persistence::SqliteNarrativeEventRepository& events)
      : events_(events) {}

  std::vector<ports::DialogueEntry> get_dialogue_whitelist(
      const std::string& novel_id, const std::optional<int>& chapter_number,
      const std::optional<std::string>& speaker) override;
  std::vector<ports::DialogueEntry> get_recent_character_dialogues(const std::string& novel_id,
                                                                   const std::string& speaker,
                                                                   int limit) override;

  // The ten variables of the dialogue node for a bible character map.
  // `all_characters` null: no scene-related characters.
  static nlohmann::ordered_json dialogue_prompt_variables(
      const nlohmann::ordered_json& character, const std::string& scene_prompt,
      const std::string& mental_state, const std::string& verbal_tic,
      const std::string& idle_behavior, const std::vector<nlohmann::ordered_json>* all_characters,
      const std::vector<ports::DialogueEntry>& recent_dialogues);
  // The node rendered with those variables. Throws PromptTemplateUnavailable.
  static domain::Prompt build_dialogue_generation_prompt(
      const nlohmann::ordered_json& character, const std::string& scene_prompt,
      const std::string& mental_state, const std::string& verbal_tic,
      const std::string& idle_behavior, const std::vector<nlohmann::ordered_json>* all_characters,
      const std::vector<ports::DialogueEntry>& recent_dialogues,
      infrastructure::prompts::PromptRegistry* registry = nullptr);
  // The generated text without fences, a speaker prefix or one pair of
  // surrounding quotes; "" when nothing is left.
  static std::string clean_generated_dialogue(const std::string& generated,
                                              const std::string& character_name);

 private:
  persistence::SqliteNarrativeEventRepository& events_;
};

// {dialogue_id, chapter, speaker, content, context, tags}
nlohmann::ordered_json dialogue_entry_to_json(const ports::DialogueEntry& entry);

}  // namespace vellumor::application::sandbox
