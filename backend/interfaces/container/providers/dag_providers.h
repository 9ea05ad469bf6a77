#pragma once

#include <memory>

// The workflow graph's process-wide state in the HTTP process: each novel's
// graph and the queues of the open graph event streams. Both are kept by the
// container and shared with the routes and streams that hold them.
namespace vellumor::application::engine::dag {
class NovelGraphStore;
}
namespace vellumor::application::engine::projection {
class DagEventHub;
}

namespace vellumor::interfaces::providers {

std::shared_ptr<application::engine::dag::NovelGraphStore> get_dag_graph_store();
std::shared_ptr<application::engine::projection::DagEventHub> get_dag_event_hub();

}  // namespace vellumor::interfaces::providers
