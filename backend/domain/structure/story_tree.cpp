#include "domain/structure/story_tree.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

namespace vellumor::domain {
namespace {

using Json = nlohmann::ordered_json;
using ChildIndex = std::map<std::string, std::vector<const StoryNode*>, std::less<>>;

// `path` holds the ids from the root down to `node`: a node whose id is
// already on it would nest itself forever (two nodes sharing an id, one the
// other's parent), so such a child is left out.
Json nested(const StoryNode& node, const ChildIndex& children_of, std::set<std::string>& path) {
  Json out = node.to_dict();
  Json children = Json::array();
  path.insert(node.id);
  if (const auto it = children_of.find(node.id); it != children_of.end()) {
    for (const StoryNode* child : it->second) {
      if (path.count(child->id) != 0) continue;
      children.push_back(nested(*child, children_of, path));
    }
  }
  path.erase(node.id);
  out["children"] = std::move(children);
  return out;
}

}  // namespace

std::vector<const StoryNode*> StoryTree::get_root_nodes() const {
  std::vector<const StoryNode*> roots;
  for (const StoryNode& node : nodes) {
    if (!node.parent_id) roots.push_back(&node);
  }
  return roots;
}

std::vector<const StoryNode*> StoryTree::get_children(std::string_view parent_id) const {
  std::vector<const StoryNode*> children;
  for (const StoryNode& node : nodes) {
    if (node.parent_id && *node.parent_id == parent_id) children.push_back(&node);
  }
  std::stable_sort(children.begin(), children.end(), [](const StoryNode* a, const StoryNode* b) {
    return a->order_index < b->order_index;
  });
  return children;
}

const StoryNode* StoryTree::get_node_by_id(std::string_view node_id) const {
  for (const StoryNode& node : nodes) {
    if (node.id == node_id) return &node;
  }
  return nullptr;
}

Json StoryTree::to_hierarchical_dict() const {
  // One pass groups the children, so a book of thousands of chapters nests
  // in linear time rather than scanning the list once per node.
  ChildIndex children_of;
  for (const StoryNode& node : nodes) {
    if (node.parent_id) children_of[*node.parent_id].push_back(&node);
  }
  for (auto& [parent, children] : children_of) {
    std::stable_sort(children.begin(), children.end(), [](const StoryNode* a, const StoryNode* b) {
      return a->order_index < b->order_index;
    });
  }
  Json roots = Json::array();
  std::set<std::string> path;
  for (const StoryNode* root : get_root_nodes()) roots.push_back(nested(*root, children_of, path));
  Json out = Json::object();
  out["novel_id"] = novel_id;
  out["nodes"] = std::move(roots);
  return out;
}

}  // namespace vellumor::domain
