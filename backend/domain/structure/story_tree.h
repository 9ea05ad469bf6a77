#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/structure/story_node.h"

namespace vellumor::domain {

// The whole planning tree of one book as a flat list. Pointers returned by
// the lookups point into `nodes` and stay valid while `nodes` is unchanged.
struct StoryTree {
  std::string novel_id;
  std::vector<StoryNode> nodes;

  // Nodes without a parent, in list order.
  std::vector<const StoryNode*> get_root_nodes() const;
  // Nodes with this parent, by order_index ascending (ties keep list order).
  std::vector<const StoryNode*> get_children(std::string_view parent_id) const;
  // The first node with this id, or nullptr.
  const StoryNode* get_node_by_id(std::string_view node_id) const;

  // {"novel_id", "nodes"}: the root nodes, each as its map plus "children",
  // nested by order_index down to the leaves (an empty list). Nodes whose
  // parent is not in the list appear nowhere.
  nlohmann::ordered_json to_hierarchical_dict() const;
  nlohmann::ordered_json to_tree_dict() const { return to_hierarchical_dict(); }
};

}  // namespace vellumor::domain
