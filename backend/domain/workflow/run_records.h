#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/workflow/node_meta.h"
#include "domain/workflow/node_result.h"

// The records of graph runs and checks: a node's run state, a run's result,
// canvas events, validation results and the catalogue of well-known run-state
// keys. Written as JSON in field order, absent optionals as null.
namespace vellumor::domain {

WorkflowJson node_result_to_json(const NodeResult& result);

struct NodeRunState {
  std::string node_id;
  NodeStatus status = NodeStatus::kIdle;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  long long duration_ms = 0;
  WorkflowJson outputs = WorkflowJson::object();
  std::map<std::string, double> metrics;
  std::optional<std::string> error;
  double progress = 0.0;

  WorkflowJson to_json() const;
};

struct DAGRunResult {
  std::string dag_run_id;
  std::string novel_id;
  std::string status = "completed";  // the executor sets "completed" or "error"
  std::map<std::string, NodeResult> node_results;
  long long total_duration_ms = 0;
  int error_count = 0;
  std::string started_at;
  std::string completed_at;

  WorkflowJson to_json() const;
};

// An event about a node or an edge for the canvas.
struct NodeEvent {
  std::string type;  // "node_status_change", "node_output" or "edge_data_flow"
  std::string novel_id;
  std::string node_id;
  std::string timestamp;  // default: now, ISO-8601 UTC with offset
  std::optional<NodeStatus> status;
  WorkflowJson metrics = WorkflowJson::object();
  WorkflowJson outputs = WorkflowJson::object();
  long long duration_ms = 0;
  std::optional<std::string> error;
  std::string source_node;
  std::string target_node;
  std::string port;
  std::string data_type;
  long long data_size = 0;

  static NodeEvent make(std::string type, std::string novel_id);
  WorkflowJson to_json() const;
};

// The outcome of a graph or template check.
struct ValidationResult {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  bool is_valid = true;

  // "DAG 验证通过", "DAG 可执行，但有 N 个警告" or "DAG 不可执行：N 个错误".
  std::string summary() const;
  WorkflowJson to_json() const;
};

// The well-known keys of the flat run state with their defaults. The run
// state itself is a plain map; `completed_nodes` is never serialised.
struct NovelWorkflowState {
  std::string novel_id;
  int chapter_number = 0;
  std::string dag_run_id;
  std::string world_rules, fact_lock, foreshadowing_block, voice_block, debt_due_block, outline;
  WorkflowJson chapter_plan_json = nullptr;
  WorkflowJson beats = WorkflowJson::array();
  std::string content;
  int word_count = 0;
  double drift_score = 0.0;
  bool drift_alert = false;
  double tension_composite = 0.0;
  WorkflowJson tension_dimensions = WorkflowJson::object();
  double anti_ai_severity = 0.0;
  WorkflowJson anti_ai_hits = WorkflowJson::array();
  std::string narrative_summary;
  WorkflowJson narrative_events = WorkflowJson::array();
  WorkflowJson narrative_triples = WorkflowJson::array();
  int foreshadow_recovered = 0;
  int foreshadow_pending = 0;
  WorkflowJson inferred_triples = WorkflowJson::array();
  std::string breaker_status = "closed";
  bool review_approved = false;
  int retry_count = 0;
  WorkflowJson node_configs = WorkflowJson::object();
  std::vector<std::string> disabled_nodes;
  std::string current_node;
  std::string current_stage;
  std::set<std::string> completed_nodes;

  WorkflowJson to_json() const;
};

}  // namespace vellumor::domain
