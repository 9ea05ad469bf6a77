/*
 * Keeps the shared record of each book current while the daemon works, and builds what a chapter
 * run needs. Progress from the stored novel and from orchestrator sessions flows through
 * update_shared_state into one merged record per book, which shared_record reads back. Most of
 * these shared-state and event calls are best effort: a failure is logged at debug level and the
 * writing goes on. The orchestrator and the helper invoker are built on first use and then kept,
 * whereas make_context assembles a new context for every call from the host's dependencies.
 */
#include <nlohmann/json.hpp>

#include "common/time/timestamps.h"
#include "domain/beats/beat_sheet.h"
#include "domain/novel/novel.h"
#include "engine/pipeline/pipeline_context.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/helper_invoker.h"
#include "engine/runtime/autopilot/invocation_orchestrator.h"
#include "engine/runtime/guardrails/policy_validator.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_beat_sheet_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_row_index.h"
#include "infrastructure/runtime/bootstrap/state_bootstrap.h"
#include "infrastructure/runtime/shared_state/autopilot_session_publisher.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "infrastructure/runtime/shared_state/shared_dict.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"

// The host's live side: the shared record, heartbeat, chapter counts, act
// correction and the pipeline context.

namespace vellumor::engine::autopilot {

namespace {

using ordered_json = nlohmann::ordered_json;

auto daemon_host_live_log() {
  static auto log = logging::get_logger(logging::kAutopilotDaemonLogger);
  return log;
}

// A book's record lives under this prefix followed by its id; the writer, the reader and the
// heartbeat scan below must all build keys the same way.
constexpr std::string_view kNovelPrefix = runtime::SharedStateRepository::PREFIX_NOVEL;

}  // namespace

// A dictionary already set in io_ is used as it is; otherwise the process-wide one is fetched on
// first use and kept. Callers here reach it inside their try blocks, so a failure to obtain it is
// logged like any other.
runtime::SharedDict& DaemonHost::dict() {
  if (!io_.shared_dict) io_.shared_dict = runtime::get_shared_state();
  return *io_.shared_dict;
}

// fields is taken by value because it may be replaced below. No exception leaves this method and
// nothing is returned, so callers cannot tell whether the update landed.
void DaemonHost::update_shared_state(const std::string& novel_id, ordered_json fields) {
  try {
    // Anything but an object is swapped for an empty one, so the call still asks for the stamps
    // and refreshes the heartbeat.
    if (!fields.is_object()) fields = ordered_json::object();
    runtime::MergeOptions options;
    options.create_if_missing = true;
    options.stamp_novel_id = novel_id;
    options.stamp_updated_at = true;
    // The worker's verdict on a run, its status and failure count, holds only
    // while the record still reads running: an author's stop or lifted
    // suspension that landed after the pass last read the book is not written
    // over by the pass finishing.
    options.guard_key = "autopilot_status";
    options.guard_value = "running";
    // Only these two fields depend on the guard. If the author has stopped the book, a pass that
    // ends later can still publish its stage or beat index, but not set the status back to
    // running.
    options.guarded_fields = {"autopilot_status", "consecutive_error_count"};
    // One atomic merge where the dictionary lives: the HTTP process writes
    // the same record (start, stop, reset), and a read-modify-write here
    // would lose whichever of the two landed in between.
    runtime::SharedDict& shared = dict();
    shared.merge(std::string(kNovelPrefix) + novel_id, fields, options);
    // Each update also counts as a sign of life for the daemon. It comes after the merge, so when
    // the merge throws, neither the heartbeat nor the list of novels is touched.
    shared.set(runtime::SharedStateRepository::KEY_DAEMON_HEARTBEAT, timestamps::epoch_seconds());
    shared.list_add(runtime::SharedStateRepository::KEY_ALL_NOVELS, novel_id);
  } catch (const std::exception& error) {
    VLOG_DEBUG(daemon_host_live_log(), "[{}] 更新共享状态失败: {}", novel_id, error.what());
  }
}

// A missing record, a value that is not an object and a failed read all give an empty object.
// Callers can look up fields without a type check, but cannot tell these cases apart.
ordered_json DaemonHost::shared_record(const std::string& novel_id) {
  try {
    auto record = dict().get(std::string(kNovelPrefix) + novel_id);
    if (record && record->is_object()) return *record;
  } catch (const std::exception& error) {
    VLOG_DEBUG(daemon_host_live_log(), "[{}] 读取共享状态失败: {}", novel_id, error.what());
  }
  return ordered_json::object();
}

// Refreshes the daemon's own heartbeat and then the update time of each book's record, so records
// of books that are not being worked on stay fresh too. One time value is read up front, so they
// all carry the same stamp.
void DaemonHost::write_daemon_heartbeat() {
  try {
    runtime::SharedDict& shared = dict();
    const double now = timestamps::epoch_seconds();
    shared.set(runtime::SharedStateRepository::KEY_DAEMON_HEARTBEAT, now);
    // The search for a colon starts after the prefix. In "novel:a1:chapters" it finds the one
    // after a1 and the key is skipped, while "novel:a1" has none and is stamped. A book id
    // containing a colon would be taken for a side key.
    for (const std::string& key : shared.keys(kNovelPrefix)) {
      // Side keys ("novel:{id}:chapters", …) are not records.
      if (key.find(':', kNovelPrefix.size()) != std::string::npos) continue;
      shared.merge(key, ordered_json{{"_updated_at", now}}, runtime::MergeOptions{});
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(daemon_host_live_log(), "写入守护进程心跳失败: {}", error.what());
  }
}

// Publishes the progress fields of the novel as the caller holds it; only the act's title and
// description are read from storage. If that read fails or the act has no node, both go out as
// empty strings, which also clears the texts of an earlier act.
void DaemonHost::cache_stats_to_shared_memory(const domain::Novel& novel) {
  const std::string& novel_id = novel.novel_id.value();
  std::string act_title;
  std::string act_description;
  try {
    // act_node is asked for the number counted from 1, hence the added 1 to current_act.
    if (auto act = reads().act_node(novel_id, novel.current_act + 1)) {
      act_title = act->title;
      act_description = act->description;
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(daemon_host_live_log(), "[{}] 读取当前幕信息失败: {}", novel_id, error.what());
  }
  // Status and failure count pass through the guard in update_shared_state, so they may be held
  // back while the other fields are written. A words target of 0 means unset and is published as
  // 2500.
  update_shared_state(
      novel_id, {
                    {"current_stage", std::string(domain::to_text(novel.current_stage))},
                    {"current_act", novel.current_act},
                    {"current_act_title", act_title},
                    {"current_act_description", act_description},
                    {"current_chapter_in_act", novel.current_chapter_in_act},
                    {"current_beat_index", novel.current_beat_index},
                    {"autopilot_status", std::string(domain::to_text(novel.autopilot_status))},
                    {"consecutive_error_count", novel.consecutive_error_count},
                    {"target_chapters", novel.target_chapters},
                    {"target_words_per_chapter",
                     novel.target_words_per_chapter == 0 ? 2500 : novel.target_words_per_chapter},
                    {"auto_approve_mode", novel.auto_approve_mode},
                    {"last_chapter_tension", novel.last_chapter_tension},
                    {"current_auto_chapters", novel.current_auto_chapters},
                });
}

// The rows are used here only for their count in the log. The loader gets a null first argument
// and the host's own database, and an exception from it ends in the log.
void DaemonHost::sync_storylines_to_shared_memory(const std::string& novel_id) {
  try {
    const auto rows = runtime::StateBootstrap(nullptr, &database())._load_storylines(novel_id);
    VLOG_DEBUG(daemon_host_live_log(), "[{}] 故事线已同步到共享内存: {} 条", novel_id, rows.size());
  } catch (const std::exception& error) {
    VLOG_DEBUG(daemon_host_live_log(), "[{}] 故事线同步失败: {}", novel_id, error.what());
  }
}

// Follows the same pattern as the storylines, in a try block of its own, so a failure in one does
// not stop the other.
void DaemonHost::sync_chronicles_to_shared_memory(const std::string& novel_id) {
  try {
    const auto rows = runtime::StateBootstrap(nullptr, &database())._load_chronicles(novel_id);
    VLOG_DEBUG(daemon_host_live_log(), "[{}] 编年史已同步到共享内存: {} 行", novel_id, rows.size());
  } catch (const std::exception& error) {
    VLOG_DEBUG(daemon_host_live_log(), "[{}] 编年史同步失败: {}", novel_id, error.what());
  }
}

// Publishing must not break the audit that reports through it, so an exception from the bus is
// dropped after logging.
void DaemonHost::publish_audit_event(const std::string& novel_id, std::string_view event_type,
                                     const ordered_json& data) {
  try {
    runtime::streaming_bus().publish_audit_event(novel_id, event_type, data);
  } catch (const std::exception& error) {
    VLOG_DEBUG(daemon_host_live_log(), "[{}] 审计事件发布失败: {}", novel_id, error.what());
  }
}

// A failed read gives an empty optional instead of zero counts, so a caller can keep its earlier
// figures and not mistake the failure for an empty book.
std::optional<persistence::ChapterStats> DaemonHost::read_chapter_stats_ephemeral(
    const std::string& novel_id) {
  try {
    return reads().chapter_stats(novel_id);
  } catch (const std::exception& error) {
    VLOG_DEBUG(daemon_host_live_log(), "章节统计短连接读取失败 novel={}: {}", novel_id,
               error.what());
    return std::nullopt;
  }
}

// Unlike the statistics read above, this one and the count below catch nothing: a failing database
// read reaches the caller as an exception.
std::optional<long long> DaemonHost::latest_completed_chapter_number(const std::string& novel_id) {
  return reads().latest_completed_chapter_number(novel_id);
}

long long DaemonHost::count_completed_chapters(const std::string& novel_id) {
  return reads().count_completed_chapters(novel_id);
}

// Brings current_act in line with the act that really holds the chapter. If chapter 12 belongs to
// act 3, current_act becomes 2. Chapter numbers below 1, a chapter with no known act and a value
// that already matches leave everything as it is.
void DaemonHost::sync_novel_current_act_from_chapter_number(domain::Novel& novel,
                                                            int chapter_number) {
  if (chapter_number < 1) return;
  const std::string& novel_id = novel.novel_id.value();
  try {
    auto act_number = reads().act_number_of_chapter(novel_id, chapter_number);
    if (!act_number || novel.current_act == *act_number - 1) return;
    VLOG_INFO(daemon_host_live_log(), "[{}] 当前幕校正: {} -> {}（第 {} 章属于第 {} 幕）", novel_id,
              novel.current_act, *act_number - 1, chapter_number, *act_number);
    // The caller's novel is changed first and the patch is queued after it, so the running pass
    // works with the right act even before the stored row catches up.
    novel.current_act = static_cast<int>(*act_number - 1);
    push_patch_to_queue(novel_id, ordered_json{{"current_act", novel.current_act}});
  } catch (const std::exception& error) {
    VLOG_DEBUG(daemon_host_live_log(), "[{}] 当前幕校正失败: {}", novel_id, error.what());
  }
}

// Built once and shared by later callers. A factory in the dependencies takes precedence, and the
// default below is built only when there is none.
std::shared_ptr<pipeline::AutopilotInvocationOrchestrator>
DaemonHost::get_or_create_autopilot_orchestrator() {
  if (!orchestrator_) {
    if (deps_.orchestrator_factory) {
      orchestrator_ = deps_.orchestrator_factory();
    } else {
      // The publisher sends session members through update_shared_state, so they get the same
      // atomic merge and the same guard as the host's own updates. The callback holds a plain this
      // pointer, so an orchestrator handed out from here must not publish after the host is gone.
      runtime::AutopilotSessionPublisher publisher(
          [this](const std::string& novel_id, const runtime::Json& members) {
            update_shared_state(novel_id, ordered_json(members));
            return true;
          });
      orchestrator_ = std::make_shared<InvocationOrchestrator>(
          OrchestratorSetup{.llm_service = deps_.llm_service,
                            .database = &database(),
                            .publisher = std::move(publisher)});
    }
  }
  return orchestrator_;
}

// The factory is tried first, and the default is built both when there is no factory and when it
// returns null. The result is therefore never null, and it is kept for later calls.
std::shared_ptr<application::ports::AutopilotHelperInvoker>
DaemonHost::get_or_create_autopilot_helper_invoker() {
  if (!helper_invoker_ && deps_.helper_invoker_factory)
    helper_invoker_ = deps_.helper_invoker_factory();
  if (!helper_invoker_) {
    // Helpers get an orchestrator of their own, set up without a publisher, so their calls do not
    // write session members over those of the main run in the book's record.
    auto orchestrator = std::make_shared<InvocationOrchestrator>(
        OrchestratorSetup{.llm_service = deps_.llm_service, .database = &database()});
    helper_invoker_ = std::make_shared<OrchestratedHelperInvoker>(std::move(orchestrator));
  }
  return helper_invoker_;
}

// Goes from book and chapter number to the chapter's id, and from there to its beat sheet. Empty
// covers a chapter without an id, no sheet, a sheet without scenes and a failed read, so a caller
// needs just one fallback.
std::optional<domain::BeatSheet> DaemonHost::get_beat_sheet_for_chapter(const std::string& novel_id,
                                                                        int chapter_number) {
  try {
    auto chapter = reads().chapter_id(novel_id, chapter_number);
    if (!chapter) return std::nullopt;
    auto sheet = persistence::SqliteBeatSheetRepository(database()).get_by_chapter_id(*chapter);
    // A sheet with no scenes gives nothing to write from, so it is treated like a missing one.
    if (!sheet || sheet->get_scene_count() == 0) return std::nullopt;
    return sheet;
  } catch (const std::exception& error) {
    VLOG_DEBUG(daemon_host_live_log(), "获取 BeatSheet 失败: {}", error.what());
    return std::nullopt;
  }
}

// Reads no status itself: the caller must pass only books stored as running, as the log line says.
// Passing a stopped book could clear a stop that is still meant.
void DaemonHost::cleanup_stale_stop_signals(const std::vector<std::string>& novel_ids) {
  for (const std::string& novel_id : novel_ids) {
    if (clear_stale_stop_signal(novel_id)) {
      VLOG_INFO(daemon_host_live_log(),
                "[{}] 🔧 清除残留停止信号（DB=RUNNING，但本地 Event 仍为 set）", novel_id);
    }
  }
}

// Gathers the host's services into a context for one chapter. The handles are shared, not cloned,
// so a dependency the host lacks is simply null in the context and the steps that use it have to
// check.
std::unique_ptr<pipeline::PipelineContext> DaemonHost::make_context(const std::string& novel_id,
                                                                    int chapter_number) {
  auto context = std::make_unique<pipeline::PipelineContext>();
  context->novel_id = novel_id;
  context->chapter_number = chapter_number;
  context->novel_repository = deps_.novel_repository;
  context->chapter_repository = deps_.chapter_repository;
  // The chapter lookup reads who owns each text from the rows' index: the
  // author's chapters are passed over, and no chapter text is loaded for it.
  if (deps_.chapter_repository) {
    // The index is created only alongside a chapter repository. It works on the host's database,
    // so it must not be used after that database is closed.
    context->chapter_row_index = std::make_shared<persistence::SqliteChapterRowIndex>(database());
  }
  context->llm_service = deps_.llm_service;
  context->context_builder = deps_.context_builder;
  context->aftermath_pipeline = deps_.aftermath_pipeline;
  context->voice_drift_service = deps_.voice_drift_service;
  context->governance_service = deps_.governance_service;
  context->evolution_gate = deps_.evolution_gate;
  context->knowledge_service = deps_.knowledge_service;
  context->foreshadowing_repository = deps_.foreshadowing_repository;
  context->story_node_repo = deps_.story_node_repo;
  context->planning_service = deps_.planning_service;
  context->chapter_workflow = deps_.chapter_workflow;
  context->background_task_service = deps_.background_task_service;
  // The breaker travels as a shared_ptr<void>, which still shares ownership but has lost its type;
  // whoever takes it out must cast it back to exactly the type stored in deps_.
  context->circuit_breaker = std::static_pointer_cast<void>(deps_.circuit_breaker);
  context->volume_summary_service = deps_.volume_summary_service;
  // One per chapter: its psyche cache must not outlive the chapter.
  if (deps_.memory_orchestrator_factory)
    context->memory_orchestrator = deps_.memory_orchestrator_factory();
  // A fresh validator per chapter: without one the validation step would pass
  // every chapter with a fixed score instead of checking it.
  context->policy_validator = std::make_shared<guardrails::PolicyValidator>();
  // The factories receive a plain pointer to the host's database, which holds only because the
  // host outlives the context.
  context->autopilot_factories = make_autopilot_invocation_factories(&database());
  // The host outlives every context it makes (one chapter run): a
  // non-owning handle, so the context never keeps the daemon alive.
  context->inject(pipeline::kAutopilotHostDependency,
                  std::shared_ptr<pipeline::AutopilotHost>(
                      std::shared_ptr<void>(), static_cast<pipeline::AutopilotHost*>(this)));
  // The host handle injected above has no owner behind it, so its use count is 0 although the
  // pointer is valid. A weak_ptr made from it would count as expired at once; steps should keep
  // the shared_ptr itself.
  return context;
}

}  // namespace vellumor::engine::autopilot
