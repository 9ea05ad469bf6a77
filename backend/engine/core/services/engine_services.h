#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/shared/identifiers.h"
#include "engine/core/character/character_mask.h"
#include "engine/core/checkpoint/checkpoint.h"
#include "engine/core/ledger/emotion_ledger.h"
#include "engine/core/services/memory_types.h"
#include "engine/core/story/story.h"

// The kernel's abstract services. MemoryOrchestrator is implemented by the
// memory orchestrator of engine/infrastructure; CharacterEngine's role is
// served by the character psyche store, which has operations of its own;
// StoryEngine has no implementation yet. Calls block.
namespace vellumor::engine {

class CharacterEngine {
 public:
  virtual ~CharacterEngine() = default;
  // Appends one patch to the character's log (never removing earlier ones).
  virtual CharacterPatch apply_trauma(const TraumaticEvent& event) = 0;
  // The character's patches folded up to `chapter_number`.
  virtual CharacterMask compute_current_mask(const domain::CharacterId& character_id,
                                             int chapter_number) = 0;
  // An early utterance the scene calls back, or nullopt.
  virtual std::optional<std::string> recall_echo(const domain::CharacterId& character_id,
                                                 const SceneContext& scene) = 0;
};

class MemoryOrchestrator {
 public:
  virtual ~MemoryOrchestrator() = default;
  // The four layers filled and squeezed to the budget: T3 is shortened
  // first, then T2, then T1; T0 is never cut.
  virtual ContextAssembly assemble_context(const StoryId& story_id, int chapter_number,
                                           const TokenBudget& budget) = 0;
  // Extracts the chapter's losses, gains, shifts and open loops; returns the
  // updated ledger.
  virtual EmotionLedger update_emotion_ledger(const StoryId& story_id, int chapter_number,
                                              const std::string& chapter_text) = 0;
  virtual void manage_foreshadow(const StoryId& story_id, const std::string& foreshadow_id,
                                 const std::string& action, int chapter_number = 0) = 0;
  // Restores the orchestrator's state from a checkpoint (checkout, rollback).
  virtual void restore_state(const StoryId& story_id, const nlohmann::ordered_json& character_masks,
                             const nlohmann::ordered_json& emotion_ledger,
                             const std::vector<std::string>& active_foreshadows,
                             const std::string& outline = "",
                             const std::string& recent_summary = "") = 0;
};

class StoryEngine {
 public:
  virtual ~StoryEngine() = default;
  virtual Story create_story(const std::string& title, const std::string& premise,
                             int target_chapters = 0) = 0;
  // Produces the next step, runs the quality guardrail on it and creates a
  // checkpoint only when it passes; returns the new checkpoint's id.
  virtual CheckpointId advance_plot(const StoryId& story_id,
                                    const nlohmann::ordered_json& event) = 0;
  // Moves the story's head pointer back to `checkpoint_id`.
  virtual void rollback(const StoryId& story_id, const CheckpointId& checkpoint_id) = 0;
  virtual std::string build_context(const StoryId& story_id, int chapter_number) = 0;
  virtual std::optional<CheckpointId> get_current_checkpoint(const StoryId& story_id) = 0;
};

}  // namespace vellumor::engine
