/*
 * Keeps one graph per novel in memory and creates it on first use. Each operation first gets the
 * entry under the map lock, releases that lock and then takes the entry's own, so a long edit of
 * one novel does not hold up the others.
 */
#include "application/chapter_craft/dag/novel_graph_store.h"

namespace vellumor::application::chapter_craft::dag {

NovelGraphStore::NovelGraphStore(GraphFactory factory) : factory_(std::move(factory)) {}

std::shared_ptr<NovelGraphStore::Entry> NovelGraphStore::entry(const std::string& novel_id) {
  {
    std::lock_guard lock(mu_);
    if (const auto found = graphs_.find(novel_id); found != graphs_.end()) return found->second;
  }
  // Built outside the lock: the default graph loads the node types.
  auto fresh = std::make_shared<Entry>();
  // If the factory throws, nothing has been put in the map and the next request tries again.
  fresh->dag = factory_();
  std::lock_guard lock(mu_);
  // Two threads may both build a graph; emplace keeps the first, so both get the same entry and
  // the second build is dropped.
  return graphs_.emplace(novel_id, std::move(fresh)).first->second;
}

domain::DAGDefinition NovelGraphStore::snapshot(const std::string& novel_id) {
  auto found = entry(novel_id);
  std::lock_guard lock(found->mu);
  return found->dag;
}

std::vector<projection::ProjectedNode> NovelGraphStore::node_states(const std::string& novel_id) {
  auto found = entry(novel_id);
  std::lock_guard lock(found->mu);
  std::vector<projection::ProjectedNode> nodes;
  nodes.reserve(found->dag.nodes.size());
  for (const auto& node : found->dag.nodes) nodes.push_back({node.id, node.type, node.enabled});
  return nodes;
}

domain::DAGDefinition NovelGraphStore::edit(
    const std::string& novel_id, const std::function<void(domain::DAGDefinition&)>& change) {
  auto found = entry(novel_id);
  std::lock_guard lock(found->mu);
  // Runs with the graph's lock held, so `change` must not call the store for the same novel: the
  // mutex is not recursive.
  change(found->dag);
  return found->dag;
}

}  // namespace vellumor::application::chapter_craft::dag
