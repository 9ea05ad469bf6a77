#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "domain/novel/generation_preferences.h"

namespace vellumor::domain {
class Novel;
}

namespace vellumor::application {

// A chapter as the novel record lists it: no status, outline or hint.
struct NovelChapterRow {
  std::string id;
  int number = 0;
  std::string title;
  std::string content;
  std::int64_t word_count = 0;  // code points of the content
  // The content was found well-formed UTF-8 while counting: its JSON text
  // is written without checking it again.
  bool content_valid = false;
};

// The one JSON shape of a novel that the novel routes and the chapter
// creation route answer with. Field order is the JSON key order.
struct NovelDTO {
  std::string id;
  std::string title;
  std::string author;
  int target_chapters = 0;
  std::string stage;  // the public stage (public_stage.h)
  std::string premise;
  std::vector<NovelChapterRow> chapters;  // number ascending
  std::int64_t total_word_count = 0;
  std::string slug;  // always the id
  bool has_bible = false;
  bool has_outline = false;
  std::string autopilot_status = "stopped";
  bool auto_approve_mode = false;
  std::string locked_genre;         // preference, else the genre of the premise's genre line
  std::string locked_world_preset;  // preference, else the world tone of that line
  std::string locked_story_structure;
  std::string locked_pacing_control;
  std::string locked_writing_style;
  std::string locked_special_requirements;
  int target_words_per_chapter = 2500;
  domain::GenerationPreferences generation_prefs;

  // From a novel whose chapter list has been filled; has_bible and
  // has_outline false.
  static NovelDTO from_domain(const domain::Novel& novel);
  // The same, moving the chapters' texts out of a novel no longer needed.
  static NovelDTO from_domain(domain::Novel&& novel);

  nlohmann::ordered_json to_json() const;
  // The compact text of to_json(), byte for byte, written straight from the
  // fields: a long book's record is megabytes, and a JSON tree of it would
  // copy every chapter again.
  std::string to_json_text() const;
};

}  // namespace vellumor::application
