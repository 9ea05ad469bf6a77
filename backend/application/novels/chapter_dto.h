#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vellumor::domain {
class Chapter;
}

namespace vellumor::application {

// A chapter as the user interface receives it. Field order is the JSON key
// order.
struct ChapterDTO {
  std::string id;
  std::string novel_id;
  int number = 0;
  std::string title;
  std::string content;
  std::int64_t word_count = 0;  // code points of the content (the domain's count)
  std::string status;           // "draft", "reviewing" or "completed"
  std::string generation_hint;  // "" when none

  static ChapterDTO from_domain(const domain::Chapter& chapter);
  // The same, taking the text over: a chapter is kilobytes of it.
  static ChapterDTO from_domain(domain::Chapter&& chapter);
  nlohmann::ordered_json to_json() const&;
  nlohmann::ordered_json to_json() &&;
};

// The rule-based structure analysis of a chapter's prose.
struct ChapterStructureDTO {
  std::int64_t word_count = 0;  // CJK ideographs of U+4E00..U+9FFF plus Latin words
  std::int64_t paragraph_count = 0;
  double dialogue_ratio = 0.0;  // two decimals, not capped at 1.0
  std::int64_t scene_count = 0;
  std::string pacing = "medium";  // "fast", "medium" or "slow"

  nlohmann::ordered_json to_dict() const;
  // Missing keys take the defaults 0, 0, 0.0, 0, "medium".
  static ChapterStructureDTO from_dict(const nlohmann::ordered_json& map);
};

// The author's sign-off of one chapter.
struct ChapterReviewDTO {
  using TimePoint = std::chrono::system_clock::time_point;

  std::string status;
  std::string memo;
  TimePoint created_at;
  TimePoint updated_at;

  // {status, memo, created_at, updated_at}, times as ISO-8601 UTC without offset.
  nlohmann::ordered_json to_json() const;
};

}  // namespace vellumor::application
