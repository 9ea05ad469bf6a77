#include "application/chapter_craft/dag/nodes/node_bodies.h"

// The model's extractions from a chapter: its state, a style fingerprint, a
// narrative synchronisation snapshot and a summary at one of four levels.
namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

// The parsed answer whatever its kind; not JSON: {"raw_text": answer}.
domain::NodeResult state_extraction_body(WorkflowNode& node, const WorkflowJson& inputs,
                                         const WorkflowJson&) {
  return node_result(
      {{"state_json", ask_model_json(node, {{"content", input_text(inputs, "content")}})}});
}

domain::NodeResult style_analysis_body(WorkflowNode& node, const WorkflowJson& inputs,
                                       const WorkflowJson&) {
  return node_result(
      {{"style_fingerprint", ask_model_json(node, {{"content", input_text(inputs, "content")}})}});
}

domain::NodeResult narrative_sync_extraction_body(WorkflowNode& node, const WorkflowJson& inputs,
                                                  const WorkflowJson&) {
  return node_result(
      {{"sync_json",
        ask_model_json(node, {{"content", input_text(inputs, "content")},
                              {"foreshadow_context", input_text(inputs, "foreshadow_context")}})}});
}

// The key is chosen for this call only; the type's meta keeps its own.
domain::NodeResult summary_body(WorkflowNode& node, const WorkflowJson& inputs,
                                const WorkflowJson&) {
  const std::string type = input_text(inputs, "summary_type", "checkpoint");
  const std::string key = type == "act"      ? "summary-act"
                          : type == "part"   ? "summary-part"
                          : type == "volume" ? "summary-volume"
                                             : "summary-checkpoint";
  const auto answer = node.ask_model({{"content", input_text(inputs, "content")}}, key);
  return node_result({{"summary_text", answer.value_or("")}});
}

}  // namespace

NodeBodies ext_supplement_node_bodies() {
  const WorkflowJson empty = WorkflowJson::object();
  return {
      {"ext_state", node_factory(state_extraction_body, {{"state_json", empty}})},
      {"ext_style", node_factory(style_analysis_body, {{"style_fingerprint", empty}})},
      {"ext_narrative_sync", node_factory(narrative_sync_extraction_body, {{"sync_json", empty}})},
      {"ext_summary", node_factory(summary_body, {{"summary_text", ""}})},
  };
}

}  // namespace vellumor::application::chapter_craft::dag
