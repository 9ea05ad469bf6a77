/*
 * Packs a finished plan into a node result: the plan becomes JSON under the shared output port,
 * next to the status, duration, error and metrics it came with.
 */
#include "application/chapter_craft/dag/plan/abstract_planning_node.h"

#include <utility>

namespace vellumor::application::chapter_craft {

domain::NodeResult AbstractPlanningNode::pack_plan_result(
    const ChapterExecutionPlan& plan, domain::NodeStatus status, long long duration_ms,
    std::optional<std::string> error, std::optional<std::map<std::string, double>> metrics) {
  domain::NodeResult result;
  result.outputs = nlohmann::ordered_json::object();
  result.outputs[PLAN_OUTPUT_PORT] = to_json(plan);
  result.status = status;
  result.duration_ms = duration_ms;
  result.error = std::move(error);
  // Absent metrics become an empty map, the same as metrics given with no entries.
  result.metrics = metrics ? std::move(*metrics) : std::map<std::string, double>{};
  return result;
}

}  // namespace vellumor::application::chapter_craft
