#pragma once

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/structure/story_node.h"
#include "domain/structure/story_tree.h"

namespace vellumor::domain {

// Store of the planning trees. Every write commits before it returns, so a
// read on any thread right after it sees the change. The `_sync` names are
// the same operations under the names the synchronous services use.
class StoryNodeRepository {
 public:
  virtual ~StoryNodeRepository() = default;

  // Inserts the node. An id that exists already throws the store's key error.
  virtual const StoryNode& save(const StoryNode& node) = 0;
  // Stamps the node's updated_at with now (the caller's object changes too)
  // and rewrites its row; an unknown id changes nothing.
  virtual StoryNode& update(StoryNode& node) = 0;
  // Inserts or replaces every node in one commit; a node whose novel no
  // longer exists is skipped with a warning, any other failure rolls the
  // whole batch back.
  virtual const std::vector<StoryNode>& save_batch(const std::vector<StoryNode>& nodes) = 0;

  virtual std::optional<StoryNode> get_by_id(std::string_view node_id) = 0;
  // Lists are ordered by order_index.
  virtual std::vector<StoryNode> get_by_novel(std::string_view novel_id) = 0;
  virtual StoryTree get_tree(std::string_view novel_id) = 0;
  virtual std::vector<StoryNode> get_children(std::string_view parent_id) = 0;
  virtual std::vector<StoryNode> get_chapters_by_novel(std::string_view novel_id) = 0;
  // The novel's chapter nodes numbered `first` to `last` (both included), by
  // number. A store reads only that window; the default reads every chapter
  // node of the novel.
  virtual std::vector<StoryNode> get_chapter_nodes_in_range(std::string_view novel_id, int first,
                                                            int last) {
    std::vector<StoryNode> window;
    for (auto& node : get_chapters_by_novel(novel_id)) {
      if (node.number >= first && node.number <= last) window.push_back(std::move(node));
    }
    std::stable_sort(window.begin(), window.end(),
                     [](const StoryNode& a, const StoryNode& b) { return a.number < b.number; });
    return window;
  }

  // The novel's parts, volumes and acts (no chapter node), by order_index:
  // what the book's outline above its chapters needs, a few nodes where the
  // chapters are thousands. A store reads only those rows; the default reads
  // the whole tree.
  virtual std::vector<StoryNode> get_structure_nodes(std::string_view novel_id) {
    std::vector<StoryNode> nodes = get_by_novel(novel_id);
    std::erase_if(nodes,
                  [](const StoryNode& node) { return node.node_type == NodeType::kChapter; });
    return nodes;
  }

  // Of the parts, volumes and acts, those an audit's tail can act on after
  // `completed_chapters` chapters, by order_index: the volumes and acts
  // finished by then without a summary, the volumes ending at that chapter,
  // the parts without a summary and the last volume of each. The rest of
  // the outline (a long book's finished, summarised acts) is none of its
  // business; a store reads only those rows, the default every structure
  // node.
  virtual std::vector<StoryNode> get_structure_nodes_due(std::string_view novel_id,
                                                         int completed_chapters) {
    static_cast<void>(completed_chapters);
    return get_structure_nodes(novel_id);
  }

  // Whether the novel has a node of the type, and which of the novels do:
  // the outline flag of a novel record and of the book list. A store answers
  // them without loading whole trees; the defaults here do load them.
  virtual bool has_node_type(std::string_view novel_id, NodeType type) {
    for (const auto& node : get_tree(novel_id).nodes) {
      if (node.node_type == type) return true;
    }
    return false;
  }
  virtual std::set<std::string> novels_with_node_type(const std::vector<std::string>& novel_ids,
                                                      NodeType type) {
    std::set<std::string> found;
    for (const auto& novel_id : novel_ids) {
      if (has_node_type(novel_id, type)) found.insert(novel_id);
    }
    return found;
  }

  // Deletes the node with its subtree; true when a row was deleted.
  virtual bool delete_(std::string_view node_id) = 0;
  // Deletes every node of the novel; returns how many.
  virtual int delete_by_novel(std::string_view novel_id) = 0;

  // Applies a book-level merge in one transaction: `creates` (maps of node
  // fields; "id", "novel_id", "node_type", "title" and "order_index"
  // required), `updates` (maps of "id", "title", "order_index" and optional
  // "description", "parent_id" and "number") and `deletes` (node ids, with
  // their subtrees). Deleted ids that a create reuses go first; the other
  // deletes come last, after the updates moved kept nodes out of their
  // subtrees. Any failure leaves the tree exactly as it was.
  virtual void apply_merge_plan(const std::vector<nlohmann::ordered_json>& creates,
                                const std::vector<nlohmann::ordered_json>& updates,
                                const std::vector<std::string>& deletes) = 0;

  // Sets each parent's chapter range to the span of its children's ranges
  // (one level per call); parents whose children have no range keep theirs.
  virtual void update_chapter_ranges(std::string_view novel_id) = 0;

  // Replaces `old_name` by `new_name` in the titles, descriptions and
  // outlines of the novel's nodes; returns the number of nodes changed. An
  // empty old name, or a new name equal to it, changes nothing.
  virtual int bulk_replace_text_sync(std::string_view novel_id, std::string_view old_name,
                                     std::string_view new_name) = 0;

  const StoryNode& save_sync(const StoryNode& node) { return save(node); }
  std::vector<StoryNode> get_by_novel_sync(std::string_view novel_id) {
    return get_by_novel(novel_id);
  }
  StoryTree get_tree_sync(std::string_view novel_id) { return get_tree(novel_id); }
  std::vector<StoryNode> get_children_sync(std::string_view parent_id) {
    return get_children(parent_id);
  }
};

}  // namespace vellumor::domain
