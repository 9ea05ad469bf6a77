/*
 * Fetches the three prop texts of a chapter from the prop context service. The body settles the
 * chapter number and the character ids first, then calls the service inside a guarded step and
 * copies its answer into outputs prepared as blank texts.
 */
#include <stdexcept>

#include "application/chapter_craft/dag/nodes/node_bodies.h"

// The prop blocks of a chapter. Built and tested, but no module list loads
// it, so the registry keeps its 45 types.
namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

domain::NodeResult prop_state_body(WorkflowNode& node, const WorkflowJson& inputs,
                                   const WorkflowJson& context) {
  long long chapter = 1;
  const auto* given = input_value(inputs, "chapter_number");
  // An empty text counts as not given, so the context's chapter is used; with neither, the chapter
  // stays 1.
  if (given && given->is_string() && given->get<std::string>().empty()) given = nullptr;
  if (!given) given = input_value(context, "chapter_number");
  if (given) {
    const auto number = whole_number(*given);
    // Thrown outside the guarded step, so an unreadable chapter number is not treated as a
    // non-fatal service failure.
    if (!number) throw std::invalid_argument("章节号无法读取为整数: " + prompt_text(*given));
    chapter = *number;
  }
  std::vector<std::string> character_ids;
  if (const auto* ids = input_value(inputs, "character_ids"); ids && ids->is_array()) {
    for (const auto& id : *ids) character_ids.push_back(prompt_text(id));
  }
  // Filled before the guarded step, so the three keys exist even when the service gives nothing.
  WorkflowJson outputs = {{"prop_fact_lock", ""}, {"prop_suggestions", ""}, {"prop_warnings", ""}};
  node.guarded("[PropStateNode] 构建失败（非致命）: ", [&] {
    const WorkflowJson blocks = require_service(node.services().prop_context, "道具上下文服务")(
        novel_id_of(inputs, context), static_cast<int>(chapter), character_ids);
    for (const char* key : {"prop_fact_lock", "prop_suggestions", "prop_warnings"}) {
      outputs[key] = input_text(blocks, key);
    }
  });
  return node_result(std::move(outputs));
}

}  // namespace

NodeBodies prop_node_bodies() { return {{"ctx_prop_state", node_factory(prop_state_body)}}; }

}  // namespace vellumor::application::chapter_craft::dag
