#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellumor::domain {

// The chapter-level map of scene locations and of the observable actions that
// carry a character from one to the next, built from the scene director's
// analysis and read by the beat directives. Immutable values.
struct SceneNode {
  std::string location_id;
  std::vector<std::string> initial_props;
  bool is_entry_point = false;
};

struct TransitionEdge {
  std::string source_location;
  std::string target_location;
  std::string required_action;  // what a writer's text can be tested against
  std::vector<std::string> trigger_characters;
};

struct ActionTransitionGraph {
  std::map<std::string, SceneNode> nodes;
  std::vector<TransitionEdge> transitions;
  std::vector<std::string> visit_sequence;

  // The first edge from `current_loc` to `next_loc` (directed); nullopt when
  // the two are the same or no edge leads there.
  std::optional<TransitionEdge> get_transition_path(std::string_view current_loc,
                                                    std::string_view next_loc) const;
  std::optional<SceneNode> node(std::string_view location_id) const;
};

// Where the current beat takes place and who and what is present, carried
// from beat to beat while a chapter is written. Never stored.
struct MicroSceneContext {
  std::string location_id;
  std::set<std::string> active_characters;
  std::set<std::string> active_props;
  std::optional<std::string> parent_zone;
};

}  // namespace vellumor::domain
