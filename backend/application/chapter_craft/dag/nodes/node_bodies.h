#pragma once

#include <map>
#include <string>

#include "application/chapter_craft/dag/nodes/llm_step.h"

// The bodies of the built-in node types, one map per module, keyed by type.
// The registry puts each body in place of its type's catalogue placeholder.
namespace vellumor::application::chapter_craft::dag {

using NodeBodies = std::map<std::string, NodeBodyFactory>;

NodeBodies context_node_bodies();
NodeBodies execution_node_bodies();
NodeBodies validation_node_bodies();
NodeBodies gateway_node_bodies();
NodeBodies world_node_bodies();
NodeBodies review_node_bodies();
NodeBodies anti_ai_node_bodies();
NodeBodies planning_node_bodies();
NodeBodies planning_chapter_outline_node_bodies();
NodeBodies gen_supplement_node_bodies();
NodeBodies ext_supplement_node_bodies();
// Built, not registered.
NodeBodies prop_node_bodies();

}  // namespace vellumor::application::chapter_craft::dag
