#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/ports/autopilot_services.h"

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

// The model's extraction of a chapter's story state.
class StateExtractor {
 public:
  virtual ~StateExtractor() = default;
};

// Applies an extracted chapter state to the bible, foreshadowing, timeline,
// storylines and knowledge.
class StateUpdater {
 public:
  virtual ~StateUpdater() = default;
};

// The state of narrative entities replayed from their events.
class NarrativeEntityStateService {
 public:
  virtual ~NarrativeEntityStateService() = default;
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

// The ledger of a novel's foreshadowing over its foreshadowing store.
class ForeshadowLedgerService {
 public:
  virtual ~ForeshadowLedgerService() = default;
};

}  // namespace vellumor::application::ports
