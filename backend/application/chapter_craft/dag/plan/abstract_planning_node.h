#pragma once

#include <map>
#include <optional>
#include <string>

#include "application/chapter_craft/dag/base_node.h"
#include "application/chapter_craft/dag/plan/chapter_execution_plan.h"
#include "domain/workflow/node_result.h"

namespace vellumor::application::chapter_craft {

// Base of the workflow-graph node types whose product is a chapter execution
// plan: a graph node that fixes the one port they all write and the shape of
// their result.
class AbstractPlanningNode : public dag::BaseNode {
 public:
  static constexpr const char* PLAN_OUTPUT_PORT = "chapter_plan_json";

  using dag::BaseNode::BaseNode;

  // A result whose outputs hold exactly PLAN_OUTPUT_PORT -> the plan's JSON
  // form; status, duration and error as given; metrics as given, or empty.
  static domain::NodeResult pack_plan_result(
      const ChapterExecutionPlan& plan, domain::NodeStatus status = domain::NodeStatus::kSuccess,
      long long duration_ms = 0, std::optional<std::string> error = std::nullopt,
      std::optional<std::map<std::string, double>> metrics = std::nullopt);
};

}  // namespace vellumor::application::chapter_craft
