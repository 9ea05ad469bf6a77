/*
 * Answers lookups on a scene graph by linear scan of the edges and by map key, returning copies.
 */
#include "domain/character_state/action_transition_graph.h"

namespace vellumor::domain {

std::optional<TransitionEdge> ActionTransitionGraph::get_transition_path(
    std::string_view current_loc, std::string_view next_loc) const {
  if (current_loc == next_loc) return std::nullopt;
  for (const auto& edge : transitions) {
    if (edge.source_location == current_loc && edge.target_location == next_loc) return edge;
  }
  return std::nullopt;
}

std::optional<SceneNode> ActionTransitionGraph::node(std::string_view location_id) const {
  // The map's default comparator takes only std::string keys, so the view must be copied first.
  const auto found = nodes.find(std::string(location_id));
  if (found == nodes.end()) return std::nullopt;
  return found->second;
}

}  // namespace vellumor::domain
