#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/ports/autopilot_services.h"
#include "common/text/whole_message.h"
#include "domain/chapter/chapter_state.h"
#include "domain/foreshadowing/foreshadowing_repository.h"
#include "domain/shared/errors.h"

// The chapter analysis and audit subsystem's services.
namespace vellumor::application::ports {

// The digest of a stored chapter: bridge, narrative sync, character
// reconciliation, voice score, rule triples, guardrail snapshot with its
// engine record, governance, evolution snapshot, checkpoint, props and the
// confluence check (one per process).
class ChapterAftermathPipeline {
 public:
  virtual ~ChapterAftermathPipeline() = default;
  // The flags map: drift_alert, similarity_score, narrative_sync_ok,
  // vector_stored, foreshadow_stored, triples_extracted, causal_edges_stored,
  // character_mutations_stored, debt_updated, bridge_extracted,
  // guardrail_passed, guardrail_score, evolution_snapshot_ok,
  // evolution_snapshot_id, character_reconcile_ok, character_reconcile, and
  // the keys of the steps that succeeded. Blank content runs nothing. A
  // failed step is logged and leaves its flags; nothing is thrown.
  // `micro_beats`: a list of beat maps, or null.
  virtual nlohmann::ordered_json run_after_chapter_saved(
      const std::string& novel_id, int chapter_number, const std::string& content,
      const nlohmann::ordered_json* micro_beats = nullptr) = 0;
};

// Writes a range of chapters through the workflow for the author's hosted
// mode. A new instance per request.
class HostedWriteService {
 public:
  virtual ~HostedWriteService() = default;
  // Streams "session", then per chapter "chapter_start", "outline", the
  // chapter's generation frames (each with `chapter`) and, with `auto_save`,
  // "saved"; "session_done" last. An "error" frame ends the stream. Never
  // throws: failures are frames.
  virtual void stream_hosted_write(const std::string& novel_id, int from_chapter, int to_chapter,
                                   bool auto_save, bool auto_outline,
                                   const StreamEventSink& emit) = 0;
};

// The model's answer did not meet the chapter-state contract.
class StateExtractionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The model's extraction of a chapter's story state. Its caller is the
// autopilot's chapter workflow, after each generated chapter.
class StateExtractor {
 public:
  virtual ~StateExtractor() = default;
  // One model call over the whole chapter text. Throws StateExtractionError
  // for an answer that fails the contract (never an empty state passed off
  // as a result); prompt-library and model errors pass on unchanged.
  virtual domain::ChapterState extract_chapter_state(const std::string& content) = 0;
};

// Applies an extracted chapter state to the bible, foreshadowing, timeline,
// storylines and knowledge. Its caller is the autopilot's chapter workflow,
// right after the extraction.
class StateUpdater {
 public:
  virtual ~StateUpdater() = default;
  // `chapter_number` is read by the safe chapter rule (a number, a text such
  // as "第12章", null for chapter 1). Throws what the bible, foreshadowing,
  // timeline and storyline steps throw; the knowledge and element steps only
  // log their failures.
  virtual void update_from_chapter(const std::string& novel_id,
                                   const nlohmann::json& chapter_number,
                                   const domain::ChapterState& state) = 0;
};

// The state of narrative entities replayed from their events.
class NarrativeEntityStateService {
 public:
  virtual ~NarrativeEntityStateService() = default;
  // The entity's attributes as of `chapter` (its base attributes with every
  // event of its novel up to and including that chapter replayed), or
  // nullopt when there is no such entity. With `novel_id`, an entity of
  // another novel counts as absent.
  virtual std::optional<nlohmann::json> get_state(
      const std::string& entity_id, int chapter,
      const std::optional<std::string>& novel_id = std::nullopt) = 0;
};

// The novel's voice fingerprint: the style figures of all the author's
// edited samples taken together.
class VoiceFingerprintService {
 public:
  virtual ~VoiceFingerprintService() = default;
  // {adjective_density, avg_sentence_length, sentence_count} of the samples'
  // `content` texts joined.
  virtual nlohmann::ordered_json compute_fingerprint(
      const std::vector<nlohmann::json>& samples) const = 0;
  // Recomputes and stores the fingerprint when the novel's sample count is a
  // non-zero multiple of 10; true when it did.
  virtual bool maybe_recompute(const std::string& novel_id,
                               const std::optional<std::string>& pov_character_id) = 0;
};

// The author's edits of model prose, kept as voice samples.
class VoiceSampleService {
 public:
  virtual ~VoiceSampleService() = default;
  // Stores the pair with its diff analysis and answers the sample id; every
  // tenth sample recomputes the fingerprint. A failed recompute is logged,
  // never thrown: the sample is already stored.
  virtual std::string append_sample(const std::string& novel_id, int chapter_number,
                                    const std::optional<std::string>& scene_type,
                                    const std::string& ai_original,
                                    const std::string& author_refined) = 0;
};

// Scores a chapter's style against the novel's voice fingerprint.
class VoiceDriftService {
 public:
  virtual ~VoiceDriftService() = default;
  // Statistics mode: {chapter_number, metrics, similarity_score (null without
  // a fingerprint of at least 10 samples), drift_alert, mode "statistics"}.
  // Stores the chapter's score before deciding the alert.
  virtual nlohmann::ordered_json score_chapter(
      const std::string& novel_id, int chapter_number, const std::string& content,
      const std::optional<std::string>& pov_character_id) = 0;
  // The model mode when the service was built for it, else score_chapter.
  virtual nlohmann::ordered_json score_chapter_async(
      const std::string& novel_id, int chapter_number, const std::string& content,
      const std::optional<std::string>& pov_character_id) = 0;
  // {novel_id, scores (the newest 50 rows, ascending), drift_alert,
  // alert_threshold, alert_consecutive, mode}.
  virtual nlohmann::ordered_json get_drift_report(const std::string& novel_id) = 0;
  // The novel's overall voice fingerprint (no viewpoint character) the scores
  // are measured against, or nullopt while none is stored. Store failures
  // pass on.
  virtual std::optional<nlohmann::ordered_json> voice_fingerprint(const std::string& novel_id) = 0;
  // The similarity of a text that is no stored chapter (none without a usable
  // fingerprint) and the book's current alert; stores nothing.
  virtual std::pair<std::optional<double>, bool> check_text(const std::string& novel_id,
                                                            const std::string& content) = 0;
};

// An event whose tags contradict a character trait.
struct LogicBreakpoint {
  std::string event_id;
  int chapter = 0;
  std::string reason;
  std::vector<std::string> tags;        // the event's conflicting tags, in the event's order
  std::string breakpoint_type = "ooc";  // "ooc", "breakout" or "scar_triggered"
  std::optional<std::string> related_scar_id;
  std::optional<std::string> breakout_reason;
  std::optional<std::string> character_id;
};

// The narrative events scanned for trait breakpoints. A new instance per request.
class MacroRefactorScanner {
 public:
  virtual ~MacroRefactorScanner() = default;
  // Breakpoints in event order. `conflict_tags` (an empty list included)
  // replaces the trait's built-in rule; without any target tag the answer is
  // empty. Store failures pass on.
  virtual std::vector<LogicBreakpoint> scan_breakpoints(
      const std::string& novel_id, const std::string& trait,
      const std::optional<std::vector<std::string>>& conflict_tags) = 0;
  // The same for several traits over one read of the events: the results of
  // each trait in the order of `traits`.
  virtual std::vector<std::vector<LogicBreakpoint>> scan_traits(
      const std::string& novel_id, const std::vector<std::string>& traits) = 0;
};

struct RefactorProposalRequest {
  std::string event_id;
  std::string author_intent;
  std::string current_event_summary;
  std::vector<std::string> current_tags;  // accepted, not used
};

// No usable proposal could be made; the text is the author's.
class MacroRefactorProposalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MacroRefactorProposalService {
 public:
  virtual ~MacroRefactorProposalService() = default;
  // {natural_language_suggestion, suggested_mutations, suggested_tags,
  // reasoning}, taken as the model gave them. Throws
  // MacroRefactorProposalError, or the prompt library's unavailability error
  // unchanged.
  virtual nlohmann::ordered_json generate_proposal(const RefactorProposalRequest& request) = 0;
};

// The event does not exist in the novel (worded as domain::not_found_message).
class EventNotFound : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class MutationApplier {
 public:
  virtual ~MutationApplier() = default;
  // {success: true, updated_event, applied_mutations}. Throws EventNotFound
  // with nothing written.
  virtual nlohmann::json apply_mutations(const std::string& novel_id, const std::string& event_id,
                                         const std::vector<nlohmann::json>& mutations,
                                         const std::optional<std::string>& reason) = 0;
};

// One diagnosis run (a stored row of macro_diagnosis_results).
struct MacroDiagnosisResult {
  std::string id;
  std::string novel_id;
  std::string trigger_reason;
  std::string trait;  // the scanned traits joined by ","
  std::vector<std::string> conflict_tags;
  std::vector<LogicBreakpoint> breakpoints;
  std::string status = "completed";  // or "failed"
  std::optional<std::string> error_message;
  std::string created_at;  // ISO-8601 UTC with offset
};

class MacroDiagnosisService {
 public:
  virtual ~MacroDiagnosisService() = default;
  // Stores and returns the run; a failed scan or store becomes a stored
  // "failed" run (a failure of that second store passes on).
  virtual MacroDiagnosisResult run_full_diagnosis(const std::string& novel_id,
                                                  const std::string& trigger_reason,
                                                  const std::vector<std::string>& traits,
                                                  long long total_words_at_run = 0) = 0;
  // Row maps (see the store), newest first.
  virtual std::optional<nlohmann::json> get_latest_result(const std::string& novel_id) = 0;
  virtual std::vector<nlohmann::json> list_results(const std::string& novel_id, int limit = 10) = 0;
  virtual std::optional<nlohmann::json> get_latest_unresolved_result(
      const std::string& novel_id) = 0;
  // False when the run is not a row of this novel or the update failed.
  virtual bool mark_resolved(const std::string& novel_id, const std::string& diagnosis_id,
                             const std::string& resolved_by = "manual") = 0;
};

// The author's request when stuck on a chapter; texts trimmed, a blank
// stuck reason absent.
struct TensionSlingshotRequest {
  std::string novel_id;
  int chapter_number = 1;
  std::optional<std::string> stuck_reason;
};

// The model's reading of a chapter's tension.
struct TensionDiagnosis {
  std::string diagnosis;
  std::string tension_level;  // "low", "medium" or "high"
  std::vector<std::string> missing_elements;
  std::vector<std::string> suggestions;
};

// Diagnoses a chapter's tension for an author stuck on it.
class TensionAnalyzer {
 public:
  virtual ~TensionAnalyzer() = default;
  // An unusable model answer comes back as a diagnosis marked "parse_error"
  // or "schema_error"; a prompt, model or store failure throws.
  virtual TensionDiagnosis analyze_tension(const TensionSlingshotRequest& request) = 0;
};

// One finding of the consistency review.
struct ConsistencyIssue {
  std::string issue_type;  // "character", "timeline", "storyline" or "foreshadowing"
  std::string severity;    // as the model gave it, or the check's default
  std::string description;
  std::string location;  // "Chapter {n}"
  std::optional<std::string> suggestion;
};

struct ChapterReviewResult {
  int chapter_number = 0;
  std::vector<ConsistencyIssue> issues;  // in the order of the checks
  double overall_score = 100.0;
  std::vector<std::string> improvement_suggestions;
  std::string reviewed_at;  // local time, ISO-8601 without offset
};

// The review was asked of a chapter that does not exist or has no text; the
// text is the answer's own ("Chapter {n} not found", "... has no content to
// review").
class ChapterNotReviewable : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The model review of a stored chapter against cast, timeline, storylines
// and foreshadowing. A new instance per request.
class ChapterReviewService {
 public:
  virtual ~ChapterReviewService() = default;
  // Throws ChapterNotReviewable; a prompt, model or store failure ends the
  // whole review (no partial result).
  virtual ChapterReviewResult review_chapter(const std::string& novel_id, int chapter_number) = 0;
};

// A novel, or a ledger entry of it, that does not exist, worded as any
// missing record is (an id with a NUL inside is quoted whole).
class LedgerNotFound : public domain::EntityNotFoundError {
 public:
  LedgerNotFound(std::string entity_type, std::string entity_id)
      : domain::EntityNotFoundError(std::move(entity_type), std::move(entity_id)) {}
};

// A new ledger entry as the author gives it (texts trimmed here).
struct LedgerEntryDraft {
  std::string entry_id;
  int chapter = 1;
  std::string character_id;
  std::string question;
  std::string importance = "medium";
  std::optional<int> suggested_resolve_chapter;
};

// The fields a change sets; absent ones keep their values.
struct LedgerEntryPatch {
  std::optional<int> chapter;
  std::optional<std::string> character_id;
  std::optional<std::string> question;
  std::optional<std::string> status;
  std::optional<int> consumed_at_chapter;
  std::optional<bool> is_priority_for_chapter;
  std::optional<std::string> importance;
  std::optional<int> suggested_resolve_chapter;
};

// The author's ledger of open questions over the novel's foreshadowing
// registry. Entries are answered in their JSON form (id, chapter,
// character_id, question, status, consumed_at_chapter,
// suggested_resolve_chapter, resolve_chapter_window, importance,
// is_priority_for_chapter, created_at). Every change goes through the
// registry's guarded change, so concurrent changes never undo each other.
//
// Errors: LedgerNotFound for an unknown novel or entry; std::invalid_argument
// or domain::InvalidOperationError for a broken rule (the rule's text);
// domain::RegistryChangeAbandoned when `limits` stopped a change, nothing saved.
class ForeshadowLedgerService {
 public:
  virtual ~ForeshadowLedgerService() = default;
  // The registry's hooks in entry form, then the entries; with `status`, the
  // rows of that (derived) status only.
  virtual std::vector<nlohmann::ordered_json> list(const std::string& novel_id,
                                                   const std::optional<std::string>& status) = 0;
  virtual nlohmann::ordered_json get(const std::string& novel_id, const std::string& entry_id) = 0;
  virtual nlohmann::ordered_json create(const std::string& novel_id, const LedgerEntryDraft& draft,
                                        const domain::RegistryChangeLimits& limits = {}) = 0;
  virtual nlohmann::ordered_json update(const std::string& novel_id, const std::string& entry_id,
                                        const LedgerEntryPatch& patch,
                                        const domain::RegistryChangeLimits& limits = {}) = 0;
  virtual void remove(const std::string& novel_id, const std::string& entry_id,
                      const domain::RegistryChangeLimits& limits = {}) = 0;
};

}  // namespace vellumor::application::ports
