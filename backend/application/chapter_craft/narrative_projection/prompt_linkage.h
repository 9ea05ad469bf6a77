#pragma once

#include "domain/workflow/node_meta.h"

// The prompt linkage of the workflow graph: which prompt library keys the
// default graph's nodes and every registered node type use. The graph routes
// serve it; the prompt library's node detail reads it to show which graph
// nodes use a prompt. Each call loads the built-in types first and works on
// a fresh default graph.
namespace vellumor::application::chapter_craft::projection {

// One row per default-graph node, in node order.
domain::WorkflowJson default_dag_linkage_nodes();
// Node type -> library_node_key, library_sub_keys, prompt_mode, category,
// display_name; every registered type in registration order.
domain::WorkflowJson registry_library_by_type();
// {complete, missing: [{node_id, node_type}]}.
domain::WorkflowJson default_dag_registry_gaps();
// {pipeline_node_ids, nodes, registry_library_by_type, registry_gaps}.
domain::WorkflowJson linkage_bundle();

}  // namespace vellumor::application::chapter_craft::projection
