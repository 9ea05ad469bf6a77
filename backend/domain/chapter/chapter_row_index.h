#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellumor::domain {

// What the structure tree needs of a chapter row without its text.
struct ChapterRowSummary {
  std::string id;
  int number = 0;
  std::int64_t word_count = 0;   // code points of the text
  std::string status;            // "draft", "reviewing" or "completed"
  bool autopilot_draft = false;  // the text is the autopilot's unfinished chapter
};

// The chapter rows of a book as the structure tree sees them: numbers, sizes
// and statuses, read without loading the texts, and the delete with
// renumbering. Writes follow the chapter store's single-writer rule: a delete
// off the writer thread is queued and applied later.
class ChapterRowIndex {
 public:
  virtual ~ChapterRowIndex() = default;

  // The novel's rows in ascending number.
  virtual std::vector<ChapterRowSummary> list_summaries(const std::string& novel_id) = 0;
  virtual std::optional<ChapterRowSummary> find_by_number(const std::string& novel_id,
                                                          int number) = 0;
  // The row's text, "" when the row is missing.
  virtual std::string content_of(const std::string& chapter_id) = 0;
  // Deletes the row and moves every later chapter (and chapter node) down by
  // one. Throws when the delete cannot be queued.
  virtual void delete_(const std::string& chapter_id) = 0;
  // For a chapter number without a row (a chapter node never saved): moves
  // every later chapter (and chapter node) down by one as a delete would.
  virtual void close_number(const std::string& novel_id, int number) = 0;
};

}  // namespace vellumor::domain
