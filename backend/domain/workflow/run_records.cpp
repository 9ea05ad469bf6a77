/*
 * Turns the records of a graph run into JSON objects whose top-level keys are fixed, so a reader
 * finds the same keys whatever happened in the run. The writers share one helper for optional text
 * and one for metric maps, and a run's result nests the JSON of its node results. Data flows one
 * way: nothing is parsed back, and apart from the clock read when an event is made, the output
 * depends on the record's own fields.
 */
#include "domain/workflow/run_records.h"

#include "common/time/timestamps.h"
#include "domain/workflow/workflow_reading.h"

namespace vellumor::domain {
namespace {

// Both arms are spelled as WorkflowJson because the conditional needs one common type. Text that
// is present but empty stays "", so it remains distinct from null.
WorkflowJson run_optional_text(const std::optional<std::string>& value) {
  return value ? WorkflowJson(*value) : WorkflowJson(nullptr);
}

// Starting from object() makes an empty map come out as {} and not as null.
WorkflowJson run_metrics(const std::map<std::string, double>& metrics) {
  WorkflowJson object = WorkflowJson::object();
  for (const auto& [name, value] : metrics) object[name] = value;
  return object;
}

}  // namespace

// Each braced pair begins with a string, which is what makes the JSON library build an object here
// and not an array of arrays.
WorkflowJson node_result_to_json(const NodeResult& result) {
  return WorkflowJson{{"outputs", result.outputs},
                      {"status", to_text(result.status)},
                      {"metrics", run_metrics(result.metrics)},
                      {"duration_ms", result.duration_ms},
                      {"error", run_optional_text(result.error)}};
}

WorkflowJson NodeRunState::to_json() const {
  return WorkflowJson{{"node_id", node_id},
                      {"status", to_text(status)},
                      {"started_at", run_optional_text(started_at)},
                      {"completed_at", run_optional_text(completed_at)},
                      {"duration_ms", duration_ms},
                      {"outputs", outputs},
                      {"metrics", run_metrics(metrics)},
                      {"error", run_optional_text(error)},
                      {"progress", progress}};
}

// Node results are keyed by id in the map's sorted order, which need not be the order the nodes
// ran in. The run's status is already text and goes out as it is, while a node's status passes
// through to_text.
WorkflowJson DAGRunResult::to_json() const {
  WorkflowJson results = WorkflowJson::object();
  for (const auto& [node_id, result] : node_results) results[node_id] = node_result_to_json(result);
  return WorkflowJson{{"dag_run_id", dag_run_id},
                      {"novel_id", novel_id},
                      {"status", status},
                      {"node_results", std::move(results)},
                      {"total_duration_ms", total_duration_ms},
                      {"error_count", error_count},
                      {"started_at", started_at},
                      {"completed_at", completed_at}};
}

// The time is taken here and not in to_json, so writing the event later or twice gives the same
// timestamp. An event built without this factory starts with an empty one.
NodeEvent NodeEvent::make(std::string type, std::string novel_id) {
  NodeEvent event;
  event.type = std::move(type);
  event.novel_id = std::move(novel_id);
  event.timestamp = timestamps::iso_utc_with_offset();
  return event;
}

// Node and edge fields are both written whatever the type: unused text goes out as "", an unused
// size as 0, and an unset status or error as null.
WorkflowJson NodeEvent::to_json() const {
  return WorkflowJson{{"type", type},
                      {"novel_id", novel_id},
                      {"node_id", node_id},
                      {"timestamp", timestamp},
                      {"status", status ? WorkflowJson(to_text(*status)) : WorkflowJson(nullptr)},
                      {"metrics", metrics},
                      {"outputs", outputs},
                      {"duration_ms", duration_ms},
                      {"error", run_optional_text(error)},
                      {"source_node", source_node},
                      {"target_node", target_node},
                      {"port", port},
                      {"data_type", data_type},
                      {"data_size", data_size}};
}

// The flag decides before the lists do: with is_valid false, 2 errors and 3 warnings, the text
// counts the 2 errors and leaves the warnings out.
std::string ValidationResult::summary() const {
  if (!is_valid) return "DAG 不可执行：" + std::to_string(errors.size()) + " 个错误";
  if (!warnings.empty()) return "DAG 可执行，但有 " + std::to_string(warnings.size()) + " 个警告";
  return "DAG 验证通过";
}

WorkflowJson ValidationResult::to_json() const {
  return WorkflowJson{{"errors", workflow_reading::texts_to_json(errors)},
                      {"warnings", workflow_reading::texts_to_json(warnings)},
                      {"is_valid", is_valid}};
}

// The keys are listed by hand, so a new field reaches the JSON only once it is added here too.
WorkflowJson NovelWorkflowState::to_json() const {
  return WorkflowJson{{"novel_id", novel_id},
                      {"chapter_number", chapter_number},
                      {"dag_run_id", dag_run_id},
                      {"world_rules", world_rules},
                      {"fact_lock", fact_lock},
                      {"foreshadowing_block", foreshadowing_block},
                      {"voice_block", voice_block},
                      {"debt_due_block", debt_due_block},
                      {"outline", outline},
                      {"chapter_plan_json", chapter_plan_json},
                      {"beats", beats},
                      {"content", content},
                      {"word_count", word_count},
                      {"drift_score", drift_score},
                      {"drift_alert", drift_alert},
                      {"tension_composite", tension_composite},
                      {"tension_dimensions", tension_dimensions},
                      {"anti_ai_severity", anti_ai_severity},
                      {"anti_ai_hits", anti_ai_hits},
                      {"narrative_summary", narrative_summary},
                      {"narrative_events", narrative_events},
                      {"narrative_triples", narrative_triples},
                      {"foreshadow_recovered", foreshadow_recovered},
                      {"foreshadow_pending", foreshadow_pending},
                      {"inferred_triples", inferred_triples},
                      {"breaker_status", breaker_status},
                      {"review_approved", review_approved},
                      {"retry_count", retry_count},
                      {"node_configs", node_configs},
                      {"disabled_nodes", workflow_reading::texts_to_json(disabled_nodes)},
                      {"current_node", current_node},
                      {"current_stage", current_stage}};
}

}  // namespace vellumor::domain
