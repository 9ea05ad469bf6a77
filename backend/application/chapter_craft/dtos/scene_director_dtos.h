#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/schema/schema.h"
#include "domain/character_state/action_transition_graph.h"

// The scene director's analysis record and the request records of the scene
// analysis and context retrieval routes, with the schemas that check them.
// Plain values; safe on any thread.
namespace vellumor::application::chapter_craft {

struct SceneNodePayload {
  std::string location_id;
  std::vector<std::string> initial_props;
  bool is_entry_point = false;
};

struct TransitionEdgePayload {
  std::string source_location;
  std::string target_location;
  std::string required_action;
  std::vector<std::string> trigger_characters;
};

// The locations a chapter moves through, as the model reports them.
struct ActionTransitionGraphPayload {
  std::vector<SceneNodePayload> nodes;
  std::vector<TransitionEdgePayload> transitions;
  std::vector<std::string> visit_sequence;

  // Nodes keyed by trimmed id (blank ids dropped, a later node replacing an
  // earlier one); transitions with trimmed, non-blank ends; the visit
  // sequence trimmed without blanks.
  domain::ActionTransitionGraph to_domain() const;

  nlohmann::ordered_json to_json() const;
  // REQUIRES: `value` passed action_transition_graph_schema().
  static ActionTransitionGraphPayload from_json(const nlohmann::ordered_json& value);
};

// What the director reads out of an outline. Every field has a default, so
// a partial analysis is valid.
struct SceneDirectorAnalysis {
  std::vector<std::string> characters;
  std::vector<std::string> locations;
  std::vector<std::string> action_types;
  std::vector<std::string> trigger_keywords;
  std::string emotional_state;
  std::optional<std::string> pov;
  std::optional<std::vector<std::string>> performance_notes;
  std::optional<ActionTransitionGraphPayload> action_transition_graph;

  // The eight keys, null for absent optional fields.
  nlohmann::ordered_json to_json() const;
  // REQUIRES: `value` passed scene_director_analysis_schema().
  static SceneDirectorAnalysis from_json(const nlohmann::ordered_json& value);
};

struct SceneDirectorAnalyzeRequest {
  int chapter_number = 1;
  std::string outline;
};

struct ContextRetrieveRequest {
  int chapter_number = 1;
  std::string outline;
  std::optional<nlohmann::ordered_json> scene_director_result;  // a validated analysis map
  int max_tokens = 35000;
};

inline constexpr char kOutlineBlankMessage[] = "本章章纲为空，请先填写章纲再分析";

// nullopt for an outline with a non-blank character, else the message.
std::optional<std::string> validate_outline_not_empty(const nlohmann::ordered_json& outline);

const schema::Schema& action_transition_graph_schema();
const schema::Schema& scene_director_analysis_schema();
const schema::Schema& scene_director_analyze_request_schema();
const schema::Schema& context_retrieve_request_schema();

}  // namespace vellumor::application::chapter_craft
