#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vellumor::application {

// The per-book figures of the workbench's top bar. Lengths are the chapters'
// word counts (text::count_words), as in the statistics routes.
struct BookStatistics {
  std::string slug;  // the novel id as given
  std::string title;
  std::int64_t total_chapters = 0;
  std::int64_t completed_chapters = 0;  // chapters with any text
  std::int64_t planned_chapters = 0;    // planned_chapter_count (completion_rate.h)
  std::int64_t total_words = 0;
  std::int64_t avg_chapter_words = 0;  // rounded down; 0 without chapters
  double completion_rate = 0.0;        // of the planned chapters (the book's target)
  std::string stage;                   // the explicit stage
  std::string last_updated;            // now, ISO-8601 UTC with "+00:00"

  nlohmann::ordered_json to_json() const;
};

}  // namespace vellumor::application
