#pragma once

#include <memory>
#include <optional>
#include <string>

#include "application/chapter_craft/dag/dag_engine.h"
#include "application/chapter_craft/dag/dag_validator.h"
#include "application/chapter_craft/dag/dag_version_manager.h"
#include "application/chapter_craft/dag/runtime/ipc_adapter.h"
#include "application/chapter_craft/dag/runtime/node_event_aggregator.h"

namespace vellumor::runtime {
class CircuitBreaker;
}

// Loads, validates and runs a novel's stored graph and reports the outcome
// to the novel's shared record and the circuit breaker. The running program
// constructs none: the autopilot writes the chapters and the graph routes'
// run and stop only acknowledge.
//
// Thread safety: one call at a time per novel; the collaborators are shared.
namespace vellumor::application::chapter_craft::dag {

class DAGDaemonRunner {
 public:
  struct Collaborators {
    std::shared_ptr<runtime::StreamingBus> bus;
    std::shared_ptr<runtime::StatePublisher> publisher;
    std::shared_ptr<runtime::CircuitBreaker> breaker;
    // Null: the SQLite store over the process's database.
    std::shared_ptr<domain::DAGVersionRepository> versions;
    // Null: the process's registry with the built-in types loaded.
    const NodeRegistry* registry = nullptr;
  };

  explicit DAGDaemonRunner(Collaborators collaborators);

  // The outcome of the run, or none when validation refused the graph.
  std::optional<domain::DAGRunResult> run_novel(
      const std::string& novel_id, std::optional<domain::DAGDefinition> dag = std::nullopt,
      std::shared_ptr<llm::CancelToken> cancel = nullptr);
  // Reruns the latest stored graph from its start (nothing of a run is kept
  // to resume from). Throws "小说 <id> 无已保存的 DAG 定义".
  domain::DAGRunResult resume_novel(const std::string& novel_id,
                                    std::shared_ptr<llm::CancelToken> cancel = nullptr);
  // Throws "小说 <id> 无 DAG 定义", "节点 'x' 不存在" or
  // "节点 'x' 不可禁用（核心节点）".
  domain::DAGDefinition toggle_node(const std::string& novel_id, const std::string& node_id);
  // Fields are checked by the configuration's rules: an invalid value throws
  // the validation error and nothing is saved.
  domain::DAGDefinition update_node_config(const std::string& novel_id, const std::string& node_id,
                                           const domain::WorkflowJson& fields);

  NodeEventAggregator& aggregator() { return *aggregator_; }
  IPCAdapter& ipc() { return ipc_; }

 private:
  domain::WorkflowJson initial_state(const std::string& novel_id) const;
  void publish_status(const std::string& novel_id, const std::string& status,
                      const std::string& message);
  domain::DAGDefinition latest_for_edit(const std::string& novel_id);

  Collaborators collaborators_;
  const NodeRegistry& registry_;
  DAGVersionManager versions_;
  std::shared_ptr<NodeEventAggregator> aggregator_;
  IPCAdapter ipc_;
  DAGEngine engine_;
  DAGValidator validator_;
};

}  // namespace vellumor::application::chapter_craft::dag
