#pragma once

#include "domain/chapter/chapter_row_index.h"

namespace vellumor::domain {

// What a chapter row is to the autopilot.
enum class AutopilotClaim {
  kOpen,     // no text, or the autopilot's own unfinished text: it writes here
  kWritten,  // completed
  kAuthors,  // text the author has: never written over, whatever its status
};

// `row` null: the chapter has no row yet. The owner of a text is a fact the
// row records (set by the autopilot's own writes, reset by the author's),
// never a guess from its length.
// A chapter without text is open whatever its status says: one the author
// emptied after it was completed is a hole in the book, not a chapter.
inline AutopilotClaim autopilot_claim(const ChapterRowSummary* row) {
  if (row == nullptr || row->word_count <= 0) return AutopilotClaim::kOpen;
  if (row->status == "completed") return AutopilotClaim::kWritten;
  if (row->autopilot_draft) return AutopilotClaim::kOpen;
  return AutopilotClaim::kAuthors;
}

}  // namespace vellumor::domain
