#include "interfaces/api/autopilot/autopilot_routes.h"

#include <fmt/format.h>

#include <future>

#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "engine/runtime/autopilot/chapter_outlook.h"
#include "engine/runtime/autopilot/writing_guard.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/database/storage_state.h"
#include "infrastructure/persistence/repositories/autopilot_progress_store.h"
#include "infrastructure/persistence/repositories/autopilot_reads.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/runtime/publisher/state_publisher.h"
#include "infrastructure/runtime/query/query_service.h"
#include "infrastructure/runtime/query/review_gate.h"
#include "infrastructure/runtime/resources/thread_pool_resource.h"
#include "infrastructure/runtime/shared_state/novel_state.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"
#include "interfaces/api/autopilot/autopilot_diagnostics.h"
#include "interfaces/api/autopilot/autopilot_log_stream.h"
#include "interfaces/api/autopilot/autopilot_streams.h"
#include "interfaces/api/streaming/sse_writer.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using namespace schema;
using ordered_json = nlohmann::ordered_json;
using autopilot::AutopilotRouteOptions;

constexpr const char* kAutopilotNovelMissing = "小说不存在";
constexpr const char* kAutopilotNovelNotLoaded = "小说不存在或未加载";
constexpr const char* kAutopilotOutlookUnreadable =
    "暂时无法读取本书的章节，请稍后重新打开启动对话框。";
constexpr const char* kAutopilotNothingToRetry =
    "当前没有失败的步骤可以重试：自动驾驶正常运行中或已停止，停止后请点「启动」。";
constexpr const char* kAutopilotDatabaseBusy = "数据库繁忙，请稍后重试";
constexpr const char* kAutopilotMacroMissing =
    "宏观结构尚未生成，不能继续自动驾驶。请先重新生成并确认结构树。";

auto autopilot_routes_log() {
  static auto log = logging::get_logger(logging::kAutopilotRoutesLogger);
  return log;
}

long long autopilot_integer_or(const ordered_json& map, const char* key, long long fallback) {
  auto found = map.find(key);
  if (found == map.end() || found->is_null()) return fallback;
  if (found->is_number()) return found->get<long long>();
  if (found->is_string()) {
    try {
      return std::stoll(found->get<std::string>());
    } catch (const std::exception&) {
      return fallback;
    }
  }
  return fallback;
}

std::string autopilot_text_or(const ordered_json& map, const char* key,
                              const std::string& fallback) {
  auto found = map.find(key);
  return found != map.end() && found->is_string() && !found->get<std::string>().empty()
             ? found->get<std::string>()
             : fallback;
}

// Reads the novel on the worker pool within the route's limit: 503 when the
// database is too slow, 404 when the novel does not exist. Nothing has been
// written when either is thrown.
domain::Novel read_autopilot_novel_or_fail(const AutopilotRouteOptions& options,
                                           const std::string& novel_id) {
  auto load = options.load_novel;
  auto future = autopilot::sse_thread_pool().submit([load, novel_id] { return load(novel_id); });
  if (future.wait_for(options.read_timeout) != std::future_status::ready)
    throw http::HttpError(503, kAutopilotDatabaseBusy);
  auto novel = future.get();
  if (!novel) throw domain::EntityNotFoundError("Novel", novel_id, kAutopilotNovelMissing);
  return std::move(*novel);
}

// Runs `read` on the worker pool within the route's limit: 503 when the
// database is too slow.
template <typename Read>
auto read_on_pool_or_busy(const AutopilotRouteOptions& options, Read read) {
  auto future = autopilot::sse_thread_pool().submit(std::move(read));
  if (future.wait_for(options.read_timeout) != std::future_status::ready)
    throw http::HttpError(503, kAutopilotDatabaseBusy);
  return future.get();
}

// A book without a row is unknown to every autopilot route, whatever the
// shared dictionary still holds of it (a worker step of a deleted book may be
// finishing): 404, and nothing is written for it.
void require_autopilot_novel(const AutopilotRouteOptions& options, const std::string& novel_id) {
  auto exists = options.novel_exists;
  if (!read_on_pool_or_busy(options, [exists, novel_id] { return exists(novel_id); })) {
    throw domain::EntityNotFoundError("Novel", novel_id, kAutopilotNovelMissing);
  }
}

// The record's fields of an AI call the book waits for, cleared: a start, a
// retry or a stop leaves no review standing.
ordered_json without_waiting_invocation(ordered_json fields) {
  for (const char* flag : {"needs_review", "requires_ai_review", "has_active_invocation"})
    fields[flag] = false;
  for (const char* key :
       {"active_invocation_session_id", "active_invocation_operation", "active_invocation_node_key",
        "active_invocation_status", "active_invocation_policy", "autopilot_pause_reason"}) {
    fields[key] = "";
  }
  return fields;
}

// `failure` prefixes the debug line of a failed merge; the route goes on.
void merge_autopilot_record(const std::string& novel_id, const ordered_json& fields,
                            const char* failure) {
  try {
    if (!runtime::update_shared_novel_state(novel_id, fields)) {
      VLOG_DEBUG(autopilot_routes_log(), "{}: {}", failure, "共享字典不可用");
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(autopilot_routes_log(), "{}: {}", failure, error.what());
  }
}

// Runs the database step of start or resume on the pool and waits for it
// within the limit; its overrun or other failure is logged, never answered.
// Without room on the disk (or with a damaged file) the row is not written
// and nothing will run: the shared record gets back `status_before` and the
// failure reaches the caller, which answers it instead of "started".
void persist_autopilot_running(const AutopilotRouteOptions& options, const std::string& novel_id,
                               long long max_auto_chapters, long long target_chapters,
                               long long words_per_chapter, const char* what,
                               const std::string& status_before) {
  const std::uint64_t full_disk_failures = persistence::storage_full_failures();
  auto future =
      autopilot::sse_thread_pool().submit([options, novel_id, max_auto_chapters, target_chapters,
                                           words_per_chapter, full_disk_failures] {
        autopilot::_persist_autopilot_running_sync(options, novel_id, max_auto_chapters,
                                                   target_chapters, words_per_chapter);
        // Its writes go to the writer thread, which only logs a full disk.
        if (persistence::storage_full_failures() != full_disk_failures)
          throw persistence::StorageFullError();
      });
  if (future.wait_for(options.persist_timeout) != std::future_status::ready) {
    VLOG_WARN(autopilot_routes_log(), "autopilot {} DB 持久化超时 novel={}（IPC 仍将发送）", what,
              novel_id);
    return;
  }
  try {
    future.get();
    VLOG_INFO(autopilot_routes_log(),
              "autopilot {}: novel_id={} persisted RUNNING (DB) tc={} twpc={}", what, novel_id,
              target_chapters, words_per_chapter);
  } catch (const std::exception& error) {
    if (persistence::is_storage_failure(error)) {
      VLOG_WARN(autopilot_routes_log(), "autopilot {} 未能写入数据库，未启动 novel={}: {}", what,
                novel_id, vellumor::text::error_text(error));
      merge_autopilot_record(novel_id, ordered_json{{"autopilot_status", status_before}},
                             "刷新共享内存失败（可忽略）");
      throw;
    }
    VLOG_WARN(autopilot_routes_log(), "autopilot {} DB 持久化失败（共享内存已生效）: {}", what,
              error.what());
  }
}

// Which chapters the start will write and which it leaves to the author, for
// the answer and the status; empty when the book's chapters cannot be read
// (the start goes on: the writing stage decides by the same rule).
ordered_json chapter_outlook_fields(const std::string& novel_id) {
  try {
    const engine::autopilot::ChapterOutlook outlook =
        engine::autopilot::read_chapter_outlook(persistence::get_database(), novel_id);
    ordered_json fields = outlook.fields();
    fields["autopilot_chapter_outlook"] = outlook.sentence();
    return fields;
  } catch (const std::exception& error) {
    VLOG_WARN(autopilot_routes_log(), "autopilot start: novel_id={} 读取章节概况失败: {}", novel_id,
              error.what());
    return ordered_json::object();
  }
}

void publish_autopilot_start(const std::string& novel_id) {
  try {
    runtime::publish_start_signal(novel_id);
  } catch (const std::exception& error) {
    VLOG_DEBUG(autopilot_routes_log(),
               "发布启动信号失败（可忽略，守护进程将通过 DB 降级路径感知）: {}", error.what());
  }
}

// A start or resume is answered "running" only when a worker will run it: a
// worker that ended by itself is started again first, and when that fails
// the request is refused before anything is written.
void require_live_worker(const AutopilotRouteOptions& options, const std::string& novel_id) {
  if (!options.worker_status || !options.worker_status().died()) return;
  VLOG_WARN(autopilot_routes_log(), "autopilot start: novel_id={} 守护进程已退出，尝试重新拉起",
            novel_id);
  bool revived = false;
  try {
    revived = options.revive_worker && options.revive_worker();
  } catch (const std::exception& error) {
    VLOG_ERROR(autopilot_routes_log(), "重新拉起守护进程失败: {}",
               vellumor::text::error_text(error));
  }
  if (!revived) throw http::HttpError(503, kWorkerUnavailableMessage);
}

http::Response start_autopilot(const AutopilotRouteOptions& options, http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const ordered_json body =
      request.json().is_object() ? ordered_json(request.json()) : ordered_json::object();

  // The row first: a book the database does not hold is not started, whatever
  // the shared dictionary still says of it.
  const domain::Novel novel = read_autopilot_novel_or_fail(options, novel_id);
  std::string stage = std::string(domain::to_text(novel.current_stage));
  long long act = novel.current_act;
  long long chapter_in_act = novel.current_chapter_in_act;
  long long target_chapters = novel.target_chapters;
  long long words_per_chapter = novel.target_words_per_chapter;
  long long auto_chapters = novel.current_auto_chapters;
  auto record = autopilot::_get_shared_state_for_novel(novel_id);
  std::string status_before = std::string(domain::to_text(novel.autopilot_status));
  if (autopilot::shared_record_present(record)) {
    status_before = autopilot_text_or(*record, "autopilot_status", status_before);
    stage = autopilot_text_or(*record, "current_stage", "macro_planning");
    act = autopilot_integer_or(*record, "current_act", 0);
    chapter_in_act = autopilot_integer_or(*record, "current_chapter_in_act", 0);
    target_chapters = autopilot_integer_or(*record, "target_chapters", 0);
    words_per_chapter = autopilot_integer_or(*record, "target_words_per_chapter", 0);
    auto_chapters = autopilot_integer_or(*record, "current_auto_chapters", auto_chapters);
  }
  if (target_chapters == 0) target_chapters = 1;
  if (words_per_chapter == 0) words_per_chapter = 2500;

  if (body.contains("target_chapters") && !body["target_chapters"].is_null()) {
    target_chapters =
        autopilot::_clamp_autopilot_target_chapters(body["target_chapters"].get<long long>());
  }
  if (body.contains("target_words_per_chapter") && !body["target_words_per_chapter"].is_null()) {
    words_per_chapter = autopilot::_clamp_autopilot_words_per_chapter(
        body["target_words_per_chapter"].get<long long>());
  }
  const long long max_auto_chapters = autopilot_integer_or(body, "max_auto_chapters", 9999);
  const ordered_json outlook = chapter_outlook_fields(novel_id);

  // A finished book goes on only when its target asks for more chapters than
  // hold text; else the start is refused instead of answered "started" with
  // nothing to do. A book stopped mid-run is let through: its own writing
  // and audit finish it (a chapter half written counts as text already).
  if (stage == "completed") {
    auto count = options.chapters_with_text;
    const long long with_text =
        read_on_pool_or_busy(options, [count, novel_id] { return count(novel_id); });
    if (with_text >= target_chapters) {
      throw http::HttpError(
          409,
          fmt::format(
              "全书已有 {} 章正文，已达到目标 {} 章，没有要继续写的章节。请先提高目标章数再启动。",
              with_text, target_chapters));
    }
  }
  if (auto_chapters >= max_auto_chapters) {
    throw http::HttpError(
        409, fmt::format("自动驾驶已为本书写了 {} 章，已达保护上限 {} 章。请提高保护上限再启动。",
                         auto_chapters, max_auto_chapters));
  }
  stage = autopilot::stage_after_start(novel_id, stage, act);
  require_live_worker(options, novel_id);

  // Record first: the status route and the UI see "running" from here on.
  merge_autopilot_record(novel_id,
                         without_waiting_invocation(
                             ordered_json{{"autopilot_status", "running"},
                                          {"current_stage", stage},
                                          {"current_act", act},
                                          {"current_chapter_in_act", chapter_in_act},
                                          {"current_beat_index", 0},
                                          {"consecutive_error_count", 0},
                                          {"target_chapters", target_chapters},
                                          {"target_words_per_chapter", words_per_chapter},
                                          {"max_auto_chapters", max_auto_chapters},
                                          // What an earlier run left (a finished audit, a
                                          // reached limit) is not what this run does.
                                          {"writing_substep", ""},
                                          {"writing_substep_label", ""},
                                          {engine::autopilot::kAutopilotStopReasonKey, ""},
                                          // A new start does not wait out an old failure's backoff.
                                          {"autopilot_retry_at", nullptr}}),
                         "刷新共享内存失败（可忽略）");
  if (!outlook.empty()) merge_autopilot_record(novel_id, outlook, "刷新共享内存失败（可忽略）");
  // Then the row, with the queue drained, and only then the signal: the
  // worker picks novels by the stored status and reads the targets there.
  persist_autopilot_running(options, novel_id, max_auto_chapters, target_chapters,
                            words_per_chapter, "start", status_before);
  publish_autopilot_start(novel_id);

  ordered_json answer{
      {"success", true},
      {"message", fmt::format("自动驾驶已启动，目标 {} 章 × {} 字/章（保护上限 {} 章）",
                              target_chapters, words_per_chapter, max_auto_chapters)},
      {"autopilot_status", "running"},
      {"current_stage", stage},
      {"target_chapters", target_chapters},
      {"target_words_per_chapter", words_per_chapter},
  };
  answer.update(outlook);
  return http::Response::json(answer);
}

http::Response stop_autopilot(const AutopilotRouteOptions& options, http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  auto log = autopilot_routes_log();
  try {
    require_autopilot_novel(options, novel_id);
  } catch (const http::HttpError& error) {
    // A busy database must not keep a stop from reaching the worker.
    if (error.status() != 503) throw;
  }
  auto record = autopilot::_get_shared_state_for_novel(novel_id);
  if (record && record->is_object() &&
      record->value("autopilot_status", std::string()) == "stopped") {
    VLOG_DEBUG(log, "autopilot stop: novel_id={} 已是 stopped，跳过重复停止", novel_id);
    return http::Response::json(
        ordered_json{{"success", true}, {"message", "自动驾驶已停止（幂等跳过）"}});
  }
  // The live record first: the worker takes a stop flag whose book still
  // reads running everywhere for a leftover of an earlier stop and clears it.
  merge_autopilot_record(novel_id,
                         without_waiting_invocation(ordered_json{{"autopilot_status", "stopped"}}),
                         "更新共享内存失败（可忽略）");
  try {
    runtime::publish_stop_signal(novel_id);
    VLOG_INFO(log, "autopilot stop: novel_id={} IPC 停止信号已发布", novel_id);
  } catch (const std::exception& error) {
    VLOG_DEBUG(log, "发布 IPC 停止信号失败（将依赖 DB 降级路径）: {}", error.what());
  }
  auto future = autopilot::sse_thread_pool().submit([novel_id] {
    persistence::AutopilotProgressStore(persistence::get_database())
        .mark_stopped_by_author(novel_id);
  });
  try {
    future.get();
    VLOG_INFO(log, "autopilot stop: novel_id={} committed STOPPED (DB 兜底)", novel_id);
    return http::Response::json(ordered_json{{"success", true}, {"message", "自动驾驶已停止"}});
  } catch (const std::exception& error) {
    VLOG_WARN(log, "autopilot stop DB 写入失败, falling back: {}", error.what());
  }
  try {
    persistence::SqliteNovelRepository novels(persistence::get_database());
    if (auto novel = novels.get_by_id(domain::NovelId(novel_id))) {
      novel->autopilot_status = domain::AutopilotStatus::kStopped;
      novels.save(*novel);
      VLOG_INFO(log, "autopilot stop: novel_id={} committed STOPPED (fallback)", novel_id);
    }
  } catch (const std::exception& error) {
    VLOG_WARN(log, "autopilot stop fallback 也失败（IPC 通道已保证停止）: {}", error.what());
  }
  return http::Response::json(
      ordered_json{{"success", true}, {"message", "自动驾驶已停止（停止信号已通过 IPC 送达）"}});
}

http::Response resume_from_review(const AutopilotRouteOptions& options, http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  auto not_waiting = [](const std::string& stage) {
    return http::HttpError(400, fmt::format("当前不在审阅等待状态（当前：{}）", stage));
  };
  std::string stage;
  long long act = 0;
  require_autopilot_novel(options, novel_id);
  auto record = autopilot::_get_shared_state_for_novel(novel_id);
  if (autopilot::shared_record_present(record)) {
    stage = autopilot_text_or(*record, "current_stage", "");
    act = autopilot_integer_or(*record, "current_act", 0);
    if (!runtime::stage_needs_human_review(ordered_json(stage))) throw not_waiting(stage);
    ordered_json view = {
        {"current_stage", stage},
        {"needs_review", true},
        {"current_act", act},
        {"current_auto_chapters", autopilot_integer_or(*record, "current_auto_chapters", 0)}};
    for (const char* key : {"current_chapter_number", "_cached_current_chapter_number"}) {
      if (record->contains(key) && !(*record)[key].is_null()) {
        view["current_chapter_number"] = (*record)[key];
        break;
      }
    }
    for (const char* key : {"autopilot_pending_macro_plan", "macro_structure_ready",
                            "autopilot_pending_act_chapters"}) {
      if (record->contains(key)) view[key] = (*record)[key];
    }
    // The record's flag dates from its last writer; the author may have built
    // the tree by hand since. The tree itself answers.
    if (view.contains("macro_structure_ready") && !view["macro_structure_ready"].is_null()) {
      view["macro_structure_ready"] = autopilot::_macro_structure_exists(novel_id);
    }
    for (const char* key :
         {"active_invocation_session_id", "active_invocation_operation",
          "active_invocation_node_key", "active_invocation_status", "active_invocation_policy",
          "autopilot_pause_reason", "writing_substep"}) {
      view[key] = autopilot_text_or(*record, key, "");
    }
    for (const char* key : {"has_active_invocation", "requires_ai_review"}) {
      view[key] = record->contains(key) && runtime::is_truthy((*record)[key]);
    }
    if (auto reason = runtime::resume_block_reason_from_status(runtime::with_review_gate(view))) {
      throw http::HttpError(409, *reason);
    }
  } else {
    const domain::Novel novel = read_autopilot_novel_or_fail(options, novel_id);
    stage = std::string(domain::to_text(novel.current_stage));
    act = novel.current_act;
    if (!runtime::stage_needs_human_review(ordered_json(stage))) throw not_waiting(stage);
  }

  std::string next_stage = "writing";
  std::string message = "已恢复：当前幕已有章节规划，进入正文撰写";
  if (!autopilot::_has_chapter_nodes_under_current_act(novel_id, act)) {
    if (!autopilot::_macro_structure_exists(novel_id))
      throw http::HttpError(409, kAutopilotMacroMissing);
    next_stage = "act_planning";
    message = "已恢复：继续幕级规划";
  }
  require_live_worker(options, novel_id);
  merge_autopilot_record(
      novel_id,
      ordered_json{
          {"autopilot_status", "running"}, {"current_stage", next_stage}, {"current_act", act}},
      "刷新共享内存失败（可忽略）");
  auto future = autopilot::sse_thread_pool().submit([options, novel_id] {
    auto novel = options.load_novel(novel_id);
    if (!novel) return;
    autopilot::_persist_autopilot_running_sync(
        options, novel_id, novel->max_auto_chapters,
        novel->target_chapters == 0 ? 1 : novel->target_chapters,
        novel->target_words_per_chapter == 0 ? 2500 : novel->target_words_per_chapter);
  });
  if (future.wait_for(options.persist_timeout) != std::future_status::ready) {
    VLOG_WARN(autopilot_routes_log(), "autopilot resume DB 持久化超时 novel={}", novel_id);
  } else {
    try {
      future.get();
      VLOG_INFO(autopilot_routes_log(), "autopilot resume: novel_id={} persisted (DB)", novel_id);
    } catch (const std::exception& error) {
      VLOG_WARN(autopilot_routes_log(), "autopilot resume DB 持久化失败（共享内存已生效）: {}",
                error.what());
    }
  }
  try {
    runtime::publish_start_signal(novel_id);
  } catch (const std::exception& error) {
    VLOG_DEBUG(autopilot_routes_log(), "发布启动信号失败（可忽略）: {}", error.what());
  }
  VLOG_INFO(autopilot_routes_log(), "autopilot resume novel={} -> {}", novel_id, next_stage);
  return http::Response::json(
      ordered_json{{"success", true}, {"message", message}, {"current_stage", next_stage}});
}

// 重试 after a failed step: the book goes on at the step that failed, with
// the targets and the protective cap it has (a start would take them from
// its body); its failure count, its retry wait and a failed AI session it
// stands at are cleared. Only a book that failed can be retried.
http::Response retry_autopilot(const AutopilotRouteOptions& options, http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const domain::Novel novel = read_autopilot_novel_or_fail(options, novel_id);
  const ordered_json view = runtime::get_query_service()->get_novel_status_dict(novel_id).value_or(
      ordered_json::object());
  const std::string word = autopilot_text_or(view, "autopilot_status",
                                             std::string(domain::to_text(novel.autopilot_status)));
  const long long errors =
      autopilot_integer_or(view, "consecutive_error_count", novel.consecutive_error_count);
  const auto gate = view.find("review_gate");
  const bool failed_gate =
      gate != view.end() && gate->is_object() && gate->value("status", std::string()) == "failed";
  if (word != "error" && !(word == "running" && (errors > 0 || failed_gate))) {
    throw http::HttpError(409, kAutopilotNothingToRetry);
  }
  const long long act = autopilot_integer_or(view, "current_act", novel.current_act);
  const std::string stage = autopilot::stage_after_start(
      novel_id,
      autopilot_text_or(view, "current_stage", std::string(domain::to_text(novel.current_stage))),
      act);
  require_live_worker(options, novel_id);
  merge_autopilot_record(novel_id,
                         without_waiting_invocation(ordered_json{{"autopilot_status", "running"},
                                                                 {"current_stage", stage},
                                                                 {"consecutive_error_count", 0},
                                                                 {"autopilot_retry_at", nullptr}}),
                         "刷新共享内存失败（可忽略）");
  persist_autopilot_running(
      options, novel_id, novel.max_auto_chapters,
      novel.target_chapters > 0 ? novel.target_chapters : 1,
      novel.target_words_per_chapter > 0 ? novel.target_words_per_chapter : 2500, "retry", word);
  publish_autopilot_start(novel_id);
  VLOG_INFO(autopilot_routes_log(), "autopilot retry novel={} -> {}", novel_id, stage);
  return http::Response::json(ordered_json{{"success", true},
                                           {"message", "已重试：自动驾驶从失败的步骤继续"},
                                           {"autopilot_status", "running"},
                                           {"current_stage", stage}});
}

runtime::NovelStatusResponse require_autopilot_status(const AutopilotRouteOptions& options,
                                                      const std::string& novel_id) {
  require_autopilot_novel(options, novel_id);
  auto status = runtime::get_query_service()->get_novel_status(novel_id);
  if (!status) throw domain::EntityNotFoundError("Novel", novel_id, kAutopilotNovelMissing);
  return *status;
}

http::Response get_circuit_breaker(const AutopilotRouteOptions& options, http::Request& request) {
  const auto status = require_autopilot_status(options, request.path_text("novel_id"));
  const long long errors = status.consecutive_error_count;
  std::string state = "closed";
  if (status.autopilot_status == "error") {
    state = "open";
  } else if (status.autopilot_status == "running" && errors > 0 &&
             errors < autopilot::PER_NOVEL_FAILURE_THRESHOLD) {
    state = "half_open";
  }
  // The worker words each counted failure into the live record; without a
  // record (a restart) only the count and status are known.
  ordered_json last_error = nullptr;
  ordered_json history = ordered_json::array();
  if (const auto record = autopilot::_get_shared_state_for_novel(request.path_text("novel_id"));
      record && record->is_object()) {
    if (const auto older = record->find("autopilot_error_history");
        older != record->end() && older->is_array()) {
      history = *older;
    }
    if (const auto text = record->find("autopilot_last_error");
        text != record->end() && text->is_string() && !text->get<std::string>().empty()) {
      last_error = ordered_json{
          {"message", *text},
          {"timestamp", history.empty()
                            ? ordered_json(nullptr)
                            : history.back().value("timestamp", ordered_json(nullptr))}};
    }
  }
  return http::Response::json(ordered_json{{"status", state},
                                           {"error_count", errors},
                                           {"max_errors", autopilot::PER_NOVEL_FAILURE_THRESHOLD},
                                           {"last_error", std::move(last_error)},
                                           {"error_history", std::move(history)}});
}

http::Response reset_circuit_breaker(const AutopilotRouteOptions& options, http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const auto status = require_autopilot_status(options, novel_id);
  ordered_json fields{{"consecutive_error_count", 0}};
  // Only a suspension is lifted: any other status belongs to the worker or to
  // the author's last start or stop, and writing back the one read here could
  // replace one written since.
  if (status.autopilot_status == "error") fields["autopilot_status"] = "stopped";
  // Without a live record the publisher makes one from these fields and the
  // typed defaults; seeded from the stored novel, the status keeps showing
  // the book's own status, stage and targets instead of the defaults.
  if (!autopilot::shared_record_present(autopilot::_get_shared_state_for_novel(novel_id))) {
    const ordered_json stored = status.to_dict();
    for (const char* key :
         {"autopilot_status", "title", "current_stage", "current_act", "current_chapter_in_act",
          "current_beat_index", "current_auto_chapters", "target_chapters",
          "target_words_per_chapter", "last_chapter_tension", "auto_approve_mode"}) {
      if (!fields.contains(key) && stored.contains(key) && !stored[key].is_null())
        fields[key] = stored[key];
    }
  }
  runtime::get_state_publisher().update_novel_state(novel_id, fields);
  return http::Response::json(ordered_json{{"success", true}, {"message", "熔断计数已清零"}});
}

// The watches of a book; each lives at most the autopilot's stream lifetime.
template <typename Run>
http::Response autopilot_watch(const std::string& novel_id,
                               const autopilot::AutopilotStreamSources& sources, Run run) {
  return streaming::long_event_stream(
      [novel_id, sources, run](streaming::SseWriter& out) { run(out, novel_id, sources); },
      std::chrono::seconds(autopilot::_SSE_MAX_LIFETIME_SECONDS));
}

void add_autopilot_watch_routes(http::RouteGroup& group, const AutopilotRouteOptions& options) {
  autopilot::AutopilotStreamSources base;
  base.load_novel = options.load_novel;
  const autopilot::AutopilotStreamSources sources = autopilot::with_default_sources(base);
  autopilot::LogStreamSources log_base;
  log_base.load_novel = options.load_novel;
  log_base.log_file = options.log_file;
  const autopilot::LogStreamSources log_sources = autopilot::with_default_log_sources(log_base);
  auto log_stream = [options, log_sources](http::Request& request) {
    const std::string novel_id = request.path_text("novel_id");
    require_autopilot_novel(options, novel_id);
    const long long after_seq = request.query_int("after_seq").value_or(0);
    return streaming::long_event_stream(
        [novel_id, after_seq, log_sources](streaming::SseWriter& out) {
          autopilot::run_log_stream(out, novel_id, after_seq, log_sources);
        },
        std::chrono::seconds(autopilot::_SSE_MAX_LIFETIME_SECONDS));
  };
  // The second path is the same stream under its older name.
  group.get("/{novel_id}/stream", log_stream).query("after_seq", integer().ge(0).default_value(0));
  group.get("/{novel_id}/log-stream", log_stream)
      .query("after_seq", integer().ge(0).default_value(0));
  group.get("/{novel_id}/chapter-stream", [options, sources](http::Request& request) {
    require_autopilot_novel(options, request.path_text("novel_id"));
    return autopilot_watch(request.path_text("novel_id"), sources, autopilot::run_chapter_stream);
  });
  group.get("/{novel_id}/events", [options, sources](http::Request& request) {
    require_autopilot_novel(options, request.path_text("novel_id"));
    return autopilot_watch(request.path_text("novel_id"), sources, autopilot::run_events_stream);
  });
}

std::optional<domain::Novel> load_autopilot_novel(const std::string& novel_id) {
  return persistence::SqliteNovelRepository(persistence::get_database())
      .get_by_id(domain::NovelId(novel_id));
}

bool autopilot_novel_exists(const std::string& novel_id) {
  return persistence::AutopilotReads(persistence::get_database())
      .autopilot_status(novel_id)
      .has_value();
}

long long autopilot_chapters_with_text(const std::string& novel_id) {
  return persistence::AutopilotReads(persistence::get_database())
      .chapter_stats(novel_id)
      .manuscript_chapters;
}

}  // namespace

http::RouteGroup build_autopilot_routes_with(AutopilotRouteOptions options) {
  if (!options.load_novel) options.load_novel = load_autopilot_novel;
  if (!options.novel_exists) options.novel_exists = autopilot_novel_exists;
  if (!options.chapters_with_text) options.chapters_with_text = autopilot_chapters_with_text;
  // Made with the group, so the pool and the cache are registered with the
  // resource manager from the start.
  autopilot::sse_thread_pool();
  autopilot::shared_state_cache();
  // The ring collects from start-up, so the first watcher's replay has the lines before it came.
  logging::install_autopilot_log_ring_handler();
  http::RouteGroup group("/autopilot");
  group
      .post("/{novel_id}/start",
            [options](http::Request& request) { return start_autopilot(options, request); })
      .body(object("StartRequest",
                   {{"max_auto_chapters", integer().nullable().default_value(9999)},
                    {"target_chapters", integer().ge(1).le(9999).nullable().default_value(nullptr)},
                    {"target_words_per_chapter",
                     integer().ge(500).le(20000).nullable().default_value(nullptr)}})
                .optional());
  group.post("/{novel_id}/stop",
             [options](http::Request& request) { return stop_autopilot(options, request); });
  group.post("/{novel_id}/resume",
             [options](http::Request& request) { return resume_from_review(options, request); });
  group.post("/{novel_id}/retry",
             [options](http::Request& request) { return retry_autopilot(options, request); });
  group.get("/{novel_id}/status", [options](http::Request& request) {
    const std::string novel_id = request.path_text("novel_id");
    require_autopilot_novel(options, novel_id);
    auto status = runtime::get_query_service()->get_novel_status_dict(novel_id);
    if (!status) throw domain::EntityNotFoundError("Novel", novel_id, kAutopilotNovelNotLoaded);
    // The heartbeat stays fresh for a while after the worker died; the
    // process table does not.
    if (options.worker_status && options.worker_status().died()) {
      (*status)["daemon_alive"] = false;
      (*status)["daemon_message"] = kWorkerEndedMessage;
    }
    return http::Response::json(*status);
  });
  // What a start would write and leave alone, for the start dialog: the
  // author reads it before anything runs.
  group.get("/{novel_id}/outlook", [options](http::Request& request) {
    const std::string novel_id = request.path_text("novel_id");
    require_autopilot_novel(options, novel_id);
    ordered_json outlook =
        read_on_pool_or_busy(options, [novel_id] { return chapter_outlook_fields(novel_id); });
    if (outlook.empty()) throw http::HttpError(503, kAutopilotOutlookUnreadable);
    return http::Response::json(outlook);
  });
  group.get("/{novel_id}/circuit-breaker",
            [options](http::Request& request) { return get_circuit_breaker(options, request); });
  group.post("/{novel_id}/circuit-breaker/reset",
             [options](http::Request& request) { return reset_circuit_breaker(options, request); });
  add_autopilot_watch_routes(group, options);
  autopilot::add_autopilot_diagnostics_routes(group);
  return group;
}

http::RouteGroup build_autopilot_routes(const AppContext& context) {
  AutopilotRouteOptions options;
  options.log_file = context.log_file;
  options.worker_status = context.daemon_status;
  options.revive_worker = context.revive_daemon;
  return build_autopilot_routes_with(options);
}

}  // namespace vellumor::interfaces
