#pragma once

#include <memory>
#include <optional>
#include <string>

#include "domain/workflow/run_records.h"

namespace vellumor::runtime {
class StatePublisher;
class StreamingBus;
}  // namespace vellumor::runtime

// Turns node lifecycle steps into shared-record updates and node events. The
// events go to the aggregator; the streaming bus has no node-event delivery,
// so with a bus alone an event is dropped with a debug line.
namespace vellumor::application::chapter_craft::dag {

class NodeEventAggregator;

class IPCAdapter {
 public:
  IPCAdapter(std::shared_ptr<runtime::StreamingBus> bus,
             std::shared_ptr<runtime::StatePublisher> publisher,
             std::shared_ptr<NodeEventAggregator> aggregator);

  void on_node_start(const std::string& novel_id, const std::string& node_id,
                     const std::string& node_type);
  void on_node_complete(const std::string& novel_id, const std::string& node_id,
                        const domain::NodeResult& result);
  void on_node_error(const std::string& novel_id, const std::string& node_id,
                     const std::string& error);
  void on_edge_flow(const std::string& novel_id, const std::string& source,
                    const std::string& target, const std::string& port,
                    const std::optional<domain::WorkflowJson>& value = std::nullopt);
  void on_node_bypassed(const std::string& novel_id, const std::string& node_id);

 private:
  void publish(domain::NodeEvent event);

  const std::shared_ptr<runtime::StreamingBus> bus_;
  const std::shared_ptr<runtime::StatePublisher> publisher_;
  const std::shared_ptr<NodeEventAggregator> aggregator_;
};

}  // namespace vellumor::application::chapter_craft::dag
