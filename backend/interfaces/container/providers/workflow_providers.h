#pragma once

#include <memory>

// The collaborators of the workflow graph's node types, built once from the
// program's own services, and their installation for the process's registry.
namespace vellumor::application::chapter_craft::dag {
struct WorkflowNodeServices;
}

namespace vellumor::interfaces::providers {

std::shared_ptr<const application::chapter_craft::dag::WorkflowNodeServices>
get_workflow_node_services();
void install_workflow_node_services();

}  // namespace vellumor::interfaces::providers
