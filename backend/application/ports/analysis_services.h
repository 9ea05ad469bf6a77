#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/ports/autopilot_services.h"
#include "domain/chapter/chapter_state.h"
#include "domain/foreshadowing/foreshadowing_repository.h"

// The chapter analysis and audit subsystem's services.
namespace vellumor::application::ports {

// The work after a chapter is saved (one per process).
class ChapterAftermathPipeline {
 public:
  virtual ~ChapterAftermathPipeline() = default;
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
  virtual void stream_hosted_write(const std::string& novel_id, int from_chapter, int to_chapter, bool auto_save,
                                   bool auto_outline, const StreamEventSink& emit) = 0;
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
  virtual void update_from_chapter(const std::string& novel_id, const nlohmann::json& chapter_number,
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
  virtual std::optional<nlohmann::json> get_state(const std::string& entity_id, int chapter,
                                                  const std::optional<std::string>& novel_id = std::nullopt) = 0;
};

// The novel's voice fingerprint: the style figures of all the author's
// edited samples taken together.
class VoiceFingerprintService {
 public:
  virtual ~VoiceFingerprintService() = default;
  // {adjective_density, avg_sentence_length, sentence_count} of the samples'
  // `content` texts joined.
  virtual nlohmann::ordered_json compute_fingerprint(const std::vector<nlohmann::json>& samples) const = 0;
  // Recomputes and stores the fingerprint when the novel's sample count is a
  // non-zero multiple of 10; true when it did.
  virtual bool maybe_recompute(const std::string& novel_id, const std::optional<std::string>& pov_character_id) = 0;
};

// The author's edits of model prose, kept as voice samples.
class VoiceSampleService {
 public:
  virtual ~VoiceSampleService() = default;
  // Stores the pair with its diff analysis and answers the sample id; every
  // tenth sample recomputes the fingerprint. A failed recompute is logged,
  // never thrown: the sample is already stored.
  virtual std::string append_sample(const std::string& novel_id, int chapter_number,
                                    const std::optional<std::string>& scene_type, const std::string& ai_original,
                                    const std::string& author_refined) = 0;
};

// Scores a chapter's style against the novel's voice fingerprint.
class VoiceDriftService {
 public:
  virtual ~VoiceDriftService() = default;
  // Statistics mode: {chapter_number, metrics, similarity_score (null without
  // a fingerprint of at least 10 samples), drift_alert, mode "statistics"}.
  // Stores the chapter's score before deciding the alert.
  virtual nlohmann::ordered_json score_chapter(const std::string& novel_id, int chapter_number,
                                               const std::string& content,
                                               const std::optional<std::string>& pov_character_id) = 0;
  // The model mode when the service was built for it, else score_chapter.
  virtual nlohmann::ordered_json score_chapter_async(const std::string& novel_id, int chapter_number,
                                                     const std::string& content,
                                                     const std::optional<std::string>& pov_character_id) = 0;
  // {novel_id, scores (the newest 50 rows, ascending), drift_alert,
  // alert_threshold, alert_consecutive, mode}.
  virtual nlohmann::ordered_json get_drift_report(const std::string& novel_id) = 0;
};

class MacroRefactorScanner {
 public:
  virtual ~MacroRefactorScanner() = default;
};

class MacroRefactorProposalService {
 public:
  virtual ~MacroRefactorProposalService() = default;
};

class MutationApplier {
 public:
  virtual ~MutationApplier() = default;
};

class MacroDiagnosisService {
 public:
  virtual ~MacroDiagnosisService() = default;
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

// The rule and model review of a chapter's consistency.
class ChapterReviewService {
 public:
  virtual ~ChapterReviewService() = default;
};

// A novel, or a ledger entry of it, that does not exist; the text is the
// answer's own.
class LedgerNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
