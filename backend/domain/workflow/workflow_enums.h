#pragma once

#include <string_view>
#include <vector>

// The enumerations of the workflow graph, each stored and sent as its text
// value, with one function each way. (NodeStatus lives in node_result.h.)
namespace vellumor::domain {

enum class NodeCategory {
  kContext,
  kExecution,
  kValidation,
  kGateway,
  kWorld,
  kReview,
  kAntiAi,
  kPlanning,
  kProp
};

enum class EdgeCondition {
  kOnSuccess,
  kOnError,
  kOnDriftAlert,
  kOnNoDrift,
  kOnBreakerOpen,
  kOnBreakerClosed,
  kOnReviewApproved,
  kOnReviewRejected,
  kAlways,
};

enum class PortDataType { kText, kJson, kScore, kBoolean, kList, kPrompt, kObject };

// Where a node type's prompt comes from: the library only, the library then
// the node's own template, the template only, or a library fragment that
// the node hands on to another node's variable.
enum class PromptMode { kLibraryOnly, kLibraryFirst, kTemplateOnly, kInject };

// Each from_text throws std::invalid_argument (not_a_member_message).
std::string_view to_text(NodeCategory value);
NodeCategory node_category_from_text(std::string_view text);
std::string_view to_text(EdgeCondition value);
EdgeCondition edge_condition_from_text(std::string_view text);
std::string_view to_text(PortDataType value);
PortDataType port_data_type_from_text(std::string_view text);
std::string_view to_text(PromptMode value);
PromptMode prompt_mode_from_text(std::string_view text);

// Every text value in declaration order (the schemas' allowed values).
const std::vector<const char*>& node_category_texts();
const std::vector<const char*>& edge_condition_texts();
const std::vector<const char*>& port_data_type_texts();
const std::vector<const char*>& prompt_mode_texts();
const std::vector<const char*>& node_status_texts();

}  // namespace vellumor::domain
