#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/workflow/node_meta.h"

// The workflow graph of one chapter's writing: typed nodes joined by edges
// that may carry a condition. Data does not travel along edges: every node
// reads its inputs from one flat run state under its input port names, so
// an edge's ports label the canvas and the port check only.
//
// Records are plain values. from_json validates (schema::ValidationError
// whose issue names the field, "nodes.3.id", "config.max_retries"); to_json
// writes the fields in order, absent optionals as null.
namespace vellumor::domain {

// The run configuration of one node instance, which the author may change.
struct NodeConfig {
  std::optional<std::string> prompt_template;
  WorkflowJson prompt_variables = WorkflowJson::object();  // text -> text, in insertion order
  WorkflowJson thresholds = WorkflowJson::object();        // text -> float, in insertion order
  std::optional<std::string> model_override;
  int max_retries = 1;            // 0..5
  int timeout_seconds = 60;       // 10..600
  double temperature = 0.7;       // 0.0..2.0
  std::optional<int> max_tokens;  // 100..16000 when given

  static NodeConfig from_json(const WorkflowJson& value);
  WorkflowJson to_json() const;
};

struct NodeDefinition {
  std::string id;    // ^[a-z][a-z0-9_]*$
  std::string type;  // a registered node type
  std::string label;
  CanvasPosition position;
  bool enabled = true;
  NodeConfig config;

  static NodeDefinition from_json(const WorkflowJson& value);
  WorkflowJson to_json() const;
};

struct EdgeDefinition {
  std::string id;  // ^edge_[a-z0-9_]+$
  std::string source;
  std::string target;
  std::string source_port;  // empty: the type's first port where one is needed
  std::string target_port;
  EdgeCondition condition = EdgeCondition::kAlways;
  bool animated = false;

  static EdgeDefinition from_json(const WorkflowJson& value);
  WorkflowJson to_json() const;
};

struct DAGMetadata {
  // Both default to the current UTC time (ISO-8601 with offset) when built.
  std::string created_at;
  std::string updated_at;
  std::string created_by = "system";

  static DAGMetadata now();
  WorkflowJson to_json() const;
};

class DAGDefinition {
 public:
  std::string id;
  std::string name;
  int version = 1;  // at least 1
  std::string description;
  std::vector<NodeDefinition> nodes;  // order: canvas, entry search, projection
  std::vector<EdgeDefinition> edges;  // order: successors, layering
  DAGMetadata metadata = DAGMetadata::now();

  static DAGDefinition from_json(const WorkflowJson& value);
  WorkflowJson to_json() const;

  // The first node with that id, or null (valid until `nodes` changes).
  const NodeDefinition* get_node(std::string_view node_id) const;
  NodeDefinition* get_node(std::string_view node_id);
  // The enabled nodes no edge targets (whatever the source's state), in node order.
  std::vector<const NodeDefinition*> get_entry_nodes() const;
  // Targets of the node's outgoing edges in edge order, repeats kept.
  std::vector<std::string> get_successors(std::string_view node_id) const;
  // Sources of the node's incoming edges in edge order.
  std::vector<std::string> get_predecessors(std::string_view node_id) const;
  // 16 lower-case hex digits over ids, types, enabled flags, edge ends and
  // conditions only: labels, positions, configurations, ports and metadata
  // leave it unchanged.
  std::string fingerprint() const;
};

WorkflowJson nodes_to_json(const std::vector<NodeDefinition>& nodes);
WorkflowJson edges_to_json(const std::vector<EdgeDefinition>& edges);

}  // namespace vellumor::domain
