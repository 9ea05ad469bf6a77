#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/novel/novel_stage.h"
#include "engine/pipeline/autopilot_invocation_ports.h"
#include "infrastructure/persistence/repositories/autopilot_reads.h"

namespace vellumor::domain {
class BeatSheet;
class ChapterRepository;
class ForeshadowingRepository;
class LLMService;
class Novel;
class NovelRepository;
struct StoryNode;
class StoryNodeRepository;
}  // namespace vellumor::domain
namespace vellumor::application::ports {
class ChapterAftermathPipeline;
class ContextBuilder;
class EvolutionGateService;
class NarrativeGovernanceService;
class VoiceDriftService;
}  // namespace vellumor::application::ports
namespace vellumor::persistence {
class DatabaseConnection;
}
namespace vellumor::runtime {
class CircuitBreaker;
class SharedDict;
}  // namespace vellumor::runtime
namespace vellumor::engine {
class MemoryOrchestrator;
}
namespace vellumor::engine::pipeline {
struct PipelineContext;
}  // namespace vellumor::engine::pipeline

namespace vellumor::engine::autopilot {

// The collaborators of the daemon, as the composition root builds them. Any
// may be null: a step that needs a missing one fails and is counted.
struct DaemonDependencies {
  std::shared_ptr<domain::NovelRepository> novel_repository;
  std::shared_ptr<domain::ChapterRepository> chapter_repository;
  std::shared_ptr<domain::StoryNodeRepository> story_node_repo;
  std::shared_ptr<domain::ForeshadowingRepository> foreshadowing_repository;
  std::shared_ptr<domain::LLMService> llm_service;
  std::shared_ptr<application::ports::ContextBuilder> context_builder;
  std::shared_ptr<application::ports::AutoNovelGenerationWorkflow> chapter_workflow;
  std::shared_ptr<application::ports::VoiceDriftService> voice_drift_service;
  std::shared_ptr<application::ports::ChapterAftermathPipeline> aftermath_pipeline;
  std::shared_ptr<application::ports::NarrativeGovernanceService> governance_service;
  std::shared_ptr<application::ports::EvolutionGateService> evolution_gate;
  // Services the stage steps cast back to their own types.
  std::shared_ptr<void> planning_service;
  std::shared_ptr<void> background_task_service;
  std::shared_ptr<void> knowledge_service;
  std::shared_ptr<void> volume_summary_service;
  std::shared_ptr<runtime::CircuitBreaker> circuit_breaker;
  // Builds the autopilot's invocation orchestrator on first use; empty: the
  // orchestrator is unavailable and asking for it throws.
  std::function<std::shared_ptr<pipeline::AutopilotInvocationOrchestrator>()> orchestrator_factory;
  // Builds the helper invoker of small direct calls on first use; empty: one
  // over the host's model service and database.
  std::function<std::shared_ptr<application::ports::AutopilotHelperInvoker>()>
      helper_invoker_factory;
  // Builds the layered memory of one chapter run, whose post-commit step
  // merges the chapter into the story's emotion ledger; empty: the ledger
  // is not kept.
  std::function<std::shared_ptr<engine::MemoryOrchestrator>()> memory_orchestrator_factory;
  // Post-chapter collaborators of the audit; each empty one is absent.
  // The anti-AI scan with its stored row: the report map ("metrics",
  // "hits", "recommendations", ...); absent: no scan, never "严重".
  std::function<std::optional<nlohmann::ordered_json>(const std::string& novel_id,
                                                      int chapter_number, const std::string& text)>
      anti_ai_scan;
  // Extracts and stores the chapter's bridge unless one is stored already.
  std::function<void(const std::string& novel_id, int chapter_number, const std::string& text)>
      chapter_bridge_extractor;
  // Starts the book's macro diagnosis off the loop (the worker's task pool)
  // with the completed chapters' characters as its word anchor.
  std::function<void(const std::string& novel_id, long long total_words, const std::string& reason)>
      macro_diagnosis_runner;
  double poll_interval = 5.0;  // seconds between the worker's passes
  // Unset: true exactly for the writing modes "writing" and "full".
  std::optional<bool> use_story_pipeline_for_writing;
};

// Where the host reads and writes. Defaults are the process's own.
struct DaemonHostIo {
  // Short reads; null: the process's database handle.
  persistence::DatabaseConnection* database = nullptr;
  // Hands one persistence command to the single writer; empty: the process's
  // persistence queue. Answers whether it was queued.
  std::function<bool(std::string_view command_type, const nlohmann::json& payload)> push_command;
  // Waits until the writer has applied what was handed to `push_command`;
  // false when it does not confirm it within the timeout. Empty with
  // `push_command` set: those commands are applied as they are handed over.
  std::function<bool(std::chrono::milliseconds timeout)> await_writes;
  // The live records; null: the process's shared dictionary.
  std::shared_ptr<runtime::SharedDict> shared_dict;
};

// Chapter key of the pending maps: (novel id, chapter number).
using ChapterKey = std::pair<std::string, int>;

// The daemon host: everything a stage step reaches outside itself. It never
// writes the database: durable changes go to the single writer as queued
// commands, live state into the shared dictionary by atomic merges (the HTTP
// process writes the same records), and it reads through short queries.
//
// Thread safety: the worker's loop thread only.
class DaemonHost final : public pipeline::AutopilotHost {
 public:
  static constexpr int kFailureThreshold = 3;

  explicit DaemonHost(DaemonDependencies dependencies, DaemonHostIo io = {});
  DaemonHost(const DaemonHost&) = delete;
  DaemonHost& operator=(const DaemonHost&) = delete;
  ~DaemonHost() override;

  // Built once and kept: by the dependencies' factory when given, else over
  // the host's model service and database, publishing into the books'
  // records through update_shared_state. Throws "autopilot invocation
  // orchestrator requires llm_service" without a model service.
  std::shared_ptr<pipeline::AutopilotInvocationOrchestrator> get_or_create_autopilot_orchestrator()
      override;
  // The host's own helper invoker (an orchestrator of its own that publishes
  // nothing), built once and kept. Throws as above.
  std::shared_ptr<application::ports::AutopilotHelperInvoker>
  get_or_create_autopilot_helper_invoker();

  const DaemonDependencies& dependencies() const { return deps_; }
  bool use_story_pipeline_for_writing() const { return use_story_pipeline_; }
  double poll_interval() const { return deps_.poll_interval; }
  runtime::CircuitBreaker* circuit_breaker() const { return deps_.circuit_breaker.get(); }

  // --- persistence (queued; nothing falls back to a direct write) ---
  bool push_persistence_command(std::string_view command_type, const nlohmann::json& payload);
  bool queue_sql(std::string_view sql, nlohmann::json params = nlohmann::json::array());
  // Waits until the writer has applied every command this host queued (on
  // the process's queue: those of this thread since the last confirmed
  // wait; true at once when there is none). False, logged, when the writer
  // does not confirm them within `timeout`.
  bool await_queued_writes(std::chrono::milliseconds timeout);
  // One UPDATE of every autopilot column of the novel's row.
  bool save_novel_ephemeral(const domain::Novel& novel);
  // One UPDATE of the given `novels` columns plus `updated_at`. Names outside
  // the fixed column list are dropped with a warning (they are spliced into
  // the statement). True at once for an empty map.
  bool patch_novel_ephemeral(const std::string& novel_id, const nlohmann::ordered_json& fields);
  // As patch, but queues even an empty map (only `updated_at`) and logs.
  void push_patch_to_queue(const std::string& novel_id, const nlohmann::ordered_json& fields);
  // `fields` among content, status, word_count, tension_score, plot_tension,
  // emotional_tension, pacing_tension. True at once when none is given.
  bool save_chapter_ephemeral(const std::string& novel_id, int chapter_number,
                              const nlohmann::ordered_json& fields);
  // The same update for a rewrite that replaces `replaced`, the chapter's
  // text: the text is kept among the chapter's history drafts (source
  // "autopilot_rewrite") in the writer's one transaction with the update, so
  // neither lands without the other. False when it cannot be queued.
  bool replace_chapter_text_keeping_version(const std::string& novel_id, int chapter_number,
                                            const std::string& replaced,
                                            const nlohmann::ordered_json& fields);

  // --- status ---
  // The stored status; nullopt when the row is missing; an unknown text reads
  // "stopped". Throws the database's errors.
  std::optional<domain::AutopilotStatus> read_autopilot_status_ephemeral(
      const std::string& novel_id);
  // Takes the stored status into `novel`, except that a stored "running"
  // never replaces an in-memory "stopped" or "error" set during the pass.
  void merge_autopilot_status_from_db(domain::Novel& novel);
  // False (status "stopped" in memory) when the novel's or every novel's stop
  // flag is set; otherwise whether the stored status reads "running".
  bool is_still_running(domain::Novel& novel);
  // Clears the novel's stop flag when its stored status and its live record
  // read "running": a start came after the stop. Returns whether it cleared
  // one; failures are logged and answer false.
  bool clear_stale_stop_signal(const std::string& novel_id);
  // The stale-flag rule over every active novel.
  void cleanup_stale_stop_signals(const std::vector<std::string>& novel_ids);

  // --- state flush and live record ---
  // Stored status merged (a stop flag set during the pass outranks a row that
  // has not been written yet), flush columns patched, live record refreshed.
  void flush_novel(domain::Novel& novel);
  // The book pauses, within this pass, for the author's answer to the AI
  // request `session_id`: the pass's flushes of the pause then hold only
  // while no accepted commit of the request has been claimed. The request
  // reaches the panel before the pause reaches the row (the row is written
  // through the queue), so the author may commit in between; the commit's
  // continuation has then moved the book on, and a pause written over it
  // would leave the book waiting on a request that is done.
  void pause_for_session(const std::string& novel_id, std::string session_id) {
    pause_sessions_[novel_id] = std::move(session_id);
  }
  // A new pass decides afresh whether the book waits on a request.
  void clear_pause_session(const std::string& novel_id) { pause_sessions_.erase(novel_id); }
  void save_novel_state(domain::Novel& novel) { flush_novel(novel); }
  void cache_stats_to_shared_memory(const domain::Novel& novel);
  // Merges `fields` into "novel:{id}" (created when absent) in one atomic step,
  // stamping `novel_id`, `_updated_at` and the heartbeat. Errors are swallowed.
  // Its `autopilot_status` and `consecutive_error_count` are laid over only
  // while the record reads "running" (or has no status yet), as the row
  // patches above write them only over a row that reads "running": the
  // worker's verdict never replaces an author's later stop or lifted
  // suspension.
  void update_shared_state(const std::string& novel_id, nlohmann::ordered_json fields);
  // A copy of the live record; an empty map when none.
  nlohmann::ordered_json shared_record(const std::string& novel_id);
  // "_daemon_heartbeat" and every novel record's `_updated_at` set to now.
  void write_daemon_heartbeat();
  void sync_storylines_to_shared_memory(const std::string& novel_id);
  void sync_chronicles_to_shared_memory(const std::string& novel_id);
  void publish_audit_event(const std::string& novel_id, std::string_view event_type,
                           const nlohmann::ordered_json& data = nlohmann::ordered_json::object());

  // --- chapters and acts ---
  // (completed, manuscript, characters); nullopt when the read fails.
  std::optional<persistence::ChapterStats> read_chapter_stats_ephemeral(
      const std::string& novel_id);
  std::optional<long long> latest_completed_chapter_number(const std::string& novel_id);
  long long count_completed_chapters(const std::string& novel_id);
  // Sets `current_act` (0-based) from the act that holds the chapter node of
  // that number and queues the patch when it changed.
  void sync_novel_current_act_from_chapter_number(domain::Novel& novel, int chapter_number);

  // Stores a chapter's text through the single writer. Empty text never
  // replaces stored text and never becomes a completed chapter: as "draft"
  // over a chapter with text it only sets the status; as "completed" it is
  // refused with a warning.
  void upsert_chapter_content(const domain::Novel& novel, const domain::StoryNode& chapter_node,
                              const std::string& text, const std::string& status);
  // The first chapter node (by number) without a completed row, reading the
  // nodes and the row statuses in one statement each. Chapters up to the
  // last audited one count as written; one whose row still reads otherwise
  // is queued to "completed" (the writer had not caught up).
  std::optional<domain::StoryNode> find_next_unwritten_chapter(const domain::Novel& novel);
  // Every chapter node of the current act (number current_act + 1) has a
  // completed row. No such act: true; an act without chapter nodes: false.
  bool current_act_fully_written(const domain::Novel& novel);
  // The first volume (in the given order) holding fewer acts than
  // recommended, else the last; nullopt without volumes.
  static std::optional<domain::StoryNode> find_parent_volume_for_new_act(
      const std::vector<domain::StoryNode>& volumes, const std::vector<domain::StoryNode>& acts,
      int recommended_acts_per_volume, const std::string& novel_id);
  // The stored text of the chapter; nullopt when there is no row.
  std::optional<std::string> get_existing_chapter_content(const std::string& novel_id,
                                                          int chapter_number);
  // After an audit: at most one checkpoint (every 20 completed chapters), one
  // act, one volume and one part summary. `story_tree`: the book's parts,
  // volumes and acts (get_structure_nodes, or only those due after
  // `completed_count` chapters: get_structure_nodes_due) when the caller read
  // them already (null: read here). Never throws.
  void maybe_generate_summaries(const domain::Novel& novel, int completed_count,
                                const std::vector<domain::StoryNode>* story_tree = nullptr);

  // The chapter's stored beat sheet when it has scenes; nullopt otherwise
  // (failures are logged and give nullopt).
  std::optional<domain::BeatSheet> get_beat_sheet_for_chapter(const std::string& novel_id,
                                                              int chapter_number);

  // A pipeline context for one chapter run, with the host's collaborators.
  std::unique_ptr<pipeline::PipelineContext> make_context(const std::string& novel_id,
                                                          int chapter_number = 0);

  // The handle of the host's short reads.
  persistence::DatabaseConnection& read_database() { return database(); }

  // Per-host hand-over maps of the writers and the audit.
  std::map<ChapterKey, int>& beat_exhausted_rewrite_count() {
    return beat_exhausted_rewrite_count_;
  }
  std::map<ChapterKey, nlohmann::ordered_json>& pending_chapter_micro_beats() {
    return pending_chapter_micro_beats_;
  }
  std::map<ChapterKey, nlohmann::ordered_json>& pending_story_pipeline_aftermath() {
    return pending_story_pipeline_aftermath_;
  }
  // Drops what the host keeps of a deleted book, so that a new book under
  // the same id inherits none of it.
  void forget_novel(const std::string& novel_id) {
    auto drop = [&novel_id](auto& map) {
      map.erase(map.lower_bound(ChapterKey{novel_id, std::numeric_limits<int>::min()}),
                map.upper_bound(ChapterKey{novel_id, std::numeric_limits<int>::max()}));
    };
    drop(beat_exhausted_rewrite_count_);
    drop(pending_chapter_micro_beats_);
    drop(pending_story_pipeline_aftermath_);
    pause_sessions_.erase(novel_id);
  }

 private:
  persistence::DatabaseConnection& database();
  runtime::SharedDict& dict();
  persistence::AutopilotReads reads();

  // Immutable after construction.
  const DaemonDependencies deps_;
  const bool use_story_pipeline_;
  DaemonHostIo io_;

  std::shared_ptr<pipeline::AutopilotInvocationOrchestrator> orchestrator_;
  std::shared_ptr<application::ports::AutopilotHelperInvoker> helper_invoker_;
  std::map<ChapterKey, int> beat_exhausted_rewrite_count_;
  std::map<ChapterKey, nlohmann::ordered_json> pending_chapter_micro_beats_;
  std::map<ChapterKey, nlohmann::ordered_json> pending_story_pipeline_aftermath_;
  std::uint64_t writes_confirmed_ =
      0;  // the thread's queued-command count at the last confirmed wait
  std::map<std::string, std::string> pause_sessions_;  // novel id -> the request its pause waits on
};

// The novel's phase for the pipeline: "opening", "development" or "finale".
std::string novel_phase(domain::NovelStage stage);

}  // namespace vellumor::engine::autopilot
