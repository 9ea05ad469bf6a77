#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/structure/story_node.h"

namespace vellumor::domain {
class ChapterRowIndex;
class StoryNodeRepository;
}  // namespace vellumor::domain

namespace vellumor::application {

class ChapterRenumberCoordinator;
class ContinuousPlanningService;

// The user interface's way to a book's structure tree: reads with the
// chapter rows' word counts and statuses, single-node edits, reorder, range
// roll-up, deletion with the chapters below a node, and a whole structure
// from an AI macro plan.
//
// Every operation is scoped to one novel: a node of another novel is
// treated as missing. Node writes take effect at once; chapter row deletes
// are queued to the single writer and applied later, each moving every later
// chapter and chapter node down by one.
//
// Thread safety: one instance per request.
class StoryStructureService {
 public:
  // `story_nodes` must outlive the service; the others may be null: without
  // `chapters` no chapter row is read or touched, without `renumber` no side
  // data is renumbered, without `planning` no default structure is built.
  StoryStructureService(domain::StoryNodeRepository& story_nodes,
                        domain::ChapterRowIndex* chapters = nullptr,
                        ChapterRenumberCoordinator* renumber = nullptr,
                        ContinuousPlanningService* planning = nullptr);

  // {"novel_id", "tree"}: the tree with chapter nodes enriched from their rows.
  nlohmann::ordered_json get_tree(const std::string& novel_id);
  // The children of `parent_id` (the root nodes without one), enriched.
  nlohmann::ordered_json get_children(const std::string& novel_id,
                                      const std::optional<std::string>& parent_id);

  // Stores a new node under the novel and answers its map. Throws
  // InvalidNodeTypeError for a type that is no part, volume, act or chapter,
  // and StructureNodeNotFound when `parent_id` names no node of this novel.
  //
  // A chapter node without a number takes the book's next one (above every
  // chapter node and chapter row); a chapter number another chapter node
  // already holds throws ChapterNumberTaken. Both are decided under the
  // novel's write lock, so two requests never get the same number. Any
  // other node without a number is numbered 1.
  nlohmann::ordered_json create_node(const std::string& novel_id, const std::string& node_type,
                                     std::optional<int> number, const std::string& title,
                                     const std::optional<std::string>& parent_id,
                                     const std::optional<std::string>& description,
                                     std::optional<int> order_index);
  // Replaces the given fields. Throws StructureNodeNotFound ("Node not
  // found: {id}") and ChapterNumberTaken when a chapter node would take the
  // number of another chapter node.
  nlohmann::ordered_json update_node(const std::string& novel_id, const std::string& node_id,
                                     const std::optional<std::string>& title,
                                     const std::optional<std::string>& description,
                                     std::optional<int> number);
  // Deletes the node with its subtree and the chapter rows below it (highest
  // number first). A chapter number that a chapter node outside the subtree
  // also holds keeps its row: the text may be that other node's. False when
  // the node does not exist in this novel.
  bool delete_node(const std::string& novel_id, const std::string& node_id);
  // Gives the i-th listed node order index i; missing ids keep their place
  // in the count. Answers the found nodes.
  nlohmann::ordered_json reorder_nodes(const std::string& novel_id,
                                       const std::vector<std::string>& node_ids);
  void update_chapter_ranges(const std::string& novel_id);
  // Plans (free mode without a preference, else precise), merges safely and
  // answers the tree. Throws PlanningUnavailableError when no structure came
  // back, and MergeConflictException from the merge.
  nlohmann::ordered_json create_default_structure(
      const std::string& novel_id, int total_chapters,
      const std::optional<nlohmann::ordered_json>& structure_preference);

 private:
  // The number a new chapter of the book takes; call under the novel's
  // write lock.
  int next_chapter_number(const std::string& novel_id);
  // Throws ChapterNumberTaken when a chapter node other than `except_id`
  // holds `number`; call under the novel's write lock.
  void refuse_taken_chapter_number(const std::string& novel_id, int number,
                                   const std::string& except_id);
  std::optional<domain::StoryNode> find_in_novel(const std::string& novel_id,
                                                 const std::string& node_id);
  void enrich(nlohmann::ordered_json& nodes, const std::string& novel_id, bool recursive);

  domain::StoryNodeRepository& story_nodes_;
  domain::ChapterRowIndex* chapters_;
  ChapterRenumberCoordinator* renumber_;
  ContinuousPlanningService* planning_;
};

}  // namespace vellumor::application
