/*
 * Generates text in one model call per node and returns it with its length. Each body turns its
 * inputs into prompt variables; two of them finish in `genn_text`, while the scene body makes the
 * call itself because one of its variables can be refused. A failed model call does not fail the
 * node: the text is empty, the count 0 and the status still success.
 */
#include <stdexcept>

#include "application/chapter_craft/dag/nodes/node_bodies.h"

// Plain generation from the nodes' own prompts: a basic chapter, a dialogue
// and the prose of one scene. Their text stays in the run state.
namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

// `output` names the port the text goes to. `word_count` holds code points, not words: "two words"
// gives 9.
domain::NodeResult genn_text(WorkflowNode& node, const WorkflowJson& variables,
                             const char* output) {
  const std::string text = node.ask_model(variables).value_or("");
  const long long count = char_count(text);
  return node_result({{output, text}, {"word_count", count}}, domain::NodeStatus::kSuccess,
                     {{"word_count", static_cast<double>(count)}});
}

// Every key gets an entry, "" when the input is missing or null, so the template is handed the
// full set of names.
WorkflowJson genn_variables(const WorkflowJson& inputs, std::initializer_list<const char*> keys) {
  WorkflowJson variables = WorkflowJson::object();
  for (const char* key : keys) variables[key] = input_text(inputs, key);
  return variables;
}

domain::NodeResult chapter_basic_body(WorkflowNode& node, const WorkflowJson& inputs,
                                      const WorkflowJson&) {
  WorkflowJson variables = genn_variables(
      inputs, {"novel_title", "outline", "characters_section", "world_settings_section"});
  // The fallback covers a missing or null input only; an empty text given as input stays empty.
  variables["chapter_number"] = input_text(inputs, "chapter_number", "0");
  return genn_text(node, variables, "content");
}

domain::NodeResult dialogue_body(WorkflowNode& node, const WorkflowJson& inputs,
                                 const WorkflowJson&) {
  WorkflowJson variables = genn_variables(inputs, {"context", "scene_description", "characters"});
  variables["tension_level"] = input_text(inputs, "tension_level", "medium");
  return genn_text(node, variables, "dialogue_text");
}

domain::NodeResult scene_gen_body(WorkflowNode& node, const WorkflowJson& inputs,
                                  const WorkflowJson&) {
  WorkflowJson variables =
      genn_variables(inputs, {"title", "goal", "pov_character", "location", "tone",
                              "analysis_block", "previous_scenes_block", "foreshadowing_block"});
  std::string text;
  // Keeps the number check and the call in one step: a refused `estimated_words` is logged, skips
  // the call and leaves `text` empty. It also catches an exception from rendering the prompt,
  // which `ask_model` lets through.
  node.guarded("LLM 调用失败: ", [&] {
    const auto* words = input_value(inputs, "estimated_words");
    // Absent gives 800, "1200" gives 1200 and 900.7 gives 900, but "about 900" throws. `number`
    // can be empty only when `words` is set, so the message may dereference it.
    const auto number = words ? whole_number(*words) : std::optional<long long>(800);
    if (!number) throw std::invalid_argument("estimated_words 不是整数: " + prompt_text(*words));
    variables["estimated_words"] = std::to_string(*number);
    text = node.ask_model(variables).value_or("");
  });
  const long long count = char_count(text);
  return node_result({{"content", text}, {"word_count", count}}, domain::NodeStatus::kSuccess,
                     {{"word_count", static_cast<double>(count)}});
}

}  // namespace

NodeBodies gen_supplement_node_bodies() {
  return {
      {"gen_chapter_basic", node_factory(chapter_basic_body, {{"content", ""}, {"word_count", 0}})},
      {"gen_dialogue", node_factory(dialogue_body, {{"dialogue_text", ""}, {"word_count", 0}})},
      {"gen_scene", node_factory(scene_gen_body, {{"content", ""}, {"word_count", 0}})},
  };
}

}  // namespace vellumor::application::chapter_craft::dag
