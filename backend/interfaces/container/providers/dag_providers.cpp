/*
 * Supplies the workflow graph store and the graph event hub, each through cached() under its own
 * key. Making happens in the lambda passed along, so neither object is built before it is asked
 * for.
 */
#include "interfaces/container/providers/dag_providers.h"

#include "application/chapter_craft/dag/default_dag.h"
#include "application/chapter_craft/dag/novel_graph_store.h"
#include "application/chapter_craft/narrative_projection/dag_event_hub.h"
#include "interfaces/container/providers/provider_support.h"

namespace vellumor::interfaces::providers {

std::shared_ptr<application::chapter_craft::dag::NovelGraphStore> get_dag_graph_store() {
  return cached<application::chapter_craft::dag::NovelGraphStore>("get_dag_graph_store", [] {
    // The store receives the address of get_default_dag, not a graph, so calling it is left to the
    // store.
    return std::make_shared<application::chapter_craft::dag::NovelGraphStore>(
        &application::chapter_craft::dag::get_default_dag);
  });
}

std::shared_ptr<application::chapter_craft::projection::DagEventHub> get_dag_event_hub() {
  return cached<application::chapter_craft::projection::DagEventHub>("get_dag_event_hub", [] {
    return std::make_shared<application::chapter_craft::projection::DagEventHub>();
  });
}

}  // namespace vellumor::interfaces::providers
