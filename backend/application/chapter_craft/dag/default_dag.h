#pragma once

#include "application/chapter_craft/dag/node_registry.h"
#include "domain/workflow/dag_definition.h"

// The built-in graph every novel starts from, "单幕全流程（默认）": 16 nodes
// and 18 edges, plus the instances node types add through their default slot
// (today `plan_outline`), merged in the order of their instance ids.
namespace vellumor::application::chapter_craft::dag {

// The base graph before the slot merge.
domain::DAGDefinition default_base_dag();

// The base graph with the slots of `registry`'s types merged in. A new graph
// on every call, which the caller owns.
domain::DAGDefinition merge_default_slots(domain::DAGDefinition base, const NodeRegistry& registry);

// Loads the built-ins, then the merged graph of the process's registry.
domain::DAGDefinition get_default_dag();

}  // namespace vellumor::application::chapter_craft::dag
