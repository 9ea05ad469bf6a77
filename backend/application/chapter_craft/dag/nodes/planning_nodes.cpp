/*
 * Asks the model for three kinds of plan. Each body gathers its inputs as prompt texts, passes
 * them to ask_model_json and returns the answer under a single output key. The table at the end
 * pairs each node type with its body and an empty object under that same key, so a renamed output
 * has to change in both places.
 */
#include "application/chapter_craft/dag/nodes/node_bodies.h"

// The model's plans: a beat sheet of scenes and sequels, a quick macro plan
// of the book and the chapter outlines of one act.
namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

domain::NodeResult beat_sheet_body(WorkflowNode& node, const WorkflowJson& inputs,
                                   const WorkflowJson&) {
  WorkflowJson variables = WorkflowJson::object();
  // All seven variables are set on each run, whichever inputs are given, so the prompt finds the
  // same names every time.
  for (const char* key :
       {"outline", "characters_block", "storylines_block", "previous_chapter_block",
        "foreshadowings_block", "locations_block", "timeline_block"}) {
    variables[key] = input_text(inputs, key);
  }
  return node_result({{"beat_sheet_json", ask_model_json(node, variables)}});
}

// The chapter target travels as text like the other variables, which is why its fallback is "100"
// and not a number.
domain::NodeResult quick_macro_body(WorkflowNode& node, const WorkflowJson& inputs,
                                    const WorkflowJson&) {
  const WorkflowJson variables = {
      {"premise", input_text(inputs, "premise")},
      {"worldview", input_text(inputs, "worldview")},
      {"characters", input_text(inputs, "characters")},
      {"target_chapters", input_text(inputs, "target_chapters", "100")}};
  return node_result({{"macro_plan_json", ask_model_json(node, variables)}});
}

// Takes the surrounding story as one ready-made context text; the chapter count falls back to the
// text "5".
domain::NodeResult act_planning_body(WorkflowNode& node, const WorkflowJson& inputs,
                                     const WorkflowJson&) {
  const WorkflowJson variables = {{"context", input_text(inputs, "context")},
                                  {"chapter_count", input_text(inputs, "chapter_count", "5")}};
  return node_result({{"act_chapters_json", ask_model_json(node, variables)}});
}

}  // namespace

NodeBodies planning_node_bodies() {
  const WorkflowJson empty = WorkflowJson::object();
  return {
      {"planning_beat_sheet", node_factory(beat_sheet_body, {{"beat_sheet_json", empty}})},
      {"planning_quick_macro", node_factory(quick_macro_body, {{"macro_plan_json", empty}})},
      {"planning_act", node_factory(act_planning_body, {{"act_chapters_json", empty}})},
  };
}

}  // namespace vellumor::application::chapter_craft::dag
