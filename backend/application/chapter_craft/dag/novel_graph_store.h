#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "application/chapter_craft/narrative_projection/node_projection.h"
#include "domain/workflow/dag_definition.h"

// Each novel's workflow graph in the HTTP process: a fresh default graph on
// the first request that names the novel, then the same graph, edited in
// place, until the process ends. Nothing is stored, nothing is evicted, and
// the novel id is not looked up anywhere.
//
// Thread safety: any thread may call any operation. The map is guarded by
// mu_; each graph by its own lock, under which edits run whole, so a reader
// never sees a half-applied edit.
namespace vellumor::application::chapter_craft::dag {

class NovelGraphStore {
 public:
  using GraphFactory = std::function<domain::DAGDefinition()>;

  // `factory` makes the graph of a novel seen for the first time.
  explicit NovelGraphStore(GraphFactory factory);
  NovelGraphStore(const NovelGraphStore&) = delete;
  NovelGraphStore& operator=(const NovelGraphStore&) = delete;

  // A copy of the novel's graph.
  domain::DAGDefinition snapshot(const std::string& novel_id);
  // The novel's nodes as (id, type, enabled), in graph order.
  std::vector<projection::ProjectedNode> node_states(const std::string& novel_id);
  // Runs `change` on the novel's graph under its lock and answers a copy of
  // the graph after it. When `change` throws, the graph is left as it was
  // only if `change` made no change before throwing (callers check first).
  domain::DAGDefinition edit(const std::string& novel_id,
                             const std::function<void(domain::DAGDefinition&)>& change);

 private:
  struct Entry {
    std::mutex mu;
    domain::DAGDefinition dag;  // guarded by mu
  };
  std::shared_ptr<Entry> entry(const std::string& novel_id);

  const GraphFactory factory_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> graphs_;  // guarded by mu_
};

}  // namespace vellumor::application::chapter_craft::dag
