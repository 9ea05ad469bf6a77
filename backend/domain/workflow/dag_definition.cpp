/*
 * Converts workflow graphs between JSON and records, answers questions about their links, and
 * hashes their structure. Each from_json validates the value it is given once, then builds from
 * the validated result through the *_from_valid helpers, which fill in defaults but check no
 * ranges, so they must be given validated data only. The graph's from_json validates the whole
 * tree and calls those helpers directly for its nodes and edges. The lookups scan the node and
 * edge lists on each call, so there is no index to rebuild after an edit.
 */
#include "domain/workflow/dag_definition.h"

#include <algorithm>
#include <unordered_set>

#include "common/ids/ids.h"
#include "common/json/json_string_writer.h"
#include "common/schema/validation.h"
#include "common/time/timestamps.h"
#include "domain/workflow/workflow_reading.h"
#include "domain/workflow/workflow_schemas.h"

namespace vellumor::domain {
namespace {

namespace rd = workflow_reading;

// Absent, null and non-string values all read as nullopt. An empty string counts as present, so ""
// and null stay distinct.
std::optional<std::string> optional_text(const WorkflowJson& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Returns a copy, and {} for a missing or null key, so callers can go on to use value(), which
// throws on anything but an object.
WorkflowJson object_or_empty(const WorkflowJson& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_object() ? *found : WorkflowJson::object();
}

// value() falls back only when the key is absent; a key holding null would throw a type error,
// hence the need for validated input. An empty object gives 1 retry, 60 seconds and 0.7.
NodeConfig config_from_valid(const WorkflowJson& value) {
  NodeConfig config;
  config.prompt_template = optional_text(value, "prompt_template");
  config.prompt_variables = object_or_empty(value, "prompt_variables");
  config.thresholds = object_or_empty(value, "thresholds");
  config.model_override = optional_text(value, "model_override");
  config.max_retries = value.value("max_retries", 1);
  config.timeout_seconds = value.value("timeout_seconds", 60);
  config.temperature = value.value("temperature", 0.7);
  // Tested by type instead of read with value(), because to_json writes an unset limit as null:
  // absent and null both leave max_tokens unset.
  if (const auto found = value.find("max_tokens");
      found != value.end() && found->is_number_integer()) {
    config.max_tokens = found->get<int>();
  }
  return config;
}

// A node without a config gets the one built from {}, which carries the same defaults as a fresh
// NodeConfig.
NodeDefinition node_from_valid(const WorkflowJson& value) {
  NodeDefinition node;
  node.id = rd::text(value, "id");
  node.type = rd::text(value, "type");
  node.label = rd::text(value, "label");
  node.position = rd::position(value, "position", {0.0, 0.0});
  node.enabled = value.value("enabled", true);
  node.config = config_from_valid(object_or_empty(value, "config"));
  return node;
}

EdgeDefinition edge_from_valid(const WorkflowJson& value) {
  EdgeDefinition edge;
  edge.id = rd::text(value, "id");
  edge.source = rd::text(value, "source");
  edge.target = rd::text(value, "target");
  edge.source_port = rd::text(value, "source_port");
  edge.target_port = rd::text(value, "target_port");
  edge.condition = edge_condition_from_text(rd::text(value, "condition", "always"));
  edge.animated = value.value("animated", false);
  return edge;
}

// The inverse of optional_text: nullopt becomes null, which optional_text reads back as nullopt.
WorkflowJson optional_json(const std::optional<std::string>& value) {
  return value ? WorkflowJson(*value) : WorkflowJson(nullptr);
}

}  // namespace

NodeConfig NodeConfig::from_json(const WorkflowJson& value) {
  return config_from_valid(schema::validate_or_throw(workflow_schemas::node_config(), value));
}

// Keys come out in the order listed here because ordered_json keeps insertion order, so moving a
// line changes the written text.
WorkflowJson NodeConfig::to_json() const {
  return WorkflowJson{
      {"prompt_template", optional_json(prompt_template)},
      {"prompt_variables", prompt_variables},
      {"thresholds", thresholds},
      {"model_override", optional_json(model_override)},
      {"max_retries", max_retries},
      {"timeout_seconds", timeout_seconds},
      {"temperature", temperature},
      {"max_tokens", max_tokens ? WorkflowJson(*max_tokens) : WorkflowJson(nullptr)}};
}

NodeDefinition NodeDefinition::from_json(const WorkflowJson& value) {
  return node_from_valid(schema::validate_or_throw(workflow_schemas::node_definition(), value));
}

WorkflowJson NodeDefinition::to_json() const {
  return WorkflowJson{{"id", id},           {"type", type},
                      {"label", label},     {"position", position_to_json(position)},
                      {"enabled", enabled}, {"config", config.to_json()}};
}

EdgeDefinition EdgeDefinition::from_json(const WorkflowJson& value) {
  return edge_from_valid(schema::validate_or_throw(workflow_schemas::edge_definition(), value));
}

WorkflowJson EdgeDefinition::to_json() const {
  return WorkflowJson{{"id", id},
                      {"source", source},
                      {"target", target},
                      {"source_port", source_port},
                      {"target_port", target_port},
                      {"condition", to_text(condition)},
                      {"animated", animated}};
}

// The clock is read once so that created_at and updated_at start out equal; two reads could
// differ.
DAGMetadata DAGMetadata::now() {
  const std::string stamp = timestamps::iso_utc_with_offset();
  return DAGMetadata{stamp, stamp, "system"};
}

WorkflowJson DAGMetadata::to_json() const {
  return WorkflowJson{
      {"created_at", created_at}, {"updated_at", updated_at}, {"created_by", created_by}};
}

DAGDefinition DAGDefinition::from_json(const WorkflowJson& value) {
  // Checking the graph as a whole lets an issue be named from the root, and no record is built
  // when it throws.
  const WorkflowJson valid = schema::validate_or_throw(workflow_schemas::dag_definition(), value);
  DAGDefinition dag;
  dag.id = rd::text(valid, "id");
  dag.name = rd::text(valid, "name");
  dag.version = valid.value("version", 1);
  dag.description = rd::text(valid, "description");
  // operator[] on a const value must not meet a missing key, so this line and the one for edges
  // rely on the validated value holding both lists. The references point into `valid`, which has
  // to outlive the loops.
  const auto& nodes = valid["nodes"];
  dag.nodes.reserve(nodes.size());
  for (const auto& node : nodes) dag.nodes.push_back(node_from_valid(node));
  const auto& edges = valid["edges"];
  dag.edges.reserve(edges.size());
  for (const auto& edge : edges) dag.edges.push_back(edge_from_valid(edge));
  const WorkflowJson metadata = object_or_empty(valid, "metadata");
  // Shared by both times: absent metadata gives two equal stamps and "system", while metadata with
  // only created_at keeps that and takes this stamp as updated_at.
  const std::string stamp = timestamps::iso_utc_with_offset();
  dag.metadata.created_at = optional_text(metadata, "created_at").value_or(stamp);
  dag.metadata.updated_at = optional_text(metadata, "updated_at").value_or(stamp);
  dag.metadata.created_by = rd::text(metadata, "created_by", "system");
  return dag;
}

// Starting from array() makes an empty list come out as [] and not as null.
WorkflowJson nodes_to_json(const std::vector<NodeDefinition>& nodes) {
  WorkflowJson list = WorkflowJson::array();
  for (const auto& node : nodes) list.push_back(node.to_json());
  return list;
}

WorkflowJson edges_to_json(const std::vector<EdgeDefinition>& edges) {
  WorkflowJson list = WorkflowJson::array();
  for (const auto& edge : edges) list.push_back(edge.to_json());
  return list;
}

WorkflowJson DAGDefinition::to_json() const {
  return WorkflowJson{{"id", id},
                      {"name", name},
                      {"version", version},
                      {"description", description},
                      {"nodes", nodes_to_json(nodes)},
                      {"edges", edges_to_json(edges)},
                      {"metadata", metadata.to_json()}};
}

// Scans in list order, so of two nodes sharing an id only the first can be reached this way.
const NodeDefinition* DAGDefinition::get_node(std::string_view node_id) const {
  for (const auto& node : nodes) {
    if (node.id == node_id) return &node;
  }
  return nullptr;
}

// The same search for callers that edit the node in place. Edges name nodes by id text, so
// changing the id through this pointer leaves them naming the old one.
NodeDefinition* DAGDefinition::get_node(std::string_view node_id) {
  for (auto& node : nodes) {
    if (node.id == node_id) return &node;
  }
  return nullptr;
}

// Gathers the edge targets first, then keeps the enabled nodes outside that set. With nodes a, b,
// c and edges a to b and b to c, the set is {b, c} and only a is returned. A graph whose nodes all
// lie on a cycle has no entries.
std::vector<const NodeDefinition*> DAGDefinition::get_entry_nodes() const {
  // The views borrow the strings inside `edges`, so that list must not change while the set is in
  // use.
  std::unordered_set<std::string_view> targeted;
  for (const auto& edge : edges) targeted.insert(edge.target);
  std::vector<const NodeDefinition*> entries;
  for (const auto& node : nodes) {
    if (node.enabled && !targeted.count(node.id)) entries.push_back(&node);
  }
  return entries;
}

// Compares id text only: an edge's condition, and whether its target exists or is enabled, play no
// part. An unknown id gives an empty list.
std::vector<std::string> DAGDefinition::get_successors(std::string_view node_id) const {
  std::vector<std::string> targets;
  for (const auto& edge : edges) {
    if (edge.source == node_id) targets.push_back(edge.target);
  }
  return targets;
}

// The mirror of get_successors; two edges from a to b list a twice for b.
std::vector<std::string> DAGDefinition::get_predecessors(std::string_view node_id) const {
  std::vector<std::string> sources;
  for (const auto& edge : edges) {
    if (edge.target == node_id) sources.push_back(edge.source);
  }
  return sources;
}

// Hashes a canonical text with SHA-256 and keeps the first 16 hex digits, 64 of the 256 bits.
// Changing the key order, spacing or spelling below gives an unchanged graph a new fingerprint, so
// earlier ones would no longer match.
std::string DAGDefinition::fingerprint() const {
  std::vector<const NodeDefinition*> sorted_nodes;
  sorted_nodes.reserve(nodes.size());
  for (const auto& node : nodes) sorted_nodes.push_back(&node);
  // Sorting pointers by id makes the result independent of list order while leaving the lists
  // themselves alone, since their order matters elsewhere. Nodes sharing an id keep their list
  // order, so swapping two of them that differ in type changes the hash.
  std::stable_sort(
      sorted_nodes.begin(), sorted_nodes.end(),
      [](const NodeDefinition* left, const NodeDefinition* right) { return left->id < right->id; });
  std::vector<const EdgeDefinition*> sorted_edges;
  sorted_edges.reserve(edges.size());
  for (const auto& edge : edges) sorted_edges.push_back(&edge);
  std::stable_sort(
      sorted_edges.begin(), sorted_edges.end(),
      [](const EdgeDefinition* left, const EdgeDefinition* right) { return left->id < right->id; });
  // The canonical text of {"nodes": [{id, type, enabled}], "edges": [{id,
  // source, target, condition}]} (keys sorted, ", " and ": ", raw UTF-8),
  // written directly: a tree of a large graph costs more than its hash.
  std::string text = "{\"edges\": [";
  // An estimate to save reallocations, not a limit: 3 nodes and 2 edges reserve 64 * 5 + 32 = 352
  // bytes, and longer ids simply make the text grow.
  text.reserve(64 * (nodes.size() + edges.size()) + 32);
  for (std::size_t at = 0; at < sorted_edges.size(); ++at) {
    const auto* edge = sorted_edges[at];
    if (at > 0) text += ", ";
    text += "{\"condition\": ";
    json_text::append_json_string(text, to_text(edge->condition));
    text += ", \"id\": ";
    json_text::append_json_string(text, edge->id);
    text += ", \"source\": ";
    json_text::append_json_string(text, edge->source);
    text += ", \"target\": ";
    json_text::append_json_string(text, edge->target);
    text += "}";
  }
  text += "], \"nodes\": [";
  for (std::size_t at = 0; at < sorted_nodes.size(); ++at) {
    const auto* node = sorted_nodes[at];
    if (at > 0) text += ", ";
    // A graph of one enabled node "a" of type "t" yields {"edges": [], "nodes": [{"enabled": true,
    // "id": "a", "type": "t"}]}.
    text += node->enabled ? "{\"enabled\": true, \"id\": " : "{\"enabled\": false, \"id\": ";
    json_text::append_json_string(text, node->id);
    text += ", \"type\": ";
    json_text::append_json_string(text, node->type);
    text += "}";
  }
  text += "]}";
  return ids::sha256_hex(text).substr(0, 16);
}

}  // namespace vellumor::domain
