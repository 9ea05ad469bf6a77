#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The diff between a book's stored planning tree and a new macro structure:
// what to create, update and delete so that the tree takes the new shape
// without ever dropping a part, volume or act that carries chapters. Pure;
// the chapter analysis reuses it for its own re-plans.
namespace vellumor::application {

// A node the new structure would drop although chapters hang below it.
struct MergeConflict {
  std::string node_id;
  std::string title;
  std::string node_type;
  std::string reason;  // "新结构删除了包含已有正文章节的节点 [" + title + "]"

  nlohmann::ordered_json to_dict() const;
};

struct MergePlan {
  // Flattened node maps to insert, in the new structure's order.
  std::vector<nlohmann::ordered_json> creates;
  // {"id", "title", "description", "order_index", "parent_id", "number"}:
  // a kept node takes its new place, so an act that a re-grid moves to
  // another volume is re-parented instead of staying under the old one.
  std::vector<nlohmann::ordered_json> updates;
  std::vector<std::string> deletes;
  std::vector<MergeConflict> conflicts;
  // {"status": "GREEN" | "YELLOW" | "RED", "message", counts or conflicts}.
  nlohmann::ordered_json summary;

  bool has_fatal_conflict() const { return !conflicts.empty(); }
};

// A macro merge that would orphan nodes carrying written chapters.
class MergeConflictException : public std::runtime_error {
 public:
  MergeConflictException(const std::string& message, std::vector<MergeConflict> conflicts)
      : std::runtime_error(message), conflicts_(std::move(conflicts)) {}
  const std::vector<MergeConflict>& conflicts() const { return conflicts_; }

 private:
  std::vector<MergeConflict> conflicts_;
};

// Node maps on both sides: "id", "novel_id", "parent_id", "node_type" (the
// stored text), "number", "title", "description", "order_index".
class MacroMergeEngine {
 public:
  MacroMergeEngine(std::vector<nlohmann::ordered_json> old_nodes,
                   std::vector<nlohmann::ordered_json> new_nodes);

  // Chapter nodes are never touched; their ancestors are carriers. A kept id
  // is an update, a dropped id a delete (a conflict for a carrier), a new id
  // a create.
  MergePlan execute_diff() const;

 private:
  std::vector<nlohmann::ordered_json> old_nodes_;
  std::vector<nlohmann::ordered_json> new_nodes_;
};

}  // namespace vellumor::application
