#pragma once

#include <set>
#include <string>

namespace vellumor::domain {
class ChapterRowIndex;
class StoryNodeRepository;
}  // namespace vellumor::domain

// Aligning the chapters table with the structure tree: the tree's chapter
// nodes decide which chapter numbers exist.
namespace vellumor::application {

// The numbers of the novel's chapter nodes.
std::set<int> collect_structure_chapter_numbers(domain::StoryNodeRepository& story_nodes,
                                                const std::string& novel_id);

// Deletes the rows whose number has no chapter node and whose text is blank;
// rows that hold text are kept with a warning. Returns how many deletes were
// issued (0 without a chapter store). Deletes are queued like any chapter
// delete; the renumber coordinator is not called.
int purge_chapter_book_rows_not_matching_structure(domain::StoryNodeRepository& story_nodes,
                                                   domain::ChapterRowIndex* chapters,
                                                   const std::string& novel_id);

}  // namespace vellumor::application
