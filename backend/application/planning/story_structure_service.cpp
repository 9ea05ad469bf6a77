/*
 * Serves and edits a novel's structure tree of parts, volumes, acts and chapters, keeping its
 * chapter nodes in step with the separately stored chapter rows. Reads take the tree from the node
 * repository and overlay word count and status from the rows. Creating a chapter or changing a
 * number runs under the novel's write lock, and deleting a node also removes the rows of the
 * chapters beneath it. A default structure comes from the planning service, is checked for at
 * least one act, then confirmed, given chapter ranges and returned as a tree.
 */
#include "application/planning/story_structure_service.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "application/ai/model_failure.h"
#include "application/novels/manuscript_hooks.h"
#include "application/novels/novel_write_lock.h"
#include "application/planning/continuous_planning_service.h"
#include "application/planning/planning_log.h"
#include "application/planning/structure_alignment.h"
#include "application/planning/structure_errors.h"
#include "common/ids/ids.h"
#include "common/text/whole_message.h"
#include "domain/chapter/chapter_row_index.h"
#include "domain/shared/errors.h"
#include "domain/structure/story_node_repository.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;

constexpr char kPlanningServiceMissing[] =
    "AI 规划服务未初始化。请确保在创建 StoryStructureService 时 传入了 planning_service 参数。";
constexpr char kEmptyStructure[] = "AI 返回的结构为空";

// A failed skeleton run as the author reads it: a model failure (a refused
// key, an unreachable model, an answer that could not be read) in its Chinese
// words and with its code; the raw text goes to the log only. Any other
// refusal of the run keeps its own text.
[[noreturn]] void throw_structure_run_failure(const std::string& novel_id,
                                              const std::exception& error) {
  VLOG_WARN(planning_log(), "default structure for {} failed: {}", novel_id,
            vellumor::text::error_text(error));
  if (auto failure = classify_model_failure(error)) throw ModelFailureError(std::move(*failure));
  throw PlanningUnavailableError(vellumor::text::error_text(error));
}

// Walks parts, volumes and acts, passing over anything of the wrong type, because the structure
// comes from a model answer. One non-empty acts list anywhere is enough.
bool has_an_act(const ordered_json& parts) {
  for (const ordered_json& part : parts) {
    const auto volumes = part.is_object() ? part.find("volumes") : part.end();
    if (volumes == part.end() || !volumes->is_array()) continue;
    for (const ordered_json& volume : *volumes) {
      const auto acts = volume.is_object() ? volume.find("acts") : volume.end();
      if (acts != volume.end() && acts->is_array() && !acts->empty()) return true;
    }
  }
  return false;
}

ordered_json node_list(const std::vector<domain::StoryNode>& nodes) {
  // Starting from an explicit array makes an empty result [] and not null.
  ordered_json list = ordered_json::array();
  for (const domain::StoryNode& node : nodes) list.push_back(node.to_dict());
  return list;
}

}  // namespace

// Keeps references and plain pointers without owning them, so the collaborators must outlive the
// service. The pointers may be null: without chapters no figures are added and no rows are
// deleted, and without planning only the default structure is refused.
StoryStructureService::StoryStructureService(domain::StoryNodeRepository& story_nodes,
                                             domain::ChapterRowIndex* chapters,
                                             ChapterRenumberCoordinator* renumber,
                                             ContinuousPlanningService* planning)
    : story_nodes_(story_nodes), chapters_(chapters), renumber_(renumber), planning_(planning) {}

// A node of another novel is treated exactly like a missing one, so an id from the wrong book can
// be neither read nor changed through this service.
std::optional<domain::StoryNode> StoryStructureService::find_in_novel(const std::string& novel_id,
                                                                      const std::string& node_id) {
  auto node = story_nodes_.get_by_id(node_id);
  if (!node || node->novel_id != novel_id) return std::nullopt;
  return node;
}

// Overlays the live word count and status on chapter nodes, matching by chapter number, not by id.
// Nodes without a matching row keep their stored figures.
void StoryStructureService::enrich(ordered_json& nodes, const std::string& novel_id,
                                   bool recursive) {
  if (chapters_ == nullptr || nodes.empty()) return;
  std::unordered_map<int, domain::ChapterRowSummary> rows;
  try {
    for (domain::ChapterRowSummary& row : chapters_->list_summaries(novel_id))
      rows.emplace(row.number, std::move(row));
  } catch (const std::exception& error) {
    // The tree is still worth showing with its own stored figures.
    VLOG_WARN(planning_log(), "structure tree shown without chapter figures novel={}: {}", novel_id,
              error.what());
    return;
  }
  // A std::function because the lambda calls itself for the children; a plain auto lambda could
  // not name itself here.
  const std::function<void(ordered_json&)> walk = [&](ordered_json& list) {
    for (ordered_json& node : list) {
      if (node.value("node_type", "") == "chapter") {
        const auto number = node.find("number");
        if (number != node.end() && number->is_number_integer()) {
          if (const auto row = rows.find(number->get<int>()); row != rows.end()) {
            node["word_count"] = row->second.word_count;
            node["status"] = row->second.status;
          }
        }
      }
      if (recursive) {
        if (const auto children = node.find("children");
            children != node.end() && children->is_array()) {
          walk(*children);
        }
      }
    }
  };
  walk(nodes);
}

ordered_json StoryStructureService::get_tree(const std::string& novel_id) {
  ordered_json tree = story_nodes_.get_tree(novel_id).to_hierarchical_dict();
  // Changes the nodes in place, so it must run before the tree is moved into the reply.
  enrich(tree["nodes"], novel_id, /*recursive=*/true);
  return {{"novel_id", novel_id}, {"tree", std::move(tree)}};
}

// Without a parent id this returns the novel's top-level nodes, those with no parent. The list is
// flat, so figures are added to these nodes only.
ordered_json StoryStructureService::get_children(const std::string& novel_id,
                                                 const std::optional<std::string>& parent_id) {
  std::vector<domain::StoryNode> children;
  if (parent_id) {
    for (domain::StoryNode& node : story_nodes_.get_children(*parent_id)) {
      // The repository is asked by parent id alone, so nodes of other novels are filtered out
      // here.
      if (node.novel_id == novel_id) children.push_back(std::move(node));
    }
  } else {
    for (domain::StoryNode& node : story_nodes_.get_by_novel(novel_id)) {
      if (!node.parent_id) children.push_back(std::move(node));
    }
  }
  ordered_json list = node_list(children);
  enrich(list, novel_id, /*recursive=*/false);
  return list;
}

// Takes the highest number found in either the tree or the rows: with nodes up to 7 and rows up to
// 9 the result is 10, and an empty book gives 1. Call it with the novel's write lock held until
// the new node is saved, or two callers can get the same number.
int StoryStructureService::next_chapter_number(const std::string& novel_id) {
  int last = 0;
  for (const domain::StoryNode& node : story_nodes_.get_chapters_by_novel(novel_id))
    last = std::max(last, node.number);
  if (chapters_ != nullptr) {
    for (const domain::ChapterRowSummary& row : chapters_->list_summaries(novel_id))
      last = std::max(last, row.number);
  }
  return last + 1;
}

// Checks chapter nodes only, not rows. except_id lets a node keep its own number during an update;
// a create passes "" because the new node has no id yet. Like the numbering, the check holds only
// while the write lock is held.
void StoryStructureService::refuse_taken_chapter_number(const std::string& novel_id, int number,
                                                        const std::string& except_id) {
  for (const domain::StoryNode& node : story_nodes_.get_chapters_by_novel(novel_id)) {
    if (node.number == number && node.id != except_id) {
      throw ChapterNumberTaken(fmt::format(
          "第{}章已在结构树上，章节号不能重复；请刷新结构树后重试，或不填章节号由系统顺延",
          number));
    }
  }
}

ordered_json StoryStructureService::create_node(const std::string& novel_id,
                                                const std::string& node_type,
                                                std::optional<int> number, const std::string& title,
                                                const std::optional<std::string>& parent_id,
                                                const std::optional<std::string>& description,
                                                std::optional<int> order_index) {
  if (node_type != "part" && node_type != "volume" && node_type != "act" &&
      node_type != "chapter") {
    throw InvalidNodeTypeError("结构节点类型“" + node_type +
                               "”无效，请选择部（part）、卷（volume）、幕（act）或章（chapter）");
  }
  // The check comes before the lock and the numbering, so a bad parent id costs no wait and
  // changes nothing.
  if (parent_id && !find_in_novel(novel_id, *parent_id)) {
    // A parent of another book (or none) would leave a node that no tree shows.
    throw StructureNodeNotFound("Parent structure node", *parent_id,
                                domain::not_found_message("Parent structure node", *parent_id));
  }
  const bool chapter = node_type == "chapter";
  // Numbering and the insert are one step for every writer of the book: two
  // chapters added at once must not both read the same last number.
  std::unique_lock<std::mutex> lock;
  if (chapter) {
    lock = lock_novel_writes(novel_id);
    if (number) {
      refuse_taken_chapter_number(novel_id, *number, "");
    } else {
      number = next_chapter_number(novel_id);
    }
  }
  // Places the node after its existing siblings: indexes start at 0, so with two children already
  // there the new one gets 2. Top-level nodes are counted over the whole novel, since they have no
  // parent to ask.
  if (!order_index) {
    if (parent_id) {
      order_index = static_cast<int>(story_nodes_.get_children(*parent_id).size());
    } else {
      const std::vector<domain::StoryNode> all = story_nodes_.get_by_novel(novel_id);
      order_index = static_cast<int>(std::count_if(
          all.begin(), all.end(), [](const domain::StoryNode& node) { return !node.parent_id; }));
    }
  }
  // The fallback of 1 applies only to parts, volumes and acts, because a chapter has been given a
  // number by now.
  domain::StoryNode node("node-" + ids::hex12(), novel_id, domain::node_type_from_text(node_type),
                         number.value_or(1), title, *order_index);
  node.parent_id = parent_id;
  node.description = description;
  return story_nodes_.save(node).to_dict();
}

// An absent field is left as it is, while an empty string overwrites the stored text.
ordered_json StoryStructureService::update_node(const std::string& novel_id,
                                                const std::string& node_id,
                                                const std::optional<std::string>& title,
                                                const std::optional<std::string>& description,
                                                std::optional<int> number) {
  std::unique_lock<std::mutex> lock;
  // Locked before the node is read, so the number compared below cannot be changed by another
  // holder of the lock before the update. Edits of title or description alone take no lock.
  if (number) lock = lock_novel_writes(novel_id);
  auto node = find_in_novel(novel_id, node_id);
  if (!node)
    throw StructureNodeNotFound("Structure node", node_id,
                                "结构节点不存在，请刷新结构树后重试: " + node_id);
  // Sending a chapter its current number back is not a change and skips the check. Other node
  // types may share numbers freely.
  if (number && node->is_chapter() && *number != node->number)
    refuse_taken_chapter_number(novel_id, *number, node_id);
  if (title) node->title = *title;
  if (description) node->description = *description;
  if (number) node->number = *number;
  return story_nodes_.update(*node).to_dict();
}

// Works in three steps: collect the chapter numbers of the subtree, remove their rows, then remove
// the node itself and purge rows the structure no longer matches. Returns false for a node that is
// missing or belongs to another novel.
bool StoryStructureService::delete_node(const std::string& novel_id, const std::string& node_id) {
  const auto node = find_in_novel(novel_id, node_id);
  if (!node) return false;
  bool row_deleted = false;
  if (chapters_ != nullptr) {
    // Holds pointers into the vector below, which must therefore stay unchanged until the walk is
    // done.
    std::multimap<std::string, const domain::StoryNode*> by_parent;
    const std::vector<domain::StoryNode> all = story_nodes_.get_by_novel(novel_id);
    for (const domain::StoryNode& each : all) {
      if (each.parent_id) by_parent.emplace(*each.parent_id, &each);
    }
    std::set<int> numbers;
    std::set<std::string> in_subtree;
    std::vector<const domain::StoryNode*> pending;
    for (const domain::StoryNode& each : all) {
      if (each.id == node_id) pending.push_back(&each);
    }
    // Bounded by the node count, so a corrupt cycle cannot loop forever.
    for (std::size_t visited = 0; !pending.empty() && visited <= all.size(); ++visited) {
      const domain::StoryNode* current = pending.back();
      pending.pop_back();
      in_subtree.insert(current->id);
      if (current->is_chapter()) numbers.insert(current->number);
      const auto [first, last] = by_parent.equal_range(current->id);
      for (auto child = first; child != last; ++child) pending.push_back(child->second);
    }
    // A number shared with a chapter node that stays (a book stored before
    // numbers were kept apart) keeps its row: the text may be that node's,
    // and the row's delete would take the staying node along.
    for (const domain::StoryNode& each : all) {
      // If chapter 5 is in the subtree and another chapter 5 stays outside it, 5 is dropped from
      // the set and its row is left alone.
      if (each.is_chapter() && in_subtree.count(each.id) == 0) numbers.erase(each.number);
    }
    // Highest first, each number once: a lookup by number finds the same row
    // whether or not the writer has applied the deletes queued before it. A
    // chapter node never saved has no row, yet its number goes all the same,
    // or the later chapters (and the autopilot after them) would leave a gap.
    for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
      const int number = *it;
      const auto row = chapters_->find_by_number(novel_id, number);
      if (row) {
        chapters_->delete_(row->id);
      } else {
        chapters_->close_number(novel_id, number);
      }
      // Called for each number, whether or not a row existed, so the coordinator hears of every
      // number that was given up.
      if (renumber_ != nullptr) renumber_->on_chapter_deleted(novel_id, number);
      row_deleted = true;
    }
  }
  bool removed = false;
  // Looks the node up again instead of trusting the copy read at the start, since the row deletes
  // above may have taken it along.
  if (!story_nodes_.get_by_id(node_id)) {
    // The writer already removed the chapter node together with its row.
    removed = node->is_chapter() && row_deleted;
  } else {
    // A delete that reports false still counts when the node is gone afterwards.
    removed = story_nodes_.delete_(node_id) || !story_nodes_.get_by_id(node_id);
  }
  // Runs only after a confirmed removal, since it compares the rows with the tree as it now
  // stands.
  if (removed && chapters_ != nullptr)
    purge_chapter_book_rows_not_matching_structure(story_nodes_, chapters_, novel_id);
  return removed;
}

// A node's new index is its place in the list sent. Unknown ids are skipped but still use up their
// place: for a, x, b with x unknown, a gets 0 and b gets 2. Nodes not in the list keep their
// index, and the reply holds only the nodes that were saved.
ordered_json StoryStructureService::reorder_nodes(const std::string& novel_id,
                                                  const std::vector<std::string>& node_ids) {
  std::vector<domain::StoryNode> nodes;
  for (std::size_t index = 0; index < node_ids.size(); ++index) {
    auto node = find_in_novel(novel_id, node_ids[index]);
    if (!node) continue;
    node->order_index = static_cast<int>(index);
    nodes.push_back(std::move(*node));
  }
  // All changes go to the repository in one batch; an empty batch is not sent.
  if (!nodes.empty()) story_nodes_.save_batch(nodes);
  return node_list(nodes);
}

void StoryStructureService::update_chapter_ranges(const std::string& novel_id) {
  story_nodes_.update_chapter_ranges(novel_id);
}

// Only the generation itself is inside the try block. Errors while confirming the plan or updating
// the ranges reach the caller as they are.
ordered_json StoryStructureService::create_default_structure(
    const std::string& novel_id, int total_chapters,
    const std::optional<ordered_json>& structure_preference) {
  if (planning_ == nullptr) throw PlanningUnavailableError(kPlanningServiceMissing);
  ordered_json result;
  try {
    result = planning_->generate_macro_plan(novel_id, total_chapters, structure_preference);
  } catch (const std::exception& error) {
    throw_structure_run_failure(novel_id, error);
  }
  ordered_json structure = result.value("structure", ordered_json::array());
  // Covers a missing key, which defaults to [], as well as a null or any other non-array value.
  if (!structure.is_array() || structure.empty()) throw PlanningUnavailableError(kEmptyStructure);
  // A cut-off answer can be mended into parts and volumes without a single
  // act: no skeleton to write chapters into, so the answer was not usable.
  if (!has_an_act(structure)) {
    VLOG_WARN(planning_log(), "default structure for {} has no act: {}", novel_id,
              structure.dump());
    throw ModelFailureError(unusable_model_answer());
  }
  // Confirming writes the plan, so the checks above must come first. The ranges are updated after
  // it and before the tree is read, so that the reply shows them.
  planning_->confirm_macro_plan_safe(novel_id, structure);
  update_chapter_ranges(novel_id);
  return get_tree(novel_id);
}

}  // namespace vellumor::application
