#pragma once

#include <memory>

// The workflow graph's process-wide state in the HTTP process: each novel's
// graph and the queues of the open graph event streams. Both are kept by the
// container and shared with the routes and streams that hold them.
namespace vellumor::application::chapter_craft::dag {
class NovelGraphStore;
}
namespace vellumor::application::chapter_craft::projection {
class DagEventHub;
}

namespace vellumor::interfaces::providers {

std::shared_ptr<application::chapter_craft::dag::NovelGraphStore> get_dag_graph_store();
std::shared_ptr<application::chapter_craft::projection::DagEventHub> get_dag_event_hub();

}  // namespace vellumor::interfaces::providers
