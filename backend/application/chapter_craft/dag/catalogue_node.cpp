/*
 * Supplies what a catalogue node without its own body needs: a fixed error result and the check of
 * its inputs.
 */
#include "application/chapter_craft/dag/catalogue_node.h"

namespace vellumor::application::chapter_craft::dag {

domain::NodeResult missing_body_result(const std::string& node_type) {
  domain::NodeResult result;
  result.status = domain::NodeStatus::kError;
  result.error = "节点执行体尚未接入: " + node_type;
  return result;
}

bool inputs_meet_rule(const InputRule& rule, const domain::WorkflowJson& inputs) {
  if (rule.kind == InputRule::Kind::kAlways) return true;
  if (!inputs.is_object()) return false;
  // One matching key is enough, so the keys are alternatives; an empty key list gives false.
  for (const auto& key : rule.keys) {
    const auto found = inputs.find(key);
    if (found == inputs.end()) continue;
    if (rule.kind == InputRule::Kind::kPresent) return true;
    // Null and "" count as empty; 0, false, [] and {} count as values.
    if (!found->is_null() && !(found->is_string() && found->get<std::string>().empty()))
      return true;
  }
  return false;
}

}  // namespace vellumor::application::chapter_craft::dag
