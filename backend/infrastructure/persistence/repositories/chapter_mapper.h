#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "domain/chapter/chapter.h"

namespace vellumor::persistence {

class RowView;

// A stored `chapters` row as a chapter: a status that is no chapter status
// reads as draft, null texts as empty, a null tension as null, a missing
// composite column as 50.0 and a missing dimension column as null. The
// stored word count and times are not read.
domain::Chapter chapter_from_row(const nlohmann::json& row);
// The same, moving the texts out of a row that is not needed afterwards.
domain::Chapter chapter_from_row(nlohmann::json&& row);

// The same chapter read straight from a stepped row that selects
// chapter_select()'s columns, without building a generic row first. A row
// with a value of an unexpected storage class takes chapter_from_row, so
// both readers answer the same chapter and throw the same errors.
domain::Chapter chapter_from_columns(const RowView& row);

// "SELECT <the columns chapter_from_columns reads> FROM chapters ".
const std::string& chapter_select();

// A chapter to and from a plain map.
struct ChapterMapper {
  // What a damaged chapter's refusal names.
  static constexpr char kRecord[] = "章节";

  // `id`, `novel_id`, `number`, `title`, `content`, `word_count`. The title is
  // the first heading line of the content ("## 标题" gives "标题") when there
  // is a non-empty one, else the chapter's own title.
  static nlohmann::ordered_json to_dict(const domain::Chapter& chapter);

  // Throws domain::record_fields::DamagedRecordError naming the missing keys
  // of the six, and one naming the chapter with the first error for a bad
  // value. The given word count is not used.
  static domain::Chapter from_dict(const nlohmann::ordered_json& map);
};

}  // namespace vellumor::persistence
