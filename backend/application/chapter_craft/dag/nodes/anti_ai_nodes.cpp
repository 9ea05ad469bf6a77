/*
 * Turns node inputs into prompt variables, then either returns the rendered text under one output
 * key or scores a chapter from a model's JSON answer. The fragment bodies differ in how they
 * gather variables and in which rendered text they prefer; aain_fragment does the rest. audit_body
 * starts from neutral results and overwrites them step by step inside node.guarded, so its output
 * keys exist even without an answer. The map at the end ties each body to its type key.
 */
#include <stdexcept>

#include "application/chapter_craft/dag/nodes/node_bodies.h"

// The layered rules against machine-sounding prose: five fragments taken
// from the prompt library with their variables put in (no model call), and
// the model's audit of a finished chapter.
namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

// The fragment of the node's prompt: `system_first` picks which rendered text
// is taken first, the other one when it is empty.
std::string aain_fragment(WorkflowNode& node, const WorkflowJson& variables, bool system_first) {
  const ResolvedPrompt rendered = node.resolve_prompt(variables);
  const std::string& first = system_first ? rendered.system : rendered.user;
  const std::string& second = system_first ? rendered.user : rendered.system;
  // With `system_first`, an empty system text and the user text "X" give "X"; when both are empty
  // the fragment is empty too.
  return !first.empty() ? first : second;
}

WorkflowJson aain_present_inputs(const WorkflowJson& inputs) {
  WorkflowJson variables = WorkflowJson::object();
  for (const auto& [key, value] : inputs.items()) {
    // A null input gets no entry at all, so the renderer sees the variable as not given and not as
    // a text. Other values are passed in their text form.
    if (!value.is_null()) variables[key] = prompt_text(value);
  }
  return variables;
}

domain::NodeResult behavior_body(WorkflowNode& node, const WorkflowJson& inputs,
                                 const WorkflowJson&) {
  const WorkflowJson variables = {{"nervous_habits", input_text(inputs, "nervous_habits")},
                                  {"allowlist_block", input_text(inputs, "allowlist_block")}};
  return node_result({{"behavior_protocol", aain_fragment(node, variables, true)}});
}

domain::NodeResult allowlist_body(WorkflowNode& node, const WorkflowJson& inputs,
                                  const WorkflowJson&) {
  const WorkflowJson variables = {{"scene_type", input_text(inputs, "scene_type", "default")},
                                  {"allowed_patterns", input_text(inputs, "allowed_patterns")},
                                  {"forbidden_patterns", input_text(inputs, "forbidden_patterns")}};
  return node_result({{"allowlist_block", aain_fragment(node, variables, false)}});
}

domain::NodeResult char_lock_body(WorkflowNode& node, const WorkflowJson& inputs,
                                  const WorkflowJson& context) {
  WorkflowJson variables = WorkflowJson::object();
  for (const char* key : {"character_name", "physical_state", "emotional_baseline", "nervous_habit",
                          "voice_print", "reaction_pattern", "known_information",
                          "unknown_information", "voice_rule", "physical_inertia_rule"}) {
    // Each key is looked up on its own, the inputs before the run context, so one lock can mix
    // values from both.
    variables[key] = input_value(inputs, key) ? input_text(inputs, key) : input_text(context, key);
  }
  return node_result({{"character_state_lock", aain_fragment(node, variables, false)}});
}

domain::NodeResult mid_refresh_body(WorkflowNode& node, const WorkflowJson& inputs,
                                    const WorkflowJson&) {
  return node_result({{"refresh_block", aain_fragment(node, aain_present_inputs(inputs), true)}});
}

domain::NodeResult finale_body(WorkflowNode& node, const WorkflowJson& inputs,
                               const WorkflowJson&) {
  const auto* flag = input_value(inputs, "is_final_chapter");
  // Only a real boolean true renders the block. A missing flag, the number 1 or the text "true"
  // all give an empty one, and the prompt is not resolved.
  if (!flag || !flag->is_boolean() || !flag->get<bool>())
    return node_result({{"finale_block", ""}});
  return node_result({{"finale_block", aain_fragment(node, aain_present_inputs(inputs), true)}});
}

// Cuts after a number of UTF-8 characters, not bytes. Bytes of the form 10xxxxxx continue a
// character and are not counted, so none is split. For "你好a" and 2, characters start at bytes 0, 3
// and 6; the count is 2 on reaching byte 6, and the first six bytes are returned.
std::string aain_head(const std::string& text, std::size_t characters) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == characters)
      return text.substr(0, i);
  }
  return text;
}

domain::NodeResult audit_body(WorkflowNode& node, const WorkflowJson& inputs, const WorkflowJson&) {
  // These starting values are the answer when the model gives none: no hits, severity 0 and status
  // success, told apart from a clean chapter only by the assessment text.
  double total_hits = 0;
  double severity = 0.0;
  WorkflowJson hits = WorkflowJson::array();
  std::string assessment = "未检测";
  const auto answer = node.ask_model({{"content", input_text(inputs, "content")}});
  if (answer) {
    node.guarded("LLM 调用失败: ", [&] {
      const auto parsed = strict_json(*answer);
      if (!parsed || !parsed->is_object()) {
        // An answer that is no JSON object is still shown to the reader: its first 200 characters
        // become the assessment and the numbers stay 0.
        assessment = aain_head(*answer, 200);
        return;
      }
      // Read before the score, so a hit count already found survives when the score below turns
      // out unusable.
      if (const auto* value = input_value(*parsed, "total_hits"); value && value->is_number()) {
        total_hits = value->get<double>();
      }
      const auto* score = input_value(*parsed, "severity_score");
      if (score && score->is_string()) {
        std::size_t used = 0;
        const std::string text = score->get<std::string>();
        // std::stod stops at the first character that does not belong to the number, so `used`
        // tells whether the whole text was read: "75" uses 2 of 2 bytes, while "75分" uses 2 of 5
        // and is refused.
        severity = std::stod(text, &used);  // a text that is no number fails the step
        if (used != text.size()) throw std::invalid_argument("severity_score 不是数值: " + text);
      } else if (score && !score->is_number()) {
        // A score that is neither text nor number, such as a list, ends the reading here: the raw
        // answer's head serves as assessment and `hits` stays empty. A missing score does not come
        // this way; it leaves severity at 0 and reading goes on.
        assessment = aain_head(*answer, 200);
        return;
      } else if (score) {
        severity = score->get<double>();
      }
      if (const auto* value = input_value(*parsed, "hits"); value && value->is_array())
        hits = *value;
      assessment = input_value(*parsed, "overall_assessment")
                       ? input_text(*parsed, "overall_assessment")
                       : "未检测";
    });
  }
  return node_result({{"total_hits", total_hits},
                      {"severity_score", severity},
                      {"hits", hits},
                      {"overall_assessment", assessment}},
                     severity > 50 ? domain::NodeStatus::kWarning : domain::NodeStatus::kSuccess,
                     {{"severity_score", severity}});
}

}  // namespace

NodeBodies anti_ai_node_bodies() {
  return {
      {"anti_ai_behavior", node_factory(behavior_body, {{"behavior_protocol", ""}})},
      {"anti_ai_allowlist", node_factory(allowlist_body, {{"allowlist_block", ""}})},
      {"anti_ai_char_lock", node_factory(char_lock_body, {{"character_state_lock", ""}})},
      {"anti_ai_mid_refresh", node_factory(mid_refresh_body, {{"refresh_block", ""}})},
      {"anti_ai_audit", node_factory(audit_body, {{"total_hits", 0},
                                                  {"severity_score", 0.0},
                                                  {"hits", WorkflowJson::array()},
                                                  {"overall_assessment", ""}})},
      {"anti_ai_finale", node_factory(finale_body, {{"finale_block", ""}})},
  };
}

}  // namespace vellumor::application::chapter_craft::dag
