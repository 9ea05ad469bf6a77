/*
 * Converts the scene director's analysis between JSON, plain records and the domain graph, and
 * defines the schemas its input must pass. The expected path is schema check, then from_json, then
 * to_domain where the graph is needed. from_json and to_json keep texts as they are; trimming and
 * dropping of blanks happen only in to_domain. The schemas are built on first use and shared by
 * reference afterwards, the larger ones reusing the smaller.
 */
#include "application/chapter_craft/dtos/scene_director_dtos.h"

#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft {

namespace {

using Json = nlohmann::ordered_json;
using namespace schema;

// Anything but an array gives an empty list, which lets callers pass null for a missing key. Items
// that are not strings are skipped: ["a", 1, "b"] becomes a, b.
std::vector<std::string> scene_dto_texts(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// A missing key and a value that is not a string both read as empty text, so the caller cannot
// tell them apart.
std::string scene_dto_text(const Json& value, const char* key) {
  const auto found = value.find(key);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Beginning with Json::array() matters for an empty vector, which must be written as [] and not as
// null.
Json scene_dto_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

const Schema& text_list() {
  static const Schema kList = list(string()).default_value(Json::array());
  return kList;
}

}  // namespace

// Nodes, transitions and visits are converted independently. A transition or a visit may name a
// location that has no node, and no node is created for it.
domain::ActionTransitionGraph ActionTransitionGraphPayload::to_domain() const {
  domain::ActionTransitionGraph graph;
  for (const auto& node : nodes) {
    // Ids are trimmed before they become keys, so " hall " and "hall" meet in one entry. The same
    // trimming below keeps edges and visits matching those keys.
    const std::string id = text::strip(node.location_id);
    if (id.empty()) continue;
    graph.nodes[id] = domain::SceneNode{id, node.initial_props, node.is_entry_point};
  }
  for (const auto& edge : transitions) {
    const std::string source = text::strip(edge.source_location);
    const std::string target = text::strip(edge.target_location);
    // Both ends are required, but an edge whose required action is blank is kept with an empty
    // action.
    if (source.empty() || target.empty()) continue;
    domain::TransitionEdge converted{source, target, text::strip(edge.required_action), {}};
    for (const auto& name : edge.trigger_characters) {
      // Names are only tested for being empty and are copied untrimmed, unlike the locations.
      if (!name.empty()) converted.trigger_characters.push_back(name);
    }
    graph.transitions.push_back(std::move(converted));
  }
  // Order and repeats are preserved, so a return to an earlier place survives: A, blank, B, A
  // becomes A, B, A.
  for (const auto& location : visit_sequence) {
    std::string id = text::strip(location);
    if (!id.empty()) graph.visit_sequence.push_back(std::move(id));
  }
  return graph;
}

// Writes the texts untrimmed, including nodes with blank ids, so from_json restores the same
// payload. Code that needs clean keys has to go through to_domain.
Json ActionTransitionGraphPayload::to_json() const {
  Json out = Json::object();
  out["nodes"] = Json::array();
  for (const auto& node : nodes) {
    out["nodes"].push_back({{"location_id", node.location_id},
                            {"initial_props", scene_dto_list(node.initial_props)},
                            {"is_entry_point", node.is_entry_point}});
  }
  out["transitions"] = Json::array();
  for (const auto& edge : transitions) {
    out["transitions"].push_back({{"source_location", edge.source_location},
                                  {"target_location", edge.target_location},
                                  {"required_action", edge.required_action},
                                  {"trigger_characters", scene_dto_list(edge.trigger_characters)}});
  }
  out["visit_sequence"] = scene_dto_list(visit_sequence);
  return out;
}

// The schema check beforehand matters because value() throws on an entry that is not an object,
// and on an is_entry_point that is not a boolean. Missing keys are harmless: lists come out empty,
// texts empty and the flag false.
ActionTransitionGraphPayload ActionTransitionGraphPayload::from_json(const Json& value) {
  ActionTransitionGraphPayload graph;
  for (const auto& node : value.value("nodes", Json::array())) {
    graph.nodes.push_back({scene_dto_text(node, "location_id"),
                           scene_dto_texts(node.value("initial_props", Json())),
                           node.value("is_entry_point", false)});
  }
  for (const auto& edge : value.value("transitions", Json::array())) {
    graph.transitions.push_back({scene_dto_text(edge, "source_location"),
                                 scene_dto_text(edge, "target_location"),
                                 scene_dto_text(edge, "required_action"),
                                 scene_dto_texts(edge.value("trigger_characters", Json()))});
  }
  graph.visit_sequence = scene_dto_texts(value.value("visit_sequence", Json()));
  return graph;
}

// Absent optional fields are written as null instead of being left out, so the set of keys stays
// the same for every analysis.
Json SceneDirectorAnalysis::to_json() const {
  Json out = Json::object();
  out["characters"] = scene_dto_list(characters);
  out["locations"] = scene_dto_list(locations);
  out["action_types"] = scene_dto_list(action_types);
  out["trigger_keywords"] = scene_dto_list(trigger_keywords);
  out["emotional_state"] = emotional_state;
  out["pov"] = pov ? Json(*pov) : Json(nullptr);
  // An empty list of notes is written as [] and absent notes as null; from_json keeps that
  // difference.
  out["performance_notes"] = performance_notes ? scene_dto_list(*performance_notes) : Json(nullptr);
  out["action_transition_graph"] =
      action_transition_graph ? action_transition_graph->to_json() : Json(nullptr);
  return out;
}

// Mirrors to_json key by key, so a field added to one must be added to the other or it is lost on
// the way through JSON.
SceneDirectorAnalysis SceneDirectorAnalysis::from_json(const Json& value) {
  SceneDirectorAnalysis analysis;
  analysis.characters = scene_dto_texts(value.value("characters", Json()));
  analysis.locations = scene_dto_texts(value.value("locations", Json()));
  analysis.action_types = scene_dto_texts(value.value("action_types", Json()));
  analysis.trigger_keywords = scene_dto_texts(value.value("trigger_keywords", Json()));
  analysis.emotional_state = scene_dto_text(value, "emotional_state");
  // The three optional fields are set only when the stored value has the right type. The null that
  // to_json writes for an absent one therefore reads back as absent.
  if (const auto pov = value.find("pov"); pov != value.end() && pov->is_string())
    analysis.pov = pov->get<std::string>();
  if (const auto notes = value.find("performance_notes");
      notes != value.end() && notes->is_array()) {
    analysis.performance_notes = scene_dto_texts(*notes);
  }
  if (const auto graph = value.find("action_transition_graph");
      graph != value.end() && graph->is_object()) {
    analysis.action_transition_graph = ActionTransitionGraphPayload::from_json(*graph);
  }
  return analysis;
}

std::optional<std::string> validate_outline_not_empty(const Json& outline) {
  // The type test must come first, since get<std::string>() throws on a number or null; such
  // values get the same message as a blank outline.
  if (outline.is_string() && !text::is_blank(outline.get<std::string>())) return std::nullopt;
  return std::string(kOutlineBlankMessage);
}

// The function-local statics are initialised once, on the first call, even when threads race. The
// returned reference stays valid until the program ends. The node and edge schemas come first
// because the outer one is built from them.
const Schema& action_transition_graph_schema() {
  static const Schema kNode =
      object("SceneNodePayload", {{"location_id", string().default_value("")},
                                  {"initial_props", text_list()},
                                  {"is_entry_point", boolean().default_value(false)}});
  static const Schema kEdge =
      object("TransitionEdgePayload", {{"source_location", string().default_value("")},
                                       {"target_location", string().default_value("")},
                                       {"required_action", string().default_value("")},
                                       {"trigger_characters", text_list()}});
  static const Schema kSchema = object("ActionTransitionGraphPayload",
                                       {{"nodes", list(kNode).default_value(Json::array())},
                                        {"transitions", list(kEdge).default_value(Json::array())},
                                        {"visit_sequence", text_list()}});
  return kSchema;
}

// Calling the graph schema's function during initialisation builds it on demand, so no start-up
// order has to be arranged. The keys here must match those that to_json and from_json use.
const Schema& scene_director_analysis_schema() {
  static const Schema kSchema =
      object("SceneDirectorAnalysis",
             {{"characters", text_list()},
              {"locations", text_list()},
              {"action_types", text_list()},
              {"trigger_keywords", text_list()},
              {"emotional_state", string().default_value("")},
              {"pov", string().optional()},
              {"performance_notes", list(string()).optional()},
              {"action_transition_graph", action_transition_graph_schema().optional()}});
  return kSchema;
}

// Chapter numbers start at 1, and the outline check supplies its own message for blank text.
const Schema& scene_director_analyze_request_schema() {
  static const Schema kSchema = object("SceneDirectorAnalyzeRequest",
                                       {{"chapter_number", integer().ge(1)},
                                        {"outline", string().check(validate_outline_not_empty)}});
  return kSchema;
}

// max_tokens may run from 4096 to 120000, both ends included, so 4095 is out of range. The default
// of 35000 is repeated in ContextRetrieveRequest; change both together.
const Schema& context_retrieve_request_schema() {
  static const Schema kSchema =
      object("ContextRetrieveRequest",
             {{"chapter_number", integer().ge(1)},
              {"outline", string().check(validate_outline_not_empty)},
              {"scene_director_result", scene_director_analysis_schema().optional()},
              {"max_tokens", integer().ge(4096).le(120000).default_value(35000)}});
  return kSchema;
}

}  // namespace vellumor::application::chapter_craft
