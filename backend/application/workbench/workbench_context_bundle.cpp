/*
 * Runs the database step on the task pool, waits for it up to a time limit, and merges its slices
 * with triple counts into a single JSON map. The step's result or exception comes back through a
 * promise. A timeout or an unknown novel ends early with an error map, and the triple read starts
 * only after the step has delivered.
 */
#include "application/workbench/workbench_context_bundle.h"

#include <future>

#include "common/text/whole_message.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/tasks/task_pool.h"

namespace vellumor::application::workbench {

namespace {

using nlohmann::ordered_json;

constexpr const char* kChronicleNote =
    "剧情节点来自 Bible.timeline_notes；快照来自 novel_snapshots。";

auto bundle_log() {
  static auto instance = logging::get_logger("workbench.bundle");
  return instance;
}

}  // namespace

ordered_json build_workbench_context_bundle(const std::string& novel_id,
                                            const WorkbenchBundleSources& sources) {
  if (!sources.pool || !sources.database_step)
    throw std::logic_error("workbench bundle sources missing");
  // Shared with the pool's task: a timed-out step finishes into a promise
  // nobody reads any more.
  auto promise = std::make_shared<std::promise<WorkbenchDatabaseSlices>>();
  auto result = promise->get_future();
  // Copied, like the novel id in the capture, because the task may still run after the caller has
  // timed out and its references are gone.
  auto step = sources.database_step;
  const bool queued = sources.pool->submit(
      [promise, step, novel_id] {
        try {
          promise->set_value(step(novel_id));
        } catch (...) {
          // An exception stored here is rethrown by `result.get()` on the calling thread.
          promise->set_exception(std::current_exception());
        }
      },
      // A lane of its own: the book's long background work (AI attempts,
      // generation) never keeps its workbench read waiting in the same lane.
      "workbench-context:" + novel_id);
  if (!queued) throw std::runtime_error("the task pool is shutting down");
  // The wait begins at submission, so time spent queued behind other work counts against the limit
  // too.
  if (result.wait_for(sources.limit) != std::future_status::ready) {
    VLOG_WARN(bundle_log(), "workbench-context DB 操作超时 novel={}", novel_id);
    return {{"error", "db_timeout"}, {"novel_id", novel_id}, {"message", "数据库繁忙，请稍后重试"}};
  }
  const WorkbenchDatabaseSlices slices = result.get();
  if (!slices.novel_found) return {{"error", "novel_not_found"}, {"novel_id", novel_id}};

  ordered_json by_source = ordered_json::object();
  std::size_t total_triples = 0;
  // This read runs on the calling thread and is not covered by the limit.
  try {
    if (sources.triples) {
      const ordered_json triples = sources.triples(novel_id);
      for (const auto& triple : triples) {
        const auto found = triple.find("source_type");
        const std::string source =
            found != triple.end() && found->is_string() ? found->get<std::string>() : "unknown";
        // Triples with source types "a", "a" and none give {"a": 2, "unknown": 1} and a total of
        // 3.
        by_source[source] = by_source.value(source, 0) + 1;
        ++total_triples;
      }
    }
  } catch (const std::exception& error) {
    VLOG_WARN(bundle_log(), "workbench-context kg stats: {}", vellumor::text::error_text(error));
    // The failure may come midway through the loop, so both counters are cleared together;
    // otherwise they would show a partial tally.
    by_source = ordered_json::object();
    total_triples = 0;
  }
  return {
      {"novel_id", novel_id},
      {"generated_at", timestamps::iso_utc_with_offset()},
      {"chronicles",
       {{"rows", slices.chronicle_rows},
        {"max_chapter_in_book", slices.max_chapter_in_book},
        {"note", kChronicleNote}}},
      {"storylines", slices.storylines},
      {"confluence_points", slices.confluence_points},
      {"plot_arc", slices.plot_arc},
      {"knowledge", slices.knowledge},
      {"foreshadow_ledger", slices.foreshadow_ledger},
      {"knowledge_graph", {{"total_triples", total_triples}, {"by_source", std::move(by_source)}}},
      {"macro", {{"narrative_event_count", slices.narrative_event_count}}},
      {"sandbox", {{"bible_character_count", slices.bible_character_count}}},
      {"chapters_digest", slices.chapters_digest}};
}

}  // namespace vellumor::application::workbench
