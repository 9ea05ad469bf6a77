#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/character/cast_records.h"
#include "domain/memory/narrative_memory.h"

namespace vellumor::domain::evolution {
struct EvolutionState;
}

// The narrative state and revision history subsystem's services.
namespace vellumor::application::ports {

class EvolutionActionExtractor {
 public:
  virtual ~EvolutionActionExtractor() = default;
};

// The evolution state as a prompt context block.
class ContextPresenter {
 public:
  virtual ~ContextPresenter() = default;
  // The text of a snapshot's ending state for a chapter prompt; "" for nothing to say.
  virtual std::string present(const domain::evolution::EvolutionState& ending_state) = 0;
};

class EvolutionSnapshotService {
 public:
  virtual ~EvolutionSnapshotService() = default;
};

// Checks a chapter's outline against the book's evolution rules before the
// chapter is written.
class EvolutionGateService {
 public:
  virtual ~EvolutionGateService() = default;
  // The report map: is_pass, violations (level, type, message, suggestion),
  // required_continuations, repair_plan.
  virtual nlohmann::ordered_json check(const std::string& novel_id, int chapter_number, const std::string& outline,
                                       const std::string& branch_id) = 0;
};

class EvolutionOverrideService {
 public:
  virtual ~EvolutionOverrideService() = default;
};

// Checkpoints of a novel's chapters and foreshadowing.
class UnifiedCheckpointService {
 public:
  virtual ~UnifiedCheckpointService() = default;
};

// Semantic snapshots of a novel.
class SnapshotService {
 public:
  virtual ~SnapshotService() = default;
};

// How a cast is planned: the scene direction's `characters` names (nullopt
// when the direction has no such list) and the largest number of slots.
struct CastPlanOptions {
  std::optional<std::vector<std::string>> scene_characters;  // entries as text, trimmed, non-empty
  int max_characters = 7;                                    // slots of the plan, not counting admissions
};

// The one cast planner: decides who appears in a chapter, stores it as the
// chapter's cast slots and turns the slots into T0/T1/T2 prompt locks; after
// a chapter it checks the prose against the cast. Every operation reads and
// writes through repositories; callers build one kernel per request.
class CharacterNarrativeKernel {
 public:
  virtual ~CharacterNarrativeKernel() = default;

  // Stores nothing. The plan's context is the combined locks of its slots.
  virtual character::ChapterCastPlan plan_cast(const std::string& novel_id, int chapter_number,
                                               const std::string& outline, const CastPlanOptions& options) = 0;
  // Admits the plan's candidates (when asked) and upserts one slot row per
  // slot; returns `plan`, changed. Without a chapter node nothing changes.
  // Store failures are thrown.
  virtual character::ChapterCastPlan& apply_cast_plan(character::ChapterCastPlan& plan,
                                                      bool create_new_characters) = 0;
  // The chapter's stored slots ("major", then "normal", then the rest).
  virtual std::vector<character::CastSlot> get_cast_slots(const std::string& novel_id, int chapter_number) = 0;
  // Locks of `plan`, else of the stored slots, else of a fresh plan.
  virtual character::CharacterContextLocks build_context_locks(const std::string& novel_id, int chapter_number,
                                                               const character::ChapterCastPlan* plan) = 0;
  // "" when the novel has no chapter node of that number.
  virtual std::string get_chapter_node_id(const std::string& novel_id, int chapter_number) = 0;
  // checked, planned_cast_count, mentioned_unplanned, consistency_risks,
  // needs_review; copies character states onto the unified characters.
  virtual nlohmann::ordered_json reconcile_after_chapter(const std::string& novel_id, int chapter_number,
                                                         const std::string& chapter_text) = 0;
  // The character's narrative profile as a map.
  virtual nlohmann::ordered_json get_character_narrative_profile(const std::string& novel_id,
                                                                 const std::string& character_id) = 0;
};

// What `NarrativeMemoryService::remember` stores besides the memory itself.
struct RememberOptions {
  std::string entity_type = "character";
  std::string scope = "global";
  std::string source = "manual";
  std::string status = "candidate";
  std::optional<int> chapter_number;  // empty is not chapter 0
  std::string text_span;
  double confidence = 0.5;
};

// The ledger of memory atoms per novel and story entity. Store failures are
// thrown to the caller.
class NarrativeMemoryService {
 public:
  virtual ~NarrativeMemoryService() = default;

  virtual domain::memory::NarrativeEntity ensure_entity(const std::string& novel_id, const std::string& entity_id,
                                                        const std::string& entity_type,
                                                        const std::string& canonical_name,
                                                        const std::vector<std::string>& aliases) = 0;
  // One atom per identity (novel, entity, type, source, chapter, text span):
  // a second store overwrites the first and keeps its id.
  virtual domain::memory::MemoryAtom remember(const std::string& novel_id, const std::string& entity_id,
                                              const std::string& memory_type, const nlohmann::ordered_json& payload,
                                              const RememberOptions& options) = 0;
  // Every atom of the entity as maps, by chapter (empty as 0) descending, newest first.
  virtual std::vector<nlohmann::ordered_json> atoms_for_entity(const std::string& novel_id,
                                                               const std::string& entity_id) = 0;
  // The chapter's candidates, highest confidence first.
  virtual std::vector<nlohmann::ordered_json> candidates_for_chapter(const std::string& novel_id,
                                                                     int chapter_number) = 0;
  // The atom after the change, or nullopt when the novel has no such atom
  // (then nothing is written).
  virtual std::optional<nlohmann::ordered_json> update_status(const std::string& novel_id,
                                                              const std::string& atom_id, const std::string& status,
                                                              const std::string& action,
                                                              const std::string& note) = 0;
  virtual domain::memory::MemoryProjection save_projection(const domain::memory::MemoryProjection& projection) = 0;
  virtual std::optional<domain::memory::MemoryProjection> get_projection(const std::string& novel_id,
                                                                         const std::string& entity_id,
                                                                         const std::string& projection_type) = 0;
};

// The character projection read model, rebuilt from the atoms, the unified
// character, its state, its triples and its debts.
class CharacterProjectionService {
 public:
  virtual ~CharacterProjectionService() = default;
  // The projection's data map; `rebuild` false answers a stored one when there is one.
  virtual nlohmann::ordered_json get_projection(const std::string& novel_id, const std::string& character_id,
                                                bool rebuild) = 0;
  virtual domain::memory::MemoryProjection rebuild_projection(const std::string& novel_id,
                                                              const std::string& character_id) = 0;
};

// One line of dialogue the manuscript holds, taken from a dialogue event.
struct DialogueEntry {
  std::string dialogue_id;
  int chapter = 0;
  std::string speaker;
  std::string content;
  std::string context;
  std::vector<std::string> tags;
};

// The writer's sandbox: the manuscript's dialogue lines and the prompt and
// clean-up of one generated line.
class SandboxDialogueService {
 public:
  virtual ~SandboxDialogueService() = default;

  // Entries in event order, filtered by exact chapter and speaker when given.
  virtual std::vector<DialogueEntry> get_dialogue_whitelist(const std::string& novel_id,
                                                            const std::optional<int>& chapter_number,
                                                            const std::optional<std::string>& speaker) = 0;
  // The speaker's latest lines (chapter, then id, descending), at most `limit`.
  virtual std::vector<DialogueEntry> get_recent_character_dialogues(const std::string& novel_id,
                                                                    const std::string& speaker, int limit) = 0;
};

// The read models of the narrative-engine views.
class NarrativeEngineReadFacade {
 public:
  virtual ~NarrativeEngineReadFacade() = default;
};

}  // namespace vellumor::application::ports
