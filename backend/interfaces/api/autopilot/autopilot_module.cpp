/*
 * Holds the pool, the cache and the stage decisions that the autopilot routes share, and carries
 * out the database step of starting a book. The pool and the cache are built on first use and
 * registered with the resource manager. Where a started book goes on depends on its stage and,
 * after a review or a completed run, on whether the structure tree has chapters under its current
 * act. The database step settles that stage from the stored novel, records the start, drains the
 * write queue and then reads the status back, so the order of those calls matters.
 */
#include "interfaces/api/autopilot/autopilot_module.h"

#include <algorithm>

#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/queue/persistence_queue.h"
#include "infrastructure/persistence/repositories/autopilot_progress_store.h"
#include "infrastructure/persistence/repositories/autopilot_reads.h"
#include "infrastructure/runtime/resources/cache_resource.h"
#include "infrastructure/runtime/resources/resource_manager.h"
#include "infrastructure/runtime/resources/thread_pool_resource.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"

namespace vellumor::interfaces::autopilot {

namespace {

auto autopilot_module_log() {
  static auto log = logging::get_logger(logging::kAutopilotRoutesLogger);
  return log;
}

persistence::AutopilotReads structure_reads() {
  return persistence::AutopilotReads(persistence::get_database());
}

}  // namespace

runtime::ThreadPoolResource& sse_thread_pool() {
  // The static local is initialised once even when several requests arrive together, and its
  // shared pointer keeps the returned reference valid after the lambda ends.
  static std::shared_ptr<runtime::ThreadPoolResource> pool = [] {
    auto made = std::make_shared<runtime::ThreadPoolResource>("sse-executor", 12, "sse-io");
    // Every autopilot route and stream hands work to it: an idle clean-up
    // that shut it down would leave them all answering 500.
    made->keep_when_idle();
    runtime::get_resource_manager().register_resource(made);
    return made;
  }();
  return *pool;
}

runtime::CacheResource& shared_state_cache() {
  static std::shared_ptr<runtime::CacheResource> cache = [] {
    auto made = std::make_shared<runtime::CacheResource>("shared_state", 1.0, 1000);
    runtime::get_resource_manager().register_resource(made);
    return made;
  }();
  return *cache;
}

std::optional<nlohmann::ordered_json> _get_shared_state_for_novel(const std::string& novel_id) {
  try {
    return runtime::get_shared_novel_state(novel_id);
  } catch (const std::exception& error) {
    VLOG_DEBUG(autopilot_module_log(), "读取共享状态失败 novel={}: {}", novel_id, error.what());
    return std::nullopt;
  }
}

// A missing record is cached as an empty object, so the first call returns nullopt and a repeat
// served from the cache returns an empty map. Callers should test the result with
// shared_record_present, which treats both as absent. A hit has also passed through plain json,
// which sorts its keys, so the record's own field order is not kept.
std::optional<nlohmann::ordered_json> _get_shared_state_for_novel_cached(
    const std::string& novel_id) {
  if (auto cached = shared_state_cache().get(novel_id)) return nlohmann::ordered_json(*cached);
  auto record = _get_shared_state_for_novel(novel_id);
  shared_state_cache().set(novel_id, record ? nlohmann::json(*record) : nlohmann::json::object());
  return record;
}

bool shared_record_present(const std::optional<nlohmann::ordered_json>& record) {
  return record && record->is_object() && !record->empty() && record->contains("_updated_at");
}

bool _has_chapter_nodes_under_current_act(const std::string& novel_id, long long current_act) {
  // Stored acts count from zero and the tree's from one: current_act 0 looks up act 1. A failed
  // read is not caught here, so it reaches the caller through _stage_after_review and
  // stage_after_start.
  return structure_reads().act_has_chapter_nodes(novel_id, current_act + 1);
}

bool _macro_structure_exists(const std::string& novel_id) {
  try {
    return structure_reads().has_volume_node(novel_id);
  } catch (const std::exception& error) {
    VLOG_WARN(autopilot_module_log(), "检查宏观结构失败 novel={}: {}", novel_id, error.what());
    return false;
  }
}

std::string _stage_after_review(const std::string& novel_id, long long current_act) {
  return _has_chapter_nodes_under_current_act(novel_id, current_act) ? "writing" : "act_planning";
}

// Only "paused_for_review" and "completed" query the tree; "planning" becomes "macro_planning",
// and a stage such as "writing" comes back unchanged.
std::string stage_after_start(const std::string& novel_id, const std::string& stage,
                              long long current_act) {
  if (stage == "planning" || stage == "macro_planning") return "macro_planning";
  // A finished book whose target was raised goes on where its tree stands
  // (the start refuses one that has nothing left to write).
  if (stage == "paused_for_review" || stage == "completed")
    return _stage_after_review(novel_id, current_act);
  return stage;
}

long long _clamp_autopilot_target_chapters(long long value) {
  // Out-of-range values are pulled to the nearest limit, not refused: 0 becomes 1 and 12000
  // becomes 9999.
  return std::clamp(value, 1LL, 9999LL);
}
long long _clamp_autopilot_words_per_chapter(long long value) {
  return std::clamp(value, 500LL, 20000LL);
}

void _persist_autopilot_running_sync(const AutopilotRouteOptions& options,
                                     const std::string& novel_id, long long max_auto_chapters,
                                     long long target_chapters,
                                     long long target_words_per_chapter) {
  // A book without a row ends the step quietly, with nothing written.
  auto novel = options.load_novel(novel_id);
  if (!novel) return;
  const std::string stage = stage_after_start(
      novel_id, std::string(domain::to_text(novel->current_stage)), novel->current_act);
  persistence::DatabaseConnection& db = persistence::get_database();
  persistence::AutopilotProgressStore progress(db);
  progress.record_start(novel_id, max_auto_chapters, novel->current_auto_chapters, target_chapters,
                        target_words_per_chapter, stage);
  auto& queue = persistence::get_persistence_queue();
  // Writes still waiting in the queue could change the status after it was read, so the queue is
  // drained before the check.
  if (queue.get_queue()) queue.wait_until_idle(5.0);
  auto stored = persistence::AutopilotReads(db).autopilot_status(novel_id);
  if (stored.value_or("") != "running") {
    // The repair is for a whole-novel save that wrote the old status back (such
    // a save may refresh the shared record too, so that record proves nothing).
    // The worker may meanwhile have taken the book from the shared record and
    // finished it (a short book, keyless): forcing "running" then would leave a
    // finished book running for ever.
    const bool finished_since =
        persistence::AutopilotReads(db).current_stage(novel_id) == "completed" &&
        stage != "completed";
    if (finished_since) {
      VLOG_INFO(autopilot_module_log(),
                "autopilot persist: novel_id={} 已写完，保留 '{}'，不再兜底 running", novel_id,
                stored.value_or(""));
      return;
    }
    VLOG_WARN(autopilot_module_log(),
              "autopilot persist: novel_id={} DB 仍为 '{}'，兜底 UPDATE running", novel_id,
              stored.value_or(""));
    progress.mark_running(novel_id);
    // Drained again so that the repair is not left waiting when the routes go on to signal the
    // worker.
    if (queue.get_queue()) queue.wait_until_idle(3.0);
  }
}

}  // namespace vellumor::interfaces::autopilot
