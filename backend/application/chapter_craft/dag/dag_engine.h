#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "application/chapter_craft/dag/node_registry.h"
#include "domain/workflow/dag_definition.h"
#include "domain/workflow/run_records.h"

namespace vellumor::llm {
class CancelToken;
}

// Runs a workflow graph over one flat run state, layer by layer: the enabled
// nodes ordered by their counted incoming edges, the nodes of one layer at
// once on their own threads over one read-only copy of the state, their
// updates merged in layer order after all have ended. Edge conditions are not
// evaluated here, so a rewrite loop never runs: nodes on a cycle are never
// scheduled. A run lives inside one call; nothing of it is stored, so there
// is nothing to resume after a restart.
//
// Thread safety: one engine may run several graphs at once; node objects are
// built per step and never shared between threads.
namespace vellumor::application::chapter_craft::dag {

// A graph run that cannot start or was stopped.
class DAGExecutionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A run's result and the state it ended with (empty when it did not end
// normally).
struct DAGRunOutcome {
  domain::DAGRunResult result;
  domain::WorkflowJson state = domain::WorkflowJson::object();
};

class DAGEngine {
 public:
  // `registry` must outlive the engine. A checkpointer has no effect on the
  // layered path and is therefore not taken.
  explicit DAGEngine(const NodeRegistry& registry = node_registry());

  // Never throws: failures end in status "error" with error_count 1. A
  // cancelled `cancel` token stops the run before its next layer and every
  // model call in flight; the thread id has no effect.
  domain::DAGRunResult run(const domain::DAGDefinition& dag,
                           const domain::WorkflowJson& initial_state,
                           const std::string& thread_id = "",
                           std::shared_ptr<llm::CancelToken> cancel = nullptr) const;
  DAGRunOutcome run_to_state(const domain::DAGDefinition& dag,
                             const domain::WorkflowJson& initial_state,
                             const std::string& thread_id = "",
                             std::shared_ptr<llm::CancelToken> cancel = nullptr) const;
  // The part of `dag` reachable from `node_id` (itself included).
  domain::DAGRunResult run_from_node(const domain::DAGDefinition& dag, const std::string& node_id,
                                     const domain::WorkflowJson& state,
                                     const std::string& thread_id = "",
                                     std::shared_ptr<llm::CancelToken> cancel = nullptr) const;
  // Quick check: a cycle, no entry node, unregistered types. Empty: may run.
  std::vector<std::string> validate(const domain::DAGDefinition& dag) const;

  // The enabled nodes in layers (Kahn): edges touching a disabled or missing
  // node do not count; nodes on or behind a cycle are left out.
  static std::vector<std::vector<const domain::NodeDefinition*>> build_layers(
      const domain::DAGDefinition& dag);
  // The sub-graph reachable from `node_id` along successors.
  static domain::DAGDefinition sub_graph_from(const domain::DAGDefinition& dag,
                                              const std::string& node_id);

  // Most node threads of one layer running at once.
  static constexpr std::size_t kMaxLayerThreads = 8;

 private:
  domain::WorkflowJson run_layers(const domain::DAGDefinition& dag,
                                  const domain::WorkflowJson& initial_state,
                                  const std::string& run_id,
                                  const std::shared_ptr<llm::CancelToken>& cancel) const;
  domain::WorkflowJson run_node(const domain::NodeDefinition& node,
                                const domain::WorkflowJson& state) const;

  const NodeRegistry& registry_;
};

}  // namespace vellumor::application::chapter_craft::dag
