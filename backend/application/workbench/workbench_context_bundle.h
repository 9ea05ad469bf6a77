#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace vellumor::runtime {
class TaskPool;
}  // namespace vellumor::runtime

namespace vellumor::application::workbench {

// What the database step of the bundle read: every section of the bundle but
// the triple statistics. `novel_found` false ends the bundle with
// "novel_not_found".
struct WorkbenchDatabaseSlices {
  bool novel_found = false;
  nlohmann::ordered_json chronicle_rows = nlohmann::ordered_json::array();
  int max_chapter_in_book = 1;
  nlohmann::ordered_json storylines = nlohmann::ordered_json::array();
  nlohmann::ordered_json confluence_points = nlohmann::ordered_json::array();
  nlohmann::ordered_json plot_arc;  // null: the novel has none
  nlohmann::ordered_json knowledge = nlohmann::ordered_json::object();
  nlohmann::ordered_json foreshadow_ledger = nlohmann::ordered_json::array();
  nlohmann::ordered_json chapters_digest = nlohmann::ordered_json::array();
  long long narrative_event_count = 0;
  long long bible_character_count = 0;
};

struct WorkbenchBundleSources {
  // The synchronous database reads; runs on `pool`, never on the caller.
  std::function<WorkbenchDatabaseSlices(const std::string& novel_id)> database_step;
  // The novel's triples (maps with `source_type`); may throw.
  std::function<nlohmann::ordered_json(const std::string& novel_id)> triples;
  // The process's task pool (stopped and joined at shutdown); required.
  std::shared_ptr<runtime::TaskPool> pool;
  std::chrono::milliseconds limit{2000};  // how long the caller waits for the database step
};

// The workbench bundle {novel_id, generated_at, chronicles, storylines,
// confluence_points, plot_arc, knowledge, foreshadow_ledger,
// knowledge_graph {total_triples, by_source}, macro, sandbox,
// chapters_digest}, or an error map: {error "db_timeout", novel_id, message
// "数据库繁忙，请稍后重试"} when the database step outlasts `limit` (its
// late result is dropped; the pool still runs it to its end, and a pool
// that is shutting down drops it), {error "novel_not_found", novel_id}.
// A failing triple read leaves the statistics at zero; any other failure
// of the database step is thrown to the caller.
nlohmann::ordered_json build_workbench_context_bundle(const std::string& novel_id,
                                                      const WorkbenchBundleSources& sources);

}  // namespace vellumor::application::workbench
