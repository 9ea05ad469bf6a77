/*
 * Keeps the process-wide service bundle behind one mutex. Readers receive their own `shared_ptr`,
 * so a node keeps its bundle alive after another is installed. Installing null puts an empty
 * bundle in place, so readers never get null.
 */
#include "application/chapter_craft/dag/nodes/node_services.h"

#include <mutex>

namespace vellumor::application::chapter_craft::dag {
namespace {

std::mutex& services_mutex() {
  static std::mutex mu;
  return mu;
}

// Use the returned reference only while holding `services_mutex`.
std::shared_ptr<const WorkflowNodeServices>& installed_services() {
  static std::shared_ptr<const WorkflowNodeServices> services =
      std::make_shared<const WorkflowNodeServices>();
  return services;
}

}  // namespace

std::shared_ptr<const WorkflowNodeServices> workflow_node_services() {
  std::lock_guard lock(services_mutex());
  return installed_services();
}

void install_workflow_node_services(std::shared_ptr<const WorkflowNodeServices> services) {
  std::lock_guard lock(services_mutex());
  installed_services() =
      services ? std::move(services) : std::make_shared<const WorkflowNodeServices>();
}

}  // namespace vellumor::application::chapter_craft::dag
