#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "domain/chapter/chapter_repository.h"

namespace vellumor::application {

// What the statistics know of a book.
struct BookManifest {
  std::string slug;  // as asked (the novel id)
  std::string title;
  std::string author;
  std::string stage;  // the public stage of the stored row
  std::int64_t target_chapters = 0;
};

// One chapter of a book's outline.
struct OutlineEntry {
  std::int64_t id = 0;  // the chapter number
  std::string title;    // trimmed
};

// A chapter's counts. The store keeps each text's word count and length with
// its row, so the figures of a long book never read its texts: `content` is
// there only for a row that keeps no word count (written by another path
// since the last start), to be counted from the text.
struct ChapterText {
  std::int64_t number = 0;
  std::string title;
  std::optional<std::string> content;  // nullopt for a stored null, and where `words` is kept
  std::optional<std::int64_t> words;   // the kept count, by text::count_words
  std::int64_t characters = 0;         // the kept length (code points up to a NUL)
  bool has_text = false;               // a text that is neither null nor empty
  bool accepted = false;               // its status is "completed"
};

// The reads the writing statistics are computed from. Every operation answers
// its empty result (nullopt or an empty list) when the store fails, after
// logging the failure.
class StatsRepository {
 public:
  virtual ~StatsRepository() = default;

  // Every book, newest created first, in one read.
  virtual std::vector<BookManifest> get_all_book_manifests() = 0;
  // The book whose id or slug is `slug`, or nullopt.
  virtual std::optional<BookManifest> get_book_manifest(const std::string& slug) = 0;
  // The book's chapters by number, or nullopt when there is no such book.
  virtual std::optional<std::vector<OutlineEntry>> get_book_outline(const std::string& slug) = 0;
  // The book's chapters with their counts by number, in one read; nullopt
  // when the read failed (a book whose chapters cannot be read has no
  // figures, rather than the figures of an empty book).
  virtual std::optional<std::vector<ChapterText>> get_book_chapter_texts(
      const std::string& slug) = 0;
  // The book's chapter and word figures as get_book_chapter_texts gives them
  // (a chapter of number 0 or without text adds no words); nullopt when the
  // read failed. A store answers them in one aggregate; the default reads
  // every chapter's counts.
  virtual std::optional<domain::ChapterWordFigures> get_book_word_figures(const std::string& slug);
  // The chapter's text, or nullopt when there is no row or its text is null.
  virtual std::optional<std::string> get_chapter_content(const std::string& slug,
                                                         std::int64_t chapter_number) = 0;
  // Maps of `chapter_id`, `title`, `content` and `written_at` per chapter by
  // number; nullopt when the repository offers no progress records.
  virtual std::optional<nlohmann::json> get_chapter_progress_records(const std::string& slug) = 0;
};

}  // namespace vellumor::application
