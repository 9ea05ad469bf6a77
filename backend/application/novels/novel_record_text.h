#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vellumor::domain {
struct ChapterListing;
}

namespace vellumor::application {

struct NovelChapterRow;
struct NovelDTO;

// A chapter text's word count (text::count_words) and
// whether it is valid UTF-8, found in one pass.
struct CountedText {
  std::int64_t words = 0;
  bool valid_utf8 = false;
};
CountedText count_chapter_text(std::string_view content);

// The compact JSON text of a novel record (NovelDTO::to_json_text) written
// in one pass into the answer's own buffer: the fields before the chapter
// list, then each chapter as it comes (a long book's chapters straight from
// the store, never gathered first), then the fields after it.
class NovelRecordText {
 public:
  // Whether the chapters carry their text. The book list leaves it out: it
  // shows counts only, and with every book's text a list of a few hundred
  // books was megabytes per read. kNoList leaves the list itself out (the
  // record has no "chapters"); the chapters added still count in words().
  enum class ChapterText { kIncluded, kLeftOut, kNoList };

  // Writes the fields of `novel` before its chapter list; at least `reserve`
  // bytes are reserved at once (the pages of a large reserve that are never
  // written are never taken). `novel` must outlive the writer.
  NovelRecordText(const NovelDTO& novel, std::size_t reserve,
                  ChapterText text = ChapterText::kIncluded);

  // A chapter whose word count (text::count_words) is
  // measured here, its UTF-8 checked in the same pass; added to words().
  void add(std::string_view id, int number, std::string_view title, std::string_view content);
  // A chapter whose word count is already known.
  void add(const NovelChapterRow& row);
  // A chapter as its store lists it: with the word count the store keeps
  // (only the UTF-8 of a text written here is checked), or counted here
  // where the store keeps none; added to words().
  void add(const domain::ChapterListing& chapter);
  // Forgets every chapter added so far and their words.
  void drop_chapters();
  // The words of the chapters added by add(id, number, title, content) and
  // add(listing).
  std::int64_t words() const { return words_; }

  // The whole text, with `total_word_count` after the chapters; the text
  // not yet handed out when a sink is set.
  std::string finish(std::int64_t total_word_count) &&;

  // From now on, hands the text written so far to `sink` whenever it holds
  // `batch` bytes or more, so that a long book's record is never held whole.
  // Chapters handed out can no longer be dropped.
  void hand_out(std::function<void(std::string_view)> sink, std::size_t batch);
  bool handed_out_any() const { return handed_out_; }

 private:
  void write_chapter(std::string_view id, int number, std::string_view title,
                     std::string_view content, bool valid_utf8, std::int64_t word_count);

  const NovelDTO& novel_;
  const ChapterText text_;
  std::string out_;
  std::size_t chapters_start_ = 0;  // just past the list's '['
  bool any_chapter_ = false;
  std::function<void(std::string_view)> sink_;
  std::size_t batch_ = 0;
  bool handed_out_ = false;
  std::int64_t words_ = 0;
};

// The size of the last record of a novel (remember_record_size), or 0: what
// to reserve for its next one. A hint only, kept for a few recently answered
// novels; a record larger than its reserve grows as any text does.
std::size_t last_record_size(std::string_view novel_id);
void remember_record_size(std::string_view novel_id, std::size_t size);
// What to reserve for a novel's next record: its last size with a little
// room, and `growth` bytes added to the book since; 0 when it is unknown.
std::size_t record_reserve(std::string_view novel_id, std::size_t growth);

}  // namespace vellumor::application
