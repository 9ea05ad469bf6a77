#pragma once

#include <functional>
#include <string>
#include <vector>

#include "domain/structure/chapter_element.h"
#include "domain/structure/story_node.h"

namespace vellumor::domain {

// One place of an act's chapter chain: the id and book-wide number the
// chapter at that position takes.
struct ActChapterSlot {
  std::string id;
  int number = 0;
};

// What a confirmed chain stores for its slots: one chapter node per slot (in
// slot order, with the slot's id and number), the outline of each node's
// manuscript row, and the element links of all of them.
struct ActChapterBatch {
  std::vector<StoryNode> nodes;
  std::vector<std::string> row_outlines;  // one per node
  std::vector<ChapterElement> elements;
};

// Why a chain was not stored. Nothing was changed.
enum class ActChapterRefusal {
  kNone,
  // `numbers`: chapters of the act that hold text; replacing them would lose it.
  kWrittenChapter,
  // The act is followed by other chapters and the chain has another length
  // than the act's `current_count` chapters: storing it would move them.
  kFollowedByChapters,
  // `numbers`: slots held by another act's chapter or by a written row that
  // no chapter node shows.
  kSlotTaken,
};

struct ActChapterReplacement {
  ActChapterRefusal refusal = ActChapterRefusal::kNone;
  std::vector<int> numbers;           // the chapters the refusal names, ascending
  int current_count = 0;              // chapters the act had before
  std::vector<ActChapterSlot> slots;  // where the chain went (empty when refused)
};

// Stores an act's confirmed chapter chain as one change: all of it or,
// with a refusal, nothing.
class ActChapterStore {
 public:
  virtual ~ActChapterStore() = default;

  // Replaces the act's chapter nodes, with their empty manuscript rows and
  // their element links, by the batch `build` gives for the slots of
  // `chapter_count` chapters, and sets the act's chapter range.
  //
  // Slots: an act that has chapters keeps its place: the chain takes the
  // act's first number and goes on from there, the first slots reusing the
  // ids of the act's chapters in number order; an act without chapters
  // starts after the highest chapter number on the tree or of a row that
  // holds text (1 in a book without either): the author's own chapters keep
  // their numbers and the plan goes on after them. A slot beyond the act's own takes the id
  // "chapter-{novel_id}-chapter-{number}". Chapters of other acts never
  // move or change.
  //
  // Refused (see ActChapterRefusal) before anything is written when a row
  // that would be replaced holds text, when a shorter or longer chain would
  // move the chapters that follow the act, or when a slot is held by
  // another chapter. Empty rows that no chapter node shows are removed from
  // the slots they occupy. Storage failures are thrown, with nothing changed.
  virtual ActChapterReplacement replace_act_chapters(
      const StoryNode& act, int chapter_count,
      const std::function<ActChapterBatch(const std::vector<ActChapterSlot>& slots)>& build) = 0;
};

}  // namespace vellumor::domain
