#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::engine::autopilot {

// What a start of the autopilot will do with the book's chapters, told to the
// author before anything is written.
struct ChapterOutlook {
  static constexpr std::size_t kNamedKept = 10;

  int first_to_write = 1;  // the first chapter the autopilot writes
  std::vector<int> kept;   // the author's chapters it leaves alone, at most kNamedKept, ascending
  int kept_count = 0;      // all of them
  std::vector<int>
      drafted;  // the autopilot's own chapters with text before first_to_write, at most kNamedKept
  int drafted_count = 0;  // all of them

  // "将从第 3 章写起；第 1、2 章已有正文，保持不动"; with drafts of its own before it,
  // "将从第 7 章写起；第 1、2、3 章已有你的正文，第 4、5、6 章已有自动驾驶写的正文，均保持不动"
  std::string sentence() const;
  // `autopilot_first_chapter`, `autopilot_kept_chapters`, `autopilot_kept_chapter_count`.
  nlohmann::ordered_json fields() const;
};

// Reads the book's chapter nodes and rows (numbers and owners only, no text)
// the way the writing stage chooses: the first planned chapter the
// autopilot may write, else the one after every planned or written chapter.
// Throws the database's errors.
ChapterOutlook read_chapter_outlook(persistence::DatabaseConnection& db,
                                    const std::string& novel_id);

}  // namespace vellumor::engine::autopilot
