/*
 * Compares an old and a new list of structure nodes, held as JSON, and works out what a merge
 * would create, update, delete or refuse, without storing anything. The constructor reduces both
 * lists to one node per id. The diff then climbs from the old chapter nodes to mark their
 * ancestors, sorts the old nodes other than chapters into updates, conflicts and deletes, and
 * collects new ids as creates. A summary with a status colour closes the plan, and carrying it out
 * is left to the caller.
 */
#include "application/planning/macro_merge_engine.h"

#include <cctype>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;

// A null parent_id reads as "", the same as a missing one, and that is what ends the climb in
// execute_diff at a root.
std::string text_at(const ordered_json& node, const char* key) {
  const auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps the value's own type, and gives an explicit null for a missing key.
ordered_json value_at(const ordered_json& node, const char* key) {
  const auto it = node.find(key);
  return it == node.end() ? ordered_json(nullptr) : *it;
}

// Node types are stored as "chapter" by the planner and "CHAPTER" by older
// imports; both are chapters.
bool is_chapter_node(const ordered_json& node) {
  std::string type = text_at(node, "node_type");
  for (char& letter : type)
    letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  return type == "chapter";
}

// The nodes indexed by id: a repeated id's later map takes the earlier one's
// place, so a node is neither diffed nor created twice.
std::vector<ordered_json> unique_by_id(std::vector<ordered_json> nodes) {
  std::vector<ordered_json> unique;
  std::unordered_map<std::string, std::size_t> position;
  for (ordered_json& node : nodes) {
    // emplace leaves an existing entry alone and returns it, so found->second is the slot of the
    // first node with that id. The list a, b, a' becomes a', b: the later content in the earlier
    // place. Nodes without a text id all share the key "".
    const auto [found, inserted] = position.emplace(text_at(node, "id"), unique.size());
    if (inserted) {
      unique.push_back(std::move(node));
    } else {
      unique[found->second] = std::move(node);
    }
  }
  return unique;
}

ordered_json counts(const MergePlan& plan) {
  return {{"creates", plan.creates.size()},
          {"updates", plan.updates.size()},
          {"deletes", plan.deletes.size()}};
}

}  // namespace

ordered_json MergeConflict::to_dict() const {
  return {{"node_id", node_id}, {"title", title}, {"node_type", node_type}, {"reason", reason}};
}

MacroMergeEngine::MacroMergeEngine(std::vector<ordered_json> old_nodes,
                                   std::vector<ordered_json> new_nodes)
    : old_nodes_(unique_by_id(std::move(old_nodes))),
      new_nodes_(unique_by_id(std::move(new_nodes))) {}

MergePlan MacroMergeEngine::execute_diff() const {
  std::unordered_map<std::string, const ordered_json*> old_by_id;
  // The map points into old_nodes_, which this const method leaves unchanged.
  for (const ordered_json& node : old_nodes_) old_by_id.emplace(text_at(node, "id"), &node);

  // Every ancestor of a chapter node carries written (or planned) text.
  std::unordered_set<std::string> carriers;
  bool has_chapters = false;
  for (const ordered_json& node : old_nodes_) {
    if (!is_chapter_node(node)) continue;
    has_chapters = true;
    std::string parent = text_at(node, "parent_id");
    // The bound stops a corrupt cycle of parent ids.
    for (std::size_t depth = 0; !parent.empty() && depth <= old_nodes_.size(); ++depth) {
      // An ancestor already marked has had its own parents climbed, so the walk can stop. With two
      // chapters in one act, the first marks the act and its volume, and the second stops at the
      // act.
      if (!carriers.insert(parent).second) break;
      const auto it = old_by_id.find(parent);
      if (it == old_by_id.end()) break;
      parent = text_at(*it->second, "parent_id");
    }
  }

  std::unordered_map<std::string, const ordered_json*> new_by_id;
  for (const ordered_json& node : new_nodes_) new_by_id.emplace(text_at(node, "id"), &node);

  MergePlan plan;
  for (const ordered_json& old_node : old_nodes_) {
    // Old chapter nodes are neither updated nor deleted, even when the new list lacks them.
    if (is_chapter_node(old_node)) continue;
    const std::string id = text_at(old_node, "id");
    const auto kept = new_by_id.find(id);
    if (kept != new_by_id.end()) {
      const ordered_json& node = *kept->second;
      const ordered_json description = value_at(node, "description");
      plan.updates.push_back(
          {{"id", id},
           {"title", value_at(node, "title")},
           {"description", description.is_null() ? ordered_json("") : description},
           {"order_index", value_at(node, "order_index")},
           {"parent_id", value_at(node, "parent_id")},
           {"number", value_at(node, "number")}});
      // When the new node gives no count, the key is left out of the update instead of being set
      // to null.
      if (const auto count = node.find("suggested_chapter_count"); count != node.end()) {
        plan.updates.back()["suggested_chapter_count"] = *count;
      }
    } else if (carriers.count(id) != 0) {
      // The node is gone from the new structure but has a chapter somewhere below it, so it
      // becomes a conflict and not a delete.
      const std::string title = text_at(old_node, "title");
      plan.conflicts.push_back({id, title, text_at(old_node, "node_type"),
                                "新结构删除了包含已有正文章节的节点 [" + title + "]"});
    } else {
      plan.deletes.push_back(id);
    }
  }
  for (const ordered_json& node : new_nodes_) {
    // old_by_id holds chapters too, so a new node that reuses a chapter's id is not created.
    // Creates keep the order of the new list.
    if (old_by_id.count(text_at(node, "id")) == 0) plan.creates.push_back(node);
  }

  // The creates, updates and deletes stay filled in a conflicted plan, so a caller must check for
  // conflicts before applying them.
  if (plan.has_fatal_conflict()) {
    ordered_json conflicts = ordered_json::array();
    for (const MergeConflict& conflict : plan.conflicts) conflicts.push_back(conflict.to_dict());
    plan.summary = {
        {"status", "RED"}, {"message", "发现数据冲突，重构被阻断。"}, {"conflicts", conflicts}};
  } else if (!has_chapters) {
    // Without old chapters no node is a carrier, so every old node missing from the new list was
    // put in the deletes.
    plan.summary = {
        {"status", "GREEN"},
        {"message", "覆盖空框架。新增 " + std::to_string(plan.creates.size()) + " 个节点，删除 " +
                        std::to_string(plan.deletes.size()) + " 个空节点。"}};
    plan.summary.update(counts(plan));
  } else {
    plan.summary = {{"status", "YELLOW"},
                    {"message", "安全合并。保留已有正文，更新 " +
                                    std::to_string(plan.updates.size()) + " 个节点信息，修剪 " +
                                    std::to_string(plan.deletes.size()) + " 个多余空节点。"}};
    plan.summary.update(counts(plan));
  }
  return plan;
}

}  // namespace vellumor::application
