#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/character/cast_records.h"
#include "common/text/whole_message.h"
#include "domain/evolution/evolution_model.h"
#include "domain/governance/governance_records.h"
#include "domain/memory/narrative_memory.h"

// The narrative state and revision history subsystem's services.
namespace vellumor::application::ports {

// Turns a stored chapter's text into evolution actions, without a model.
class EvolutionActionExtractor {
 public:
  virtual ~EvolutionActionExtractor() = default;
  // No actions for an empty text; equal inputs give equal action ids.
  virtual std::vector<domain::evolution::EvolutionAction> extract(
      const std::string& novel_id, int chapter_number, const std::string& content,
      const nlohmann::ordered_json& evidence) = 0;
};

// The evolution state as a prompt context block.
class ContextPresenter {
 public:
  virtual ~ContextPresenter() = default;
  // The text of a snapshot's ending state for a chapter prompt, its first
  // `max_lines` lines.
  virtual std::string present(const domain::evolution::EvolutionState& ending_state,
                              int max_lines = 28) = 0;
};

// A patch the author sent cannot be applied; the text says why.
class PatchConflictError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The chapter has no current snapshot ("snapshot_not_found").
class SnapshotNotFoundError : public std::runtime_error {
 public:
  SnapshotNotFoundError() : std::runtime_error("snapshot_not_found") {}
};

class EvolutionSnapshotService {
 public:
  virtual ~EvolutionSnapshotService() = default;
  // Builds the chapter's new snapshot from the previous active one; the old
  // snapshot of the chapter and every later one become stale in the same
  // write. Store failures are thrown.
  virtual domain::evolution::ChapterEvolutionSnapshot build_after_chapter_saved(
      const std::string& novel_id, int chapter_number, const std::string& content,
      const std::string& branch_id, const nlohmann::ordered_json& evidence) = 0;
  // novel_id, branch_id, from_chapter, stale_count, message.
  virtual nlohmann::ordered_json replay_from(const std::string& novel_id, int chapter_number,
                                             const std::string& branch_id) = 0;
};

// One continuity breach the gate found.
struct EvolutionGateViolation {
  std::string level;  // "blocking", "warning", "info"
  std::string type;
  std::string message;
  std::string suggestion;
  nlohmann::ordered_json to_dict() const {
    return {{"level", level}, {"type", type}, {"message", message}, {"suggestion", suggestion}};
  }
};

struct EvolutionGateReport {
  bool is_pass = true;
  std::vector<EvolutionGateViolation> violations;
  std::vector<std::string> required_continuations;
  std::vector<std::string> repair_plan;
  nlohmann::ordered_json to_dict() const {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& violation : violations) items.push_back(violation.to_dict());
    return {{"is_pass", is_pass},
            {"violations", std::move(items)},
            {"required_continuations", required_continuations},
            {"repair_plan", repair_plan}};
  }
};

struct EvolutionGateRequest {
  std::string novel_id;
  int chapter_number = 0;
  std::string outline_content;
  std::string branch_id = "main";
  std::optional<std::string> pov_character_id;
  std::vector<std::string> tags;
};

// The continuity check of a chapter's outline against the previous state.
class EvolutionGateService {
 public:
  virtual ~EvolutionGateService() = default;
  // Never fails for content; a snapshot store failure is thrown. `state`
  // replaces the stored one when given.
  virtual EvolutionGateReport check(const EvolutionGateRequest& request,
                                    const domain::evolution::EvolutionState* state = nullptr) = 0;
};

class EvolutionOverrideService {
 public:
  virtual ~EvolutionOverrideService() = default;
  // The updated snapshot's map. Throws SnapshotNotFoundError (nothing
  // changed) or PatchConflictError (the snapshot is now blocked).
  virtual nlohmann::ordered_json apply_overrides(const std::string& novel_id, int chapter_number,
                                                 const nlohmann::ordered_json& patches,
                                                 const std::string& branch_id) = 0;
};

// Book-level narrative governance: the contract, canonical storylines, the
// budget before a chapter and the evaluation after it.
class NarrativeGovernanceService {
 public:
  virtual ~NarrativeGovernanceService() = default;
  virtual nlohmann::ordered_json get_state(const std::string& novel_id) = 0;
  virtual domain::governance::NarrativeContract get_or_create_contract(
      const std::string& novel_id) = 0;
  virtual domain::governance::NarrativeContract update_contract(
      const std::string& novel_id, const nlohmann::ordered_json& payload) = 0;
  // budget, context_request; writes "ChapterPreparedEvent".
  virtual nlohmann::ordered_json prepare_chapter(const std::string& novel_id,
                                                 std::optional<int> chapter_number) = 0;
  virtual nlohmann::ordered_json preview_chapter_budget(const std::string& novel_id,
                                                        std::optional<int> chapter_number) = 0;
  // After a chapter is stored: `metadata` are the after-chapter step results.
  virtual domain::governance::GovernanceReport commit_chapter(
      const std::string& novel_id, int chapter_number, const std::string& content,
      const nlohmann::ordered_json& metadata) = 0;
  virtual domain::governance::CanonicalStoryline merge_storylines(
      const std::string& novel_id, const nlohmann::ordered_json& payload) = 0;
  // report_id, status.
  virtual nlohmann::ordered_json review_action(const std::string& novel_id,
                                               const nlohmann::ordered_json& payload) = 0;
};

// A refused worldline or snapshot request; the text says why in the author's
// words ("checkpoint 不存在: …", "source_branch_not_found", …).
// The whole text is kept: an id with a NUL inside is quoted whole.
class RevisionValueError : public vellumor::text::RuntimeError {
 public:
  using vellumor::text::RuntimeError::RuntimeError;
};

// The checkpoint a request names is not one of this book's.
class RevisionNotFoundError : public RevisionValueError {
 public:
  using RevisionValueError::RevisionValueError;
};

// What a new checkpoint or snapshot records besides the present chapters,
// bible and foreshadowing summary. Absent fields store their defaults.
struct RevisionPointRequest {
  std::string novel_id;
  std::string trigger_type;
  std::string name;
  std::optional<std::string> description;
  std::string branch_name = "main";
  std::optional<std::string>
      parent_id;  // none: the branch's head (checkpoints) or no parent (snapshots)
  std::optional<nlohmann::ordered_json> story_state;
  std::optional<nlohmann::ordered_json> character_masks;
  std::optional<nlohmann::ordered_json> emotion_ledger;
  std::optional<nlohmann::ordered_json> active_foreshadows;
  std::optional<std::string> outline;
  std::optional<std::string> recent_summary;
};

// The answer of a checkout or hard reset.
struct CheckpointRestoreResult {
  std::string stash_id;
  int restored_chapters = 0;  // distinct chapter ids the checkpoint points to
  int deleted_chapters = 0;
  // What was put back, of "storylines", "plot_arc" and "head" (main's head
  // moved to the checkpoint). No chapter's text is ever among it: a checkout
  // leaves every chapter as it is.
  std::vector<std::string> restored_state;
};

// The git-like history of a novel's story state: checkpoints (chapter ids,
// bible capture, foreshadowing summary, engine state), branches with heads,
// merges, a checkout that moves the worldline and a hard reset that also
// deletes the chapters the checkpoint did not hold.
class UnifiedCheckpointService {
 public:
  virtual ~UnifiedCheckpointService() = default;
  virtual std::string create_checkpoint(const RevisionPointRequest& request) = 0;
  // The whole record with its JSON columns parsed; nullopt when unknown,
  // soft-deleted or unreadable.
  virtual std::optional<nlohmann::ordered_json> get_checkpoint(
      const std::string& checkpoint_id) = 0;
  virtual nlohmann::ordered_json list_checkpoints(const std::string& novel_id) = 0;
  virtual nlohmann::ordered_json get_checkpoint_graph(const std::string& novel_id) = 0;
  virtual std::string create_branch(const std::string& novel_id, const std::string& name,
                                    const std::string& from_checkpoint_id,
                                    const std::optional<std::string>& storyline_id) = 0;
  virtual std::string merge_branch(const std::string& novel_id, const std::string& source_branch_id,
                                   const std::string& target_branch_name,
                                   const std::optional<std::string>& name,
                                   const std::optional<std::string>& description) = 0;
  virtual nlohmann::ordered_json list_branches(const std::string& novel_id) = 0;
  virtual std::optional<nlohmann::ordered_json> get_branch_by_storyline(
      const std::string& novel_id, const std::string& storyline_id) = 0;
  // Scoped to the novel: another novel's branch is left alone.
  virtual void update_branch(const std::string& novel_id, const std::string& branch_id,
                             const std::optional<std::string>& name,
                             const std::optional<std::string>& storyline_id) = 0;
  // Scoped to the novel: another novel's checkpoint is left alone.
  virtual void delete_checkpoint(const std::string& novel_id, const std::string& checkpoint_id) = 0;
  virtual CheckpointRestoreResult checkout(const std::string& novel_id,
                                           const std::string& checkpoint_id) = 0;
  virtual CheckpointRestoreResult hard_reset(const std::string& novel_id,
                                             const std::string& checkpoint_id) = 0;
};

// A snapshot belongs to another novel ("快照不属于该作品").
class SnapshotOwnershipError : public RevisionValueError {
 public:
  SnapshotOwnershipError() : RevisionValueError("快照不属于该作品") {}
};

struct SnapshotRollbackResult {
  std::vector<std::string> deleted_chapter_ids;
  int deleted_count = 0;
  bool has_engine_state = false;
};

// Semantic snapshots of a novel: pointer-only records the author takes and
// rolls back to.
class SnapshotService {
 public:
  virtual ~SnapshotService() = default;
  virtual std::string create_snapshot(const RevisionPointRequest& request) = 0;
  // id, name, trigger_type, branch_name, created_at, description; newest first.
  virtual nlohmann::ordered_json list_snapshots(const std::string& novel_id) = 0;
  // The same plus chapter_pointers, oldest first.
  virtual nlohmann::ordered_json list_snapshots_with_pointers(const std::string& novel_id) = 0;
  virtual std::optional<nlohmann::ordered_json> get_snapshot(const std::string& snapshot_id) = 0;
  // False when there is no such snapshot; SnapshotOwnershipError for
  // another novel's (nothing deleted).
  virtual bool delete_snapshot(const std::string& snapshot_id,
                               const std::optional<std::string>& novel_id) = 0;
  virtual SnapshotRollbackResult rollback_to_snapshot(const std::string& novel_id,
                                                      const std::string& snapshot_id) = 0;
};

// How a cast is planned: the scene direction's `characters` names (nullopt
// when the direction has no such list) and the largest number of slots.
struct CastPlanOptions {
  std::optional<std::vector<std::string>> scene_characters;  // entries as text, trimmed, non-empty
  int max_characters = 7;  // slots of the plan, not counting admissions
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
                                               const std::string& outline,
                                               const CastPlanOptions& options) = 0;
  // Admits the plan's candidates (when asked) and upserts one slot row per
  // slot; returns `plan`, changed. Without a chapter node nothing changes.
  // Store failures are thrown.
  virtual character::ChapterCastPlan& apply_cast_plan(character::ChapterCastPlan& plan,
                                                      bool create_new_characters) = 0;
  // The chapter's stored slots ("major", then "normal", then the rest).
  virtual std::vector<character::CastSlot> get_cast_slots(const std::string& novel_id,
                                                          int chapter_number) = 0;
  // Locks of `plan`, else of the stored slots, else of a fresh plan.
  virtual character::CharacterContextLocks build_context_locks(
      const std::string& novel_id, int chapter_number, const character::ChapterCastPlan* plan) = 0;
  // "" when the novel has no chapter node of that number.
  virtual std::string get_chapter_node_id(const std::string& novel_id, int chapter_number) = 0;
  // checked, planned_cast_count, mentioned_unplanned, consistency_risks,
  // needs_review; copies character states onto the unified characters.
  virtual nlohmann::ordered_json reconcile_after_chapter(const std::string& novel_id,
                                                         int chapter_number,
                                                         const std::string& chapter_text) = 0;
  // The character's narrative profile as a map.
  virtual nlohmann::ordered_json get_character_narrative_profile(
      const std::string& novel_id, const std::string& character_id) = 0;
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

  virtual domain::memory::NarrativeEntity ensure_entity(
      const std::string& novel_id, const std::string& entity_id, const std::string& entity_type,
      const std::string& canonical_name, const std::vector<std::string>& aliases) = 0;
  // One atom per identity (novel, entity, type, source, chapter, text span):
  // a second store overwrites the first and keeps its id.
  virtual domain::memory::MemoryAtom remember(const std::string& novel_id,
                                              const std::string& entity_id,
                                              const std::string& memory_type,
                                              const nlohmann::ordered_json& payload,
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
                                                              const std::string& atom_id,
                                                              const std::string& status,
                                                              const std::string& action,
                                                              const std::string& note) = 0;
  virtual domain::memory::MemoryProjection save_projection(
      const domain::memory::MemoryProjection& projection) = 0;
  virtual std::optional<domain::memory::MemoryProjection> get_projection(
      const std::string& novel_id, const std::string& entity_id,
      const std::string& projection_type) = 0;
};

// The character projection read model, rebuilt from the atoms, the unified
// character, its state, its triples and its debts.
class CharacterProjectionService {
 public:
  virtual ~CharacterProjectionService() = default;
  // The projection's data map; `rebuild` false answers a stored one when there is one.
  virtual nlohmann::ordered_json get_projection(const std::string& novel_id,
                                                const std::string& character_id, bool rebuild) = 0;
  // The map a rebuild would make, from what is stored, writing nothing: what
  // a read of the projection answers (reads never create storage).
  virtual nlohmann::ordered_json read_projection(const std::string& novel_id,
                                                 const std::string& character_id) = 0;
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
  virtual std::vector<DialogueEntry> get_dialogue_whitelist(
      const std::string& novel_id, const std::optional<int>& chapter_number,
      const std::optional<std::string>& speaker) = 0;
  // The speaker's latest lines (chapter, then id, descending), at most `limit`.
  virtual std::vector<DialogueEntry> get_recent_character_dialogues(const std::string& novel_id,
                                                                    const std::string& speaker,
                                                                    int limit) = 0;
};

// A read model refused for a reason the author can act on; `code()` is
// "bible_not_found", "character_not_found" or another value code.
class NarrativeReadRefusal : public std::runtime_error {
 public:
  explicit NarrativeReadRefusal(const std::string& code) : std::runtime_error(code) {}
  std::string code() const { return what(); }
};

// The read models of the narrative-engine views: one book on one page, one
// character in one line. Both only read.
class NarrativeEngineReadFacade {
 public:
  virtual ~NarrativeEngineReadFacade() = default;
  // {novel_id, schema_version "1", life_cycle, plot_spine, chronotope,
  // chapters_digest, subtext_surface, evolution_surface}. The evolution part
  // never fails the read (an empty surface instead); the workbench context's
  // failure does.
  virtual nlohmann::ordered_json get_story_evolution_read_model(const std::string& novel_id) = 0;
  // {novel_id, schema_version "1", character_id, character_name,
  // voice_anchor, dialogue_corpus}. Throws NarrativeReadRefusal for a missing
  // bible or character.
  virtual nlohmann::ordered_json get_persona_voice_read_model(const std::string& novel_id,
                                                              const std::string& character_id) = 0;
};

}  // namespace vellumor::application::ports
