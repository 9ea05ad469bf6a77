/*
 * Counts books per stage, checks the consistency of book and chapter figures, and writes the
 * statistics records as JSON. The checks are separate calls: to_json does not run them, so a
 * caller that wants them must call check itself.
 */
#include "application/statistics/stats_records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include "common/text/whole_message.h"

namespace vellumor::application {

// A linear search over a vector keeps the stages in first-met order, which a sorted map would
// lose. Adding "a", "b", "a" gives a=2, b=1.
void GlobalStats::add_book_in_stage(const std::string& stage) {
  for (auto& [name, count] : books_by_stage) {
    if (name == stage) {
      ++count;
      return;
    }
  }
  books_by_stage.emplace_back(stage, 1);
}

nlohmann::ordered_json GlobalStats::to_json() const {
  // ordered_json keeps insertion order, so the stages come out as they were met; plain
  // nlohmann::json would sort the keys.
  nlohmann::ordered_json stages = nlohmann::ordered_json::object();
  for (const auto& [name, count] : books_by_stage) stages[name] = count;
  return {{"total_books", total_books},
          {"total_chapters", total_chapters},
          {"total_words", total_words},
          {"total_characters", total_characters},
          {"books_by_stage", std::move(stages)}};
}

void BookStats::check() const {
  // Equal counts pass, so a finished book is valid; 5 completed of 4 throws.
  if (completed_chapters > total_chapters) {
    throw vellumor::text::InvalidArgument(
        fmt::format("completed_chapters ({}) cannot exceed total_chapters ({})", completed_chapters,
                    total_chapters));
  }
}

nlohmann::ordered_json BookStats::to_json() const {
  return {{"slug", slug},
          {"title", title},
          {"total_chapters", total_chapters},
          {"completed_chapters", completed_chapters},
          {"planned_chapters", planned_chapters},
          {"total_words", total_words},
          {"avg_chapter_words", avg_chapter_words},
          {"completion_rate", completion_rate},
          {"last_updated", last_updated}};
}

void ChapterStats::check() const {
  // Counts are only restricted for a chapter without content; with content, zeros are accepted
  // too.
  if (has_content) return;
  // The array order decides which count is reported: with words 3 and paragraphs 1, the message
  // names word_count.
  const std::pair<const char*, std::int64_t> counts[] = {{"word_count", word_count},
                                                         {"character_count", character_count},
                                                         {"paragraph_count", paragraph_count}};
  for (const auto& [name, value] : counts) {
    if (value != 0)
      throw vellumor::text::InvalidArgument(
          fmt::format("{} must be 0 when has_content is False, got {}", name, value));
  }
}

nlohmann::ordered_json ChapterStats::to_json() const {
  return {{"chapter_id", chapter_id},           {"title", title},
          {"word_count", word_count},           {"character_count", character_count},
          {"paragraph_count", paragraph_count}, {"has_content", has_content}};
}

nlohmann::ordered_json WritingProgress::to_json() const {
  return {
      {"date", date}, {"words_written", words_written}, {"chapters_completed", chapters_completed}};
}

}  // namespace vellumor::application
