#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/structure/story_node.h"
#include "engine/pipeline/autopilot_invocation_ports.h"

namespace vellumor::domain {
class ChapterRepository;
class ChapterRowIndex;
class ForeshadowingRepository;
class LLMService;
class NovelRepository;
class StoryNodeRepository;
}  // namespace vellumor::domain
namespace vellumor::persistence {
class PersistenceQueue;
}
namespace vellumor::application {
class ChapterDraftStore;
}
namespace vellumor::application::ports {
class AutoNovelGenerationWorkflow;
class ChapterAftermathPipeline;
class ChapterPreplanner;
class ContextBuilder;
class EvolutionGateService;
class NarrativeGovernanceService;
class VoiceDriftService;
}  // namespace vellumor::application::ports
namespace vellumor::engine {
class MemoryOrchestrator;
}
namespace vellumor::engine::guardrails {
class PolicyValidator;
}

namespace vellumor::engine::pipeline {

class ProseComposer;

// Receives every progress push: substep name, label and payload.
using WritingProgressSink = std::function<void(const std::string& substep, const std::string& label,
                                               const nlohmann::ordered_json& payload)>;

// Builds the autopilot's invocation services from a model service, for the
// roads where no host is given. Empty members: the service is unavailable.
struct AutopilotInvocationFactories {
  std::function<std::shared_ptr<AutopilotInvocationOrchestrator>(
      std::shared_ptr<domain::LLMService>)>
      orchestrator;
  application::ports::AutopilotHelperInvokerFactory helper_invoker;
};

// The record every step of one chapter run reads and writes, with the run's
// collaborators. The caller makes one per chapter, injects what it has and
// drops it afterwards. Collaborators are shared with their owner (the
// composition root or the caller); a null one is simply absent.
//
// Thread safety: one run on one thread.
struct PipelineContext {
  // Run inputs and chapter identity.
  std::string novel_id;
  int chapter_number = 0;
  std::string outline;
  int target_word_count = 2500;  // characters
  std::string phase = "opening";
  bool auto_approve_mode = false;
  std::string genre;
  std::string era = "ancient";
  std::optional<domain::StoryNode> chapter_node;
  bool needs_buffer = false;
  std::string buffer_reason;

  // Context assembly and planning.
  std::string context_text;
  int context_tokens = 0;
  std::string voice_anchors;
  std::optional<nlohmann::ordered_json> bundle;
  std::optional<nlohmann::ordered_json> governance_budget;
  std::optional<nlohmann::ordered_json> governance_context_request;
  std::optional<nlohmann::ordered_json> evolution_continuity_report;
  std::string script;
  nlohmann::ordered_json beat_sheet = nullptr;
  // Runtime beats as maps ("description", "focus", "visible_action", …).
  std::vector<nlohmann::ordered_json> beats;

  // Writing and checking.
  std::string chapter_content;
  int word_count = 0;  // code points of chapter_content
  std::vector<std::string> raw_beat_contents;
  bool validation_passed = true;
  double validation_score = 0.0;
  nlohmann::ordered_json validation_violations = nlohmann::ordered_json::array();
  std::vector<std::string> validation_suggestions;
  // "language_style", "character_consistency", … in that order.
  nlohmann::ordered_json validation_dimensions = nlohmann::ordered_json::object();
  bool chapter_saved = false;
  std::string save_method;  // "queue" or "repository"
  bool drift_alert = false;
  std::optional<double> similarity_score;
  std::string voice_mode = "statistics";
  bool rewrite_applied = false;
  int rewrite_attempts = 0;

  // After-save results.
  bool narrative_sync_ok = false;
  // Whether the sync's extraction gave a JSON object; unset when the
  // after-chapter pipeline did not say.
  std::optional<bool> bundle_extracted;
  bool vector_stored = false;
  bool foreshadow_stored = false;
  bool triples_extracted = false;
  bool causal_edges_stored = false;
  bool character_mutations_stored = false;
  bool debt_updated = false;
  bool emotion_ledger_updated = false;
  std::optional<double> tension_composite;  // 0..100
  // The model was asked for this text's tension, whether or not it scored:
  // the audit does not ask it again for the same text.
  bool tension_asked = false;
  std::optional<double> tension_plot;
  std::optional<double> tension_emotional;
  std::optional<double> tension_pacing;
  bool novel_stage_advanced = false;
  std::string next_stage;
  std::string existing_content;  // trimmed stored text of a chapter being rewritten
  int start_beat_index = 0;

  // Collaborators.
  std::shared_ptr<domain::NovelRepository> novel_repository;
  std::shared_ptr<domain::ChapterRepository> chapter_repository;
  std::shared_ptr<domain::LLMService> llm_service;
  std::shared_ptr<application::ports::ContextBuilder> context_builder;
  std::shared_ptr<application::ports::ChapterAftermathPipeline> aftermath_pipeline;
  std::shared_ptr<application::ports::VoiceDriftService> voice_drift_service;
  std::shared_ptr<void> knowledge_service;
  std::shared_ptr<domain::ForeshadowingRepository> foreshadowing_repository;
  std::shared_ptr<domain::StoryNodeRepository> story_node_repo;
  std::shared_ptr<void> planning_service;
  // Null: the plan step builds the planning layer's pre-planner over the
  // context's model service and stores.
  std::shared_ptr<application::ports::ChapterPreplanner> chapter_preplanning_service;
  std::shared_ptr<application::ports::AutoNovelGenerationWorkflow> chapter_workflow;
  std::shared_ptr<void> background_task_service;
  std::shared_ptr<void> circuit_breaker;
  std::shared_ptr<void> volume_summary_service;
  std::shared_ptr<guardrails::PolicyValidator> policy_validator;
  std::shared_ptr<MemoryOrchestrator> memory_orchestrator;
  std::shared_ptr<ProseComposer> prose_composer;
  WritingProgressSink writing_progress_sink;
  // Whether the author stopped the book; asked before each step that calls
  // a model or writes. Empty: only the process's stop flag counts.
  std::function<bool()> stop_requested;
  // Governance and the evolution gate of the governance step; absent: the
  // step reports them unavailable and the chapter goes on.
  std::shared_ptr<application::ports::NarrativeGovernanceService> governance_service;
  std::shared_ptr<application::ports::EvolutionGateService> evolution_gate;
  // Chapter statuses without their texts, so the find step reads a long book
  // in one query; null: it looks each chapter up in the chapter repository.
  std::shared_ptr<domain::ChapterRowIndex> chapter_row_index;
  // Where the save step sends "upsert_chapter"; null: the process's queue.
  persistence::PersistenceQueue* persistence_queue = nullptr;
  // Keeps a rewritten chapter's earlier text before the save overwrites it;
  // null: the save step keeps it through a store over the process's database.
  std::shared_ptr<application::ChapterDraftStore> chapter_draft_store;
  // Builds the orchestrator (context as host) and the helper invoker.
  AutopilotInvocationFactories autopilot_factories;
  // The orchestrator built for the context acting as host, kept for the run.
  std::shared_ptr<AutopilotInvocationOrchestrator> autopilot_orchestrator;

  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  // Collaborators without a field of their own, by name ("autopilot_host").
  std::map<std::string, std::shared_ptr<void>> extras;

  // Set by the finalize step; empty until then.
  nlohmann::ordered_json audit_snapshot = nlohmann::ordered_json::object();

  // Stores a collaborator without a field under `name`; returns the context.
  PipelineContext& inject(const std::string& name, std::shared_ptr<void> dependency);
  // The extra collaborator named `name` as T, or null when none was injected.
  // REQUIRES: what was injected under `name` is a T.
  template <class T>
  std::shared_ptr<T> get_dep(const std::string& name) const {
    const auto found = extras.find(name);
    return found == extras.end() ? nullptr : std::static_pointer_cast<T>(found->second);
  }
  // The novel id is set and both a novel repository and a model service are.
  bool is_fully_equipped() const;
};

// The name of the extra collaborator that holds the autopilot's orchestrator.
inline constexpr char kAutopilotHostDependency[] = "autopilot_host";

}  // namespace vellumor::engine::pipeline
