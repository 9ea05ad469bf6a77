#include "interfaces/container/providers/dag_providers.h"

#include "application/engine/dag/default_dag.h"
#include "application/engine/dag/novel_graph_store.h"
#include "application/engine/narrative_projection/dag_event_hub.h"
#include "interfaces/container/providers/provider_support.h"

namespace vellumor::interfaces::providers {

std::shared_ptr<application::engine::dag::NovelGraphStore> get_dag_graph_store() {
  return cached<application::engine::dag::NovelGraphStore>("get_dag_graph_store", [] {
    return std::make_shared<application::engine::dag::NovelGraphStore>(&application::engine::dag::get_default_dag);
  });
}

std::shared_ptr<application::engine::projection::DagEventHub> get_dag_event_hub() {
  return cached<application::engine::projection::DagEventHub>(
      "get_dag_event_hub", [] { return std::make_shared<application::engine::projection::DagEventHub>(); });
}

}  // namespace vellumor::interfaces::providers
