#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

// The records of the writing statistics. Each answers as a JSON object with
// its keys in declaration order; date-times are ISO-8601 local text without
// offset.
namespace vellumor::application {

struct GlobalStats {
  std::int64_t total_books = 0;
  std::int64_t total_chapters = 0;
  std::int64_t total_words = 0;
  std::int64_t total_characters = 0;
  // Stage text to number of books, in the order the stages were first met.
  std::vector<std::pair<std::string, std::int64_t>> books_by_stage;

  void add_book_in_stage(const std::string& stage);
  nlohmann::ordered_json to_json() const;
};

struct BookStats {
  std::string slug;
  std::string title;
  std::int64_t total_chapters = 0;
  std::int64_t completed_chapters = 0;
  std::int64_t planned_chapters = 0;  // planned_chapter_count (completion_rate.h)
  std::int64_t total_words = 0;
  std::int64_t avg_chapter_words = 0;
  double completion_rate = 0.0;  // 0.0..1.0, of the planned chapters
  std::string last_updated;

  // Throws std::invalid_argument "completed_chapters (c) cannot exceed
  // total_chapters (t)".
  void check() const;
  nlohmann::ordered_json to_json() const;
};

struct ChapterStats {
  std::int64_t chapter_id = 1;  // the chapter number
  std::string title;
  std::int64_t word_count = 0;
  std::int64_t character_count = 0;
  std::int64_t paragraph_count = 0;
  bool has_content = false;

  // Without content every count must be 0; throws std::invalid_argument
  // "<count> must be 0 when has_content is False, got <n>" for the first
  // that is not, in field order.
  void check() const;
  nlohmann::ordered_json to_json() const;
};

struct WritingProgress {
  std::string date;  // midnight of the day: "2026-01-01T00:00:00"
  std::int64_t words_written = 0;
  std::int64_t chapters_completed = 0;

  nlohmann::ordered_json to_json() const;
};

}  // namespace vellumor::application
