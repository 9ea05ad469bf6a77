#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The two checks of the graph records that need knowledge outside the domain:
// whether a node type is registered, and whether a prompt node key exists.
// The application layer installs them (the node registry and the prompt key
// list); until then every type and every key passes, as an empty registry
// lets any type pass.
namespace vellumor::domain {

class WorkflowRecordChecks {
 public:
  virtual ~WorkflowRecordChecks() = default;
  // The refusal text for a node type that may not be used, or nullopt.
  virtual std::optional<std::string> refuse_node_type(std::string_view node_type) const = 0;
  // The refusal text for an unknown prompt node key, or nullopt.
  virtual std::optional<std::string> refuse_prompt_key(std::string_view key) const = 0;
};

// Thread safety: both may be called from any thread.
void install_workflow_record_checks(std::shared_ptr<const WorkflowRecordChecks> checks);
// The installed checks, or null.
std::shared_ptr<const WorkflowRecordChecks> workflow_record_checks();

}  // namespace vellumor::domain
