#pragma once

#include <nlohmann/json.hpp>

#include "domain/chapter/chapter.h"

namespace vellumor::persistence {

// A stored `chapters` row as a chapter: a status that is no chapter status
// reads as draft, null texts as empty, a missing tension column as 50.0. The
// stored word count and times are not read.
domain::Chapter chapter_from_row(const nlohmann::json& row);
// The same, moving the texts out of a row that is not needed afterwards.
domain::Chapter chapter_from_row(nlohmann::json&& row);

// A chapter to and from a plain map.
struct ChapterMapper {
  static constexpr char kMissingFields[] = "Missing required fields: ";
  static constexpr char kInvalidFormat[] = "Invalid chapter data format: ";

  // `id`, `novel_id`, `number`, `title`, `content`, `word_count`. The title is
  // the first heading line of the content ("## 标题" gives "标题") when there
  // is a non-empty one, else the chapter's own title.
  static nlohmann::ordered_json to_dict(const domain::Chapter& chapter);

  // Throws std::invalid_argument "Missing required fields: ..." naming the
  // missing keys of the six, and "Invalid chapter data format: <error>" for a
  // bad value. The given word count is not used.
  static domain::Chapter from_dict(const nlohmann::ordered_json& map);
};

}  // namespace vellumor::persistence
