#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/ports/analysis_services.h"

namespace vellumor::domain {
class ConfluencePointRepository;
}
namespace vellumor::engine {
class TracePort;
}

// The one digest of a stored chapter. It sits beside the guardrail run
// because it needs the engine's guardrail and trace store, which the
// application layer cannot include.
namespace vellumor::engine::analysis {

using Json = nlohmann::ordered_json;

// What the pipeline works with. Each member may be empty, which switches its
// step (or the part of the step that needs it) off without a log line; the
// composition root fills them from the container, tests with fakes. The
// functions may throw: the step logs and the next one runs.
struct AftermathCollaborators {
  // Extracts and stores the chapter's bridge.
  std::function<void(const std::string& novel_id, int chapter_number, const std::string& content)>
      bridge;
  // The narrative sync's flags (vector_stored, …, tension_composite).
  std::function<Json(const std::string& novel_id, int chapter_number, const std::string& content,
                     const Json* micro_beats)>
      narrative_sync;
  // Applies the stored text's extracted state (new characters, hooks,
  // timeline events, storylines) once per text: {"applied", …}.
  std::function<Json(const std::string& novel_id, int chapter_number, const std::string& content)>
      chapter_state;
  // The character kernel's reconciliation result (checked, …).
  std::function<Json(const std::string& novel_id, int chapter_number, const std::string& content)>
      character_reconcile;
  std::shared_ptr<application::ports::VoiceDriftService> voice;
  // Rule triples from the chapter's elements: the number inferred, or
  // nullopt when the chapter has no structure node.
  std::function<std::optional<int>(const std::string& novel_id, int chapter_number)> infer_kg;
  // The guardrail run in advise mode: the result map (overall_score, passed,
  // dimensions, violations).
  std::function<Json(const std::string& novel_id, const std::string& text,
                     const std::string& chapter_goal)>
      guardrail;
  std::function<void(const std::string& novel_id, int chapter_number, const Json& report)>
      guardrail_snapshot;
  std::shared_ptr<TracePort> trace_store;
  // The governance report's map form (severity, should_pause_autopilot, …).
  std::function<Json(const std::string& novel_id, int chapter_number, const std::string& content,
                     const Json& flags)>
      governance;
  // {snapshot_id, status} of the chapter's evolution snapshot on "main".
  std::function<Json(const std::string& novel_id, int chapter_number, const std::string& content,
                     const Json& flags)>
      evolution_snapshot;
  // The id of the CHAPTER checkpoint "第{n}章自动快照" on "main".
  std::function<std::string(const std::string& novel_id, int chapter_number)> worldline_checkpoint;
  // The prop sync's summary map.
  std::function<Json(const std::string& novel_id, int chapter_number, const std::string& content)>
      prop_sync;
  // The memory engine learns the stored chapter: its counts and `errors`.
  std::function<Json(const std::string& novel_id, int chapter_number, const std::string& content)>
      memory;
  std::shared_ptr<domain::ConfluencePointRepository> confluence_points;
};

// Steps run in a fixed order and each catches its own failure; the text is
// never changed. Runs for one novel take turns within the process (two
// interleaved runs would let a later chapter's sync see half of an earlier
// one's writes); runs for different novels proceed side by side.
class ChapterAftermathPipeline final : public application::ports::ChapterAftermathPipeline {
 public:
  explicit ChapterAftermathPipeline(AftermathCollaborators collaborators);

  // The story pipeline's post-commit step and the audit, which passes the
  // chapter's micro beats.
  Json run_after_chapter_saved(const std::string& novel_id, int chapter_number,
                               const std::string& content,
                               const Json* micro_beats = nullptr) override;

  // Names of the collaborators that are absent (for the start-up note).
  std::vector<std::string> absent_collaborators() const;

 private:
  Json run_steps(const std::string& novel_id, int chapter_number, const std::string& content,
                 const Json* micro_beats);
  void guardrail_step(const std::string& novel_id, int chapter_number, const std::string& content,
                      Json& flags);

  AftermathCollaborators c_;
};

// The flags before the first step: sixteen keys in their fixed order. A
// run adds `bundle_extracted` when the sync says whether its extraction gave
// a JSON object (false: the sync ran and learnt nothing of the chapter), and
// `chapter_state_applied` with `chapter_state` when the state step ran.
Json initial_aftermath_flags();

// The engine record of one guardrail run after a save: violations' texts
// (maps with a description only) cut to 120 characters, at most 20.
std::vector<std::string> trace_violation_texts(const Json& report);

}  // namespace vellumor::engine::analysis
