/*
 * Builds the parts of a story bible with the model. Each body assembles prompt texts, and
 * wrln_object asks the model and reduces its reply to a JSON object. The worldbuilding body also
 * derives six prompt texts from its answer, under names that the cast and location bodies read as
 * inputs. These names are the link between the nodes, so they have to stay the same on both sides.
 */
#include "application/chapter_craft/dag/nodes/node_bodies.h"
#include "application/world/narrative_contract.h"
#include "infrastructure/llm_json/llm_json_parse.h"

// A story bible from a premise: the whole bible, the five-dimension
// worldbuilding (also as the prompt texts the next two read), the cast and
// the locations. Answers are read with the tolerant reader.
namespace vellumor::application::chapter_craft::dag {
namespace {

using domain::WorkflowJson;

// Keys looked for at the top level of an answer. The same five names recur in the output and input
// lists below and must match them.
constexpr const char* kWorldDimensions[] = {"core_rules", "geography", "society", "culture",
                                            "daily_life"};

// Answers an object in each case: an empty one when the model gives no reply, the parsed reply
// when it is an object, and otherwise the reply under raw_text. An array or a bare text thus also
// ends up as raw_text.
WorkflowJson wrln_object(WorkflowNode& node, const WorkflowJson& variables) {
  const auto answer = node.ask_model(variables);
  if (!answer) return WorkflowJson::object();
  auto parsed = llm_json::parse_llm_json_to_any(*answer);
  if (parsed.value && parsed.value->is_object()) return std::move(*parsed.value);
  return WorkflowJson{{"raw_text", *answer}};
}

WorkflowJson wrln_variables(const WorkflowJson& inputs, std::initializer_list<const char*> keys) {
  WorkflowJson variables = WorkflowJson::object();
  for (const char* key : keys) variables[key] = input_text(inputs, key);
  return variables;
}

// Prefers the full text and falls back to the "worldbuilding" input only when that is blank.
std::string wrln_full(const WorkflowJson& inputs) {
  std::string full = input_text(inputs, "worldbuilding_full");
  return full.empty() ? input_text(inputs, "worldbuilding") : full;
}

domain::NodeResult bible_all_body(WorkflowNode& node, const WorkflowJson& inputs,
                                  const WorkflowJson&) {
  return node_result(
      {{"bible_json", wrln_object(node, wrln_variables(inputs, {"premise", "genre"}))}});
}

// The six prompt texts of a worldbuilding answer: its `worldbuilding` map,
// else its own dimension keys when one of them holds a text or a map (only
// maps are carried over).
WorkflowJson wrln_prompt_fields(const WorkflowJson& answer) {
  // Null at first, which marks "no dimensions found yet" and differs from an empty map the model
  // really sent.
  WorkflowJson dimensions;
  if (const auto* nested = input_value(answer, "worldbuilding"); nested && nested->is_object())
    dimensions = *nested;
  // Reached only without a nested map. An answer with geography as a map and culture as a text
  // passes the test; geography is then copied and culture, like the absent dimensions, becomes an
  // empty map.
  if (dimensions.is_null()) {
    bool any = false;
    for (const char* key : kWorldDimensions) {
      const auto* value = input_value(answer, key);
      any = any || (value && (value->is_string() || value->is_object()));
    }
    if (any) {
      dimensions = WorkflowJson::object();
      for (const char* key : kWorldDimensions) {
        const auto* value = input_value(answer, key);
        dimensions[key] = value && value->is_object() ? *value : WorkflowJson::object();
      }
    }
  }
  // A raw_text or empty answer arrives here still null; the builder below is given an object even
  // then.
  if (dimensions.is_null()) dimensions = WorkflowJson::object();
  return world::build_worldbuilding_prompt_fields(nullptr, nullptr, &dimensions);
}

// Returns the answer itself as well as the derived texts, so a reply that could not be parsed
// stays visible in worldbuilding_json while the texts are built from an empty map.
domain::NodeResult worldbuilding_body(WorkflowNode& node, const WorkflowJson& inputs,
                                      const WorkflowJson&) {
  const WorkflowJson answer = wrln_object(
      node, wrln_variables(inputs, {"premise", "novel_title", "genre_major", "genre_theme",
                                    "genre_label", "world_preset", "target_chapters",
                                    "target_words_per_chapter", "novel_setup"}));
  WorkflowJson outputs = {{"worldbuilding_json", answer}};
  const WorkflowJson fields = wrln_prompt_fields(answer);
  for (const char* key :
       {"worldbuilding_full", "core_rules", "geography", "society", "culture", "daily_life"}) {
    outputs[key] = input_text(fields, key);
  }
  return node_result(std::move(outputs));
}

domain::NodeResult characters_body(WorkflowNode& node, const WorkflowJson& inputs,
                                   const WorkflowJson&) {
  WorkflowJson variables =
      wrln_variables(inputs, {"core_rules", "geography", "society", "culture", "daily_life",
                              "style_guide", "existing_characters"});
  // Set apart from the list above because this text has a fallback input, which the plain copy
  // does not know.
  variables["worldbuilding_full"] = wrln_full(inputs);
  return node_result({{"characters_json", wrln_object(node, variables)}});
}

// Reads the same five dimension texts as the cast body and adds the characters, so it can use the
// result of that step when the graph supplies it.
domain::NodeResult locations_body(WorkflowNode& node, const WorkflowJson& inputs,
                                  const WorkflowJson&) {
  WorkflowJson variables = wrln_variables(
      inputs, {"core_rules", "geography", "society", "culture", "daily_life", "existing_locations",
               "characters", "protagonist", "character_context"});
  variables["worldbuilding_full"] = wrln_full(inputs);
  return node_result({{"locations_json", wrln_object(node, variables)}});
}

}  // namespace

NodeBodies world_node_bodies() {
  const WorkflowJson empty = WorkflowJson::object();
  return {
      {"world_bible_all", node_factory(bible_all_body, {{"bible_json", empty}})},
      {"world_worldbuilding", node_factory(worldbuilding_body, {{"worldbuilding_json", empty}})},
      {"world_characters", node_factory(characters_body, {{"characters_json", empty}})},
      {"world_locations", node_factory(locations_body, {{"locations_json", empty}})},
  };
}

}  // namespace vellumor::application::chapter_craft::dag
