/*
 * Joins the default graph's nodes with the node registry's metadata and returns the result as
 * JSON. Three functions give separate views: a row per node, the metadata per registered type, and
 * the nodes whose type is unregistered. The bundle calls all three and adds the node order cached
 * by the projection code. Nothing here changes the graph.
 */
#include "application/chapter_craft/narrative_projection/prompt_linkage.h"

#include "application/chapter_craft/dag/default_dag.h"
#include "application/chapter_craft/narrative_projection/node_projection.h"
#include "domain/workflow/dag_definition.h"

namespace vellumor::application::chapter_craft::projection {
namespace {

using domain::WorkflowJson;

WorkflowJson sub_keys_json(const domain::NodeMeta& meta) {
  WorkflowJson list = WorkflowJson::array();
  for (const auto& point : meta.library_sub_keys) list.push_back(point.to_json());
  return list;
}

}  // namespace

// A node whose type has no metadata still gets a row, with empty strings, an empty sub-key array
// and its own label as display name, so the rows always match the graph's nodes one to one.
WorkflowJson default_dag_linkage_nodes() {
  const auto dag = dag::get_default_dag();
  const auto& registry = dag::node_registry();
  WorkflowJson rows = WorkflowJson::array();
  for (const auto& node : dag.nodes) {
    const auto meta = registry.find_meta(node.type);
    rows.push_back(
        WorkflowJson{{"node_id", node.id},
                     {"node_type", node.type},
                     {"label", node.label},
                     {"enabled_default", node.enabled},
                     {"library_node_key", meta ? meta->library_node_key : ""},
                     {"library_sub_keys", meta ? sub_keys_json(*meta) : WorkflowJson::array()},
                     {"prompt_mode", meta ? std::string(to_text(meta->prompt_mode)) : ""},
                     {"category", meta ? std::string(to_text(meta->category)) : ""},
                     {"display_name", meta ? meta->display_name : node.label}});
  }
  return rows;
}

WorkflowJson registry_library_by_type() {
  // The loop below reads the registry directly, without a graph, so the built-in types must be
  // loaded before it starts.
  dag::ensure_builtins_loaded();
  WorkflowJson by_type = WorkflowJson::object();
  for (const auto& [type, meta] : dag::node_registry().all_meta()) {
    by_type[type] = WorkflowJson{{"library_node_key", meta->library_node_key},
                                 {"library_sub_keys", sub_keys_json(*meta)},
                                 {"prompt_mode", to_text(meta->prompt_mode)},
                                 {"category", to_text(meta->category)},
                                 {"display_name", meta->display_name}};
  }
  return by_type;
}

// Names the nodes whose type the registry does not know; "complete" is true exactly when that list
// is empty.
WorkflowJson default_dag_registry_gaps() {
  const auto dag = dag::get_default_dag();
  WorkflowJson missing = WorkflowJson::array();
  for (const auto& node : dag.nodes) {
    if (!dag::node_registry().has(node.type)) {
      missing.push_back(WorkflowJson{{"node_id", node.id}, {"node_type", node.type}});
    }
  }
  // Braced initializers are evaluated left to right, so empty() is read before the array is moved
  // away. Swapping the two entries would break "complete".
  return WorkflowJson{{"complete", missing.empty()}, {"missing", std::move(missing)}};
}

// The pipeline ids come from a list computed once per process, while the other parts are rebuilt
// on every call.
WorkflowJson linkage_bundle() {
  WorkflowJson pipeline = WorkflowJson::array();
  for (const auto& id : default_pipeline_node_ids()) pipeline.push_back(id);
  return WorkflowJson{{"pipeline_node_ids", std::move(pipeline)},
                      {"nodes", default_dag_linkage_nodes()},
                      {"registry_library_by_type", registry_library_by_type()},
                      {"registry_gaps", default_dag_registry_gaps()}};
}

}  // namespace vellumor::application::chapter_craft::projection
