#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/dag": the workflow graph as a display of the autopilot's progress. The
// node-type registry and its prompt linkage; each novel's graph (kept in
// memory for the life of the process) with switching nodes and editing their
// run settings; a node's live prompt and template preview; the node states
// projected from the novel's shared record and an event stream of their
// changes; health. Run and stop only acknowledge: the autopilot writes the
// chapters, and nothing here starts, stops or stores anything.
// Fixed paths are registered before "/dag/{novel_id}…".
namespace vellumor::interfaces {

http::RouteGroup build_dag_routes(const AppContext& context);

// The prompt library's node detail reads the graph's linkage through this.
void install_dag_prompt_linkage();

// The lifecycle's start-up step: loads the node types and answers their
// sorted names.
std::vector<std::string> init_dag_node_registry();

}  // namespace vellumor::interfaces
