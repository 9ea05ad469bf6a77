#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/word_count.h"
#include "domain/chapter/chapter.h"
#include "domain/chapter/chapter_status.h"
#include "domain/shared/identifiers.h"

namespace vellumor::domain {

// What a book's record shows of a chapter: views that hold only while the
// visit they are handed to runs.
struct ChapterListing {
  std::string_view id;
  int number = 0;
  std::string_view title;
  std::string_view content;
  // The text's word count when the store keeps it with the row (and then
  // `content` may be left empty), or -1: count `content`.
  std::int64_t words = -1;
};

// What a chapter list shows of a chapter without its text: views that hold
// only while the visit they are handed to runs.
struct ChapterHeading {
  std::string_view id;
  int number = 0;
  std::string_view title;
  std::string_view status;  // "draft", "reviewing" or "completed"
  std::int64_t words = 0;   // the text's word count (text::count_words)
};

// A book's chapter figures, its words counted by text::count_words.
struct ChapterWordFigures {
  std::int64_t chapters = 0;  // rows, with or without text
  std::int64_t written = 0;   // chapters whose text counts at least one word
  std::int64_t words = 0;
  // Chapters with text whose status is "completed": accepted by the author
  // or passed by the autopilot's audit, the chapters a book counts as done.
  std::int64_t accepted = 0;
  bool operator==(const ChapterWordFigures&) const = default;
};

// Store of the chapters of all novels.
class ChapterRepository {
 public:
  virtual ~ChapterRepository() = default;

  // Inserts the chapter or updates its row; the stored novel and number of an
  // existing row never change through save.
  virtual void save(const Chapter& chapter) = 0;
  // The chapter, or nullopt when no row has this id.
  virtual std::optional<Chapter> get_by_id(const ChapterId& chapter_id) = 0;
  // The novel's chapters in ascending number order.
  virtual std::vector<Chapter> list_by_novel(const NovelId& novel_id) = 0;
  virtual bool exists(const ChapterId& chapter_id) = 0;
  // The novel's chapters in ascending number order, as list_by_novel finds
  // them, handed to `visit` one by one without building them: a long book
  // is megabytes of text. A store reads only the listed columns; the default
  // reads the whole book.
  virtual void visit_listing(const NovelId& novel_id,
                             const std::function<void(const ChapterListing&)>& visit) {
    for (const auto& chapter : list_by_novel(novel_id)) {
      visit(ChapterListing{chapter.id(), chapter.number, chapter.title, chapter.content()});
    }
  }

  // The novel's chapters in ascending number order, as list_by_novel finds
  // them, without their text: a long book's list is what its workbench
  // opens with. A store reads the kept word counts (and a text only where
  // none is kept); the default reads the whole book.
  virtual void visit_headings(const NovelId& novel_id,
                              const std::function<void(const ChapterHeading&)>& visit) {
    for (const auto& chapter : list_by_novel(novel_id)) {
      visit(ChapterHeading{chapter.id(), chapter.number, chapter.title, to_text(chapter.status),
                           text::count_words(chapter.content())});
    }
  }

  // The novel's chapter with this number. A store answers it with one row;
  // the default reads the whole book.
  virtual std::optional<Chapter> find_by_number(const NovelId& novel_id, int number) {
    for (auto& chapter : list_by_novel(novel_id)) {
      if (chapter.number == number) return std::move(chapter);
    }
    return std::nullopt;
  }
  // find_by_number() with the text left empty, for a caller that replaces
  // it. A store does not read the text; the default does.
  virtual std::optional<Chapter> find_by_number_without_text(const NovelId& novel_id, int number) {
    return find_by_number(novel_id, number);
  }
  // Stores the chapter's text and its time of change and leaves every other
  // stored field as it is, so a text write needs no fresh copy of the rest
  // of the row; a row that is gone is stored whole, as save() would. A store
  // writes only those columns; the default stores the whole row.
  virtual void save_text(const Chapter& chapter) { save(chapter); }
  // Puts `content` in place of the text of the novel's chapter with this
  // number, leaving every other stored field as it is, and answers that
  // chapter with its new text; nullopt, with nothing written, when the novel
  // has no such chapter. `queued` runs once the write is handed on, before it
  // is awaited. A store finds and writes the row in one statement and answers
  // once it is committed; the default reads the row and stores its text
  // (save_text).
  virtual std::optional<Chapter> replace_text(const NovelId& novel_id, int number,
                                              std::string content,
                                              const std::function<void()>& queued) {
    auto chapter = find_by_number_without_text(novel_id, number);
    if (!chapter) return std::nullopt;
    chapter->update_content(std::move(content));
    save_text(*chapter);
    if (queued) queued();
    return chapter;
  }
  // replace_text() for a save that names what it replaces: nothing is
  // written, and nullopt answered, unless the chapter with this number still
  // is `expected_id` and, when `expected_content` is given, still holds that
  // text. A store checks and writes in one statement, so that no other
  // writer's delete or text lands between the check and the write; the
  // default reads the row first.
  virtual std::optional<Chapter> replace_text_if_unchanged(const NovelId& novel_id, int number,
                                                           std::string content,
                                                           const std::string& expected_id,
                                                           const std::string* expected_content,
                                                           const std::function<void()>& queued) {
    auto chapter = find_by_number(novel_id, number);
    if (!chapter || chapter->id() != expected_id) return std::nullopt;
    if (expected_content != nullptr && chapter->content() != *expected_content) return std::nullopt;
    chapter->update_content(std::move(content));
    save_text(*chapter);
    if (queued) queued();
    return chapter;
  }
  // The novel's chapters numbered `first` to `last` (both included) in
  // ascending number. A store reads only that window; the default reads the
  // whole book.
  virtual std::vector<Chapter> list_by_number_range(const NovelId& novel_id, int first, int last) {
    std::vector<Chapter> window;
    for (auto& chapter : list_by_novel(novel_id)) {
      if (chapter.number >= first && chapter.number <= last) window.push_back(std::move(chapter));
    }
    return window;
  }
  // At most `limit` of the novel's chapters numbered above `after`, in
  // ascending number: a long book read a few chapters at a time, whatever
  // gaps its numbers have. A store reads only those rows; the default reads
  // the whole book.
  virtual std::vector<Chapter> list_after_number(const NovelId& novel_id, int after,
                                                 std::size_t limit) {
    std::vector<Chapter> window;
    for (auto& chapter : list_by_novel(novel_id)) {
      if (chapter.number > after && window.size() < limit) window.push_back(std::move(chapter));
    }
    return window;
  }
  // How many chapters the novel has. A store counts rows; the default reads
  // the whole book.
  virtual std::size_t count_by_novel(const NovelId& novel_id) {
    return list_by_novel(novel_id).size();
  }
  // The chapters of every listed novel, by novel id, each in ascending number
  // order (novels without chapters may be absent). A store answers it in one
  // query; the default asks per novel.
  virtual std::map<std::string, std::vector<Chapter>> list_by_novels(
      const std::vector<NovelId>& novel_ids) {
    std::map<std::string, std::vector<Chapter>> chapters;
    for (const auto& novel_id : novel_ids) chapters[novel_id.value()] = list_by_novel(novel_id);
    return chapters;
  }
  // The chapters of every listed novel, as list_by_novels finds them, handed
  // to `visit` with their novel's id without building them. For a list that
  // shows counts only: a store answers each chapter's kept word count and
  // reads a text only where no count is kept, in one query; the default
  // builds the chapters and hands their texts to count.
  virtual void visit_listings(
      const std::vector<NovelId>& novel_ids,
      const std::function<void(std::string_view novel_id, const ChapterListing&)>& visit) {
    for (const auto& [novel_id, chapters] : list_by_novels(novel_ids)) {
      for (const auto& chapter : chapters) {
        visit(novel_id,
              ChapterListing{chapter.id(), chapter.number, chapter.title, chapter.content()});
      }
    }
  }
  // The novel's figures. A store sums the counts it keeps with its rows,
  // reading no text that has one; the default counts every text.
  virtual ChapterWordFigures word_figures(const NovelId& novel_id) {
    ChapterWordFigures figures;
    for (const auto& chapter : list_by_novel(novel_id)) {
      const std::int64_t words = chapter.word_count().value();
      ++figures.chapters;
      if (words > 0) ++figures.written;
      if (words > 0 && chapter.status == ChapterStatus::kCompleted) ++figures.accepted;
      figures.words += words;
    }
    return figures;
  }
  // Deletes the chapter and renumbers every later chapter and every chapter
  // reference of the book. A chapter that does not exist is no error.
  virtual void delete_(const ChapterId& chapter_id) = 0;
};

}  // namespace vellumor::domain
