#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// A node's outputs are JSON values handed from node to node.
#include <nlohmann/json.hpp>

// The record one workflow-graph node run ends with. The graph's node types
// (the planning node among them) build it; the graph executor reads it.
namespace vellumor::domain {

// The run state of a node, stored as its text value.
enum class NodeStatus {
  kIdle,
  kPending,
  kRunning,
  kSuccess,
  kWarning,
  kError,
  kBypassed,
  kDisabled,
  kCompleted
};

// "idle", "pending", "running", "success", "warning", "error", "bypassed",
// "disabled", "completed".
std::string_view to_text(NodeStatus status);
// Throws std::invalid_argument (not_a_member_message) for any other text.
NodeStatus node_status_from_text(std::string_view text);

struct NodeResult {
  nlohmann::ordered_json outputs = nlohmann::ordered_json::object();  // port name -> value
  NodeStatus status = NodeStatus::kSuccess;
  std::map<std::string, double> metrics;
  long long duration_ms = 0;
  std::optional<std::string> error;
};

}  // namespace vellumor::domain
