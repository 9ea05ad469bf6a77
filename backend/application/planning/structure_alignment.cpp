/*
 * Compares the chapter rows of a novel with the chapter nodes of its tree and issues deletes for
 * blank rows that no node accounts for. The set of numbers is read once from the tree, then a list
 * of rows taken up front is walked backwards and tested against it, so the deletes do not alter
 * what is being walked.
 */
#include "application/planning/structure_alignment.h"

#include "application/planning/planning_log.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "domain/chapter/chapter_row_index.h"
#include "domain/structure/story_node_repository.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

std::set<int> collect_structure_chapter_numbers(domain::StoryNodeRepository& story_nodes,
                                                const std::string& novel_id) {
  std::set<int> numbers;
  // The set folds duplicates: two nodes with the same number leave one entry.
  for (const domain::StoryNode& node : story_nodes.get_chapters_by_novel(novel_id))
    numbers.insert(node.number);
  return numbers;
}

int purge_chapter_book_rows_not_matching_structure(domain::StoryNodeRepository& story_nodes,
                                                   domain::ChapterRowIndex* chapters,
                                                   const std::string& novel_id) {
  if (chapters == nullptr) return 0;
  const std::set<int> on_tree = collect_structure_chapter_numbers(story_nodes, novel_id);
  int removed = 0;
  // Nothing here sorts the rows, so the backward walk below gives highest number first only if
  // this list comes in ascending order.
  const std::vector<domain::ChapterRowSummary> rows = chapters->list_summaries(novel_id);
  // Highest number first, as every multi-row delete of the book: each delete
  // moves the later chapters down by one.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const domain::ChapterRowSummary& row = *it;
    if (on_tree.count(row.number) != 0) continue;
    // Only rows off the tree are read whole, and only to protect their text.
    const std::string text = text::strip(chapters->content_of(row.id));
    // Text made only of whitespace is empty after the strip and counts as blank.
    if (!text.empty()) {
      VLOG_WARN(planning_log(),
                "[chapter↔structure] novel={} 第{}章 id={} 不在结构树上但有正文（{} 字），保留",
                novel_id, row.number, row.id, text::code_point_length(text));
      continue;
    }
    chapters->delete_(row.id);
    ++removed;
  }
  if (removed > 0)
    VLOG_INFO(planning_log(), "[chapter↔structure] novel={} 已删与树不一致的正文行 {} 条", novel_id,
              removed);
  return removed;
}

}  // namespace vellumor::application
