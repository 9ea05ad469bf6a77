#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/structure/story_node.h"

// What the chapter pipeline needs of collaborators that live in other
// subsystems. Each is a small interface the composition root fills with the
// real service; a context that lacks one takes the step's own fallback road.
namespace vellumor::engine::pipeline {

// The chapter workflow's preparation of one chapter: the chapter bundle with
// "context", "context_tokens", "voice_anchors", "storyline_context",
// "plot_tension", "style_summary", "evolution_gate", "evolution_gate_blocked".
// Throws "evolution_gate_blocked:…" when the evolution gate blocks the chapter.
class ChapterWorkflow {
 public:
  virtual ~ChapterWorkflow() = default;
  virtual nlohmann::ordered_json prepare_chapter_generation(const std::string& novel_id, int chapter_number,
                                                            const std::string& outline) = 0;
};

// The token-budgeted context assembly of a chapter prompt; the chapter
// engine's context builder stands behind it (chapter_context_builder_adapter.h).
class ChapterContextBuilder {
 public:
  virtual ~ChapterContextBuilder() = default;
  virtual std::string build_context(const std::string& novel_id, int chapter_number, const std::string& outline,
                                    int token_budget) = 0;
  // The characters' voice-anchor section of the novel.
  virtual std::string character_voice_anchors(const std::string& novel_id) = 0;
};

// Voice drift of a chapter against the author's fingerprint. Answers a map
// with "similarity_score" (null while the fingerprint is young),
// "drift_alert" and "mode".
class VoiceDriftScorer {
 public:
  virtual ~VoiceDriftScorer() = default;
  virtual bool use_llm_mode() const = 0;
  virtual nlohmann::ordered_json score_chapter(const std::string& novel_id, int chapter_number,
                                               const std::string& content) = 0;
  // The model-based scoring; the statistics when no model voice service is set.
  virtual nlohmann::ordered_json score_chapter_async(const std::string& novel_id, int chapter_number,
                                                     const std::string& content) = 0;
  // The novel's overall voice fingerprint the scores compare with, for the
  // style summary of a voice rewrite; a scorer without a fingerprint store
  // has none. Store failures pass on.
  virtual std::optional<nlohmann::ordered_json> voice_fingerprint(const std::string& /*novel_id*/) {
    return std::nullopt;
  }
};

// The after-chapter work once a chapter is saved. Answers a map with
// "drift_alert", "similarity_score", "narrative_sync_ok", "vector_stored",
// "foreshadow_stored", "triples_extracted", "causal_edges_stored",
// "character_mutations_stored", "debt_updated" and, when the narrative
// synchronisation ran, "tension_composite". `micro_beats`: the beat list the
// chapter was written from (maps with description, target_words, focus,
// location_id), or null when the writer kept none.
class AftermathPipeline {
 public:
  virtual ~AftermathPipeline() = default;
  virtual nlohmann::ordered_json run_after_chapter_saved(const std::string& novel_id, int chapter_number,
                                                         const std::string& content,
                                                         const nlohmann::ordered_json* micro_beats = nullptr) = 0;
};

// Narrative governance: the chapter's narrative budget. Answers a map with
// "budget" and "context_request".
class NarrativeGovernance {
 public:
  virtual ~NarrativeGovernance() = default;
  virtual nlohmann::ordered_json prepare_chapter(const std::string& novel_id, int chapter_number) = 0;
};

struct EvolutionGateReport {
  bool is_pass = true;
  std::vector<std::string> repair_plan;  // suggestions of the blocking violations, in order
  nlohmann::ordered_json map = nlohmann::ordered_json::object();  // the report's map form
};

// The story evolution gate's check before a chapter is written.
class EvolutionGate {
 public:
  virtual ~EvolutionGate() = default;
  virtual EvolutionGateReport check(const std::string& novel_id, int chapter_number, const std::string& outline,
                                    const std::string& branch_id) = 0;
};

// The chapter's seven-section execution plan (chapter pre-planning).
class ChapterPreplanner {
 public:
  virtual ~ChapterPreplanner() = default;
  // Throws the pre-planning's errors.
  virtual std::string ensure_execution_plan(const std::string& novel_id, int chapter_number,
                                            const std::optional<domain::StoryNode>& chapter_node,
                                            const std::string& current_outline, std::optional<int> target_words) = 0;
};

}  // namespace vellumor::engine::pipeline
