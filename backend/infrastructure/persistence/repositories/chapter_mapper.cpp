/*
 * Builds chapters from stored rows and converts them to and from a plain map. Rows have two
 * readers: chapter_from_columns takes values by column index from a stepped row, and
 * chapter_from_row looks them up by name in a generic JSON row. The first hands over to the second
 * when the number isn't an integer, and both share status_of, so a change to one reader's rules
 * has to be made in the other too. ChapterMapper is separate from both: it works on a smaller map
 * and refuses bad values instead of replacing them.
 */
#include "infrastructure/persistence/repositories/chapter_mapper.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "common/text/unicode.h"
#include "domain/shared/record_fields.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/repositories/row_view_columns.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A missing column, a null and a value that isn't text all give an empty string.
std::string string_or_empty(const json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing column reads as the new chapter's value; a stored null stays null.
std::optional<double> tension_or_default(const json& row, const char* key,
                                         std::optional<double> missing) {
  auto it = row.find(key);
  if (it == row.end()) return missing;
  // A stored text also gives no value here, not the default.
  return it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
}

// The composite score falls back to the default tension when its column is absent, whereas
// dimension_of leaves an absent dimension unset.
std::optional<double> composite_of(const json& row) {
  return tension_or_default(row, "tension_score", domain::Chapter::kDefaultTension);
}
std::optional<double> dimension_of(const json& row, const char* key) {
  return tension_or_default(row, key, std::nullopt);
}

// The first line that starts with "#" after trimming, without its "#" marks
// and the blanks after them; empty when there is none.
std::string heading_of(const std::string& content) {
  // For "  ## 标题" the strip gives "## 标题", the first character that is not "#" is at index 2, and
  // trimming the rest gives "标题".
  for (const std::string& line : text::split(content, "\n")) {
    const std::string trimmed = text::strip(line);
    if (!text::starts_with(trimmed, "#")) continue;
    const std::size_t text_start = trimmed.find_first_not_of('#');
    // A line made up of "#" marks alone ends the search with an empty result, even if a real
    // heading follows; to_dict then uses the chapter's own title.
    return text_start == std::string::npos ? std::string()
                                           : text::lstrip(trimmed.substr(text_start));
  }
  return {};
}

// The row's text, moved out of it (the row is consumed).
std::string take_text(json& row, const char* key) {
  // The string left in the row is in a moved-from state, so each key should be taken once and not
  // read again afterwards.
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? std::move(it->get_ref<std::string&>())
                                            : std::string();
}

// The columns chapter_from_columns reads, by index in chapter_select().
enum ChapterColumn : int {
  // The values are positions in the SELECT list, counted from 0. Adding or moving a column here
  // without the same change in chapter_select makes later fields read the wrong column.
  kId,
  kNovelId,
  kNumber,
  kTitle,
  kContent,
  kOutline,
  kStatus,
  kTensionScore,
  kPlotTension,
  kEmotionalTension,
  kPacingTension,
  kGenerationHint
};

std::optional<double> tension_of(const RowView& row, int column) {
  switch (row.kind(column)) {
    // SQLite may hold a whole score such as 50 as an integer, which is as valid as 50.0.
    case RowView::Kind::kInteger:
      return static_cast<double>(row.integer(column));
    case RowView::Kind::kReal:
      return row.real(column);
    // Null, text and blob values all leave the tension unset, as in the generic reader.
    default:
      return std::nullopt;
  }
}

domain::ChapterStatus status_of(const std::string& text) {
  try {
    return domain::chapter_status_from_text(text);
  } catch (const std::invalid_argument&) {
    // Rows written by older versions may carry statuses that no longer exist.
    return domain::ChapterStatus::kDraft;
  }
}

}  // namespace

// Built once and returned by reference, so it stays valid for the whole run. The trailing space
// lets callers append a WHERE or ORDER BY clause.
const std::string& chapter_select() {
  static const std::string sql =
      "SELECT id, novel_id, number, title, content, outline, status, tension_score, plot_tension, "
      "emotional_tension, "
      "pacing_tension, generation_hint FROM chapters ";
  return sql;
}

// Expects a row stepped from chapter_select's columns in that order, since values are fetched by
// index and names are not checked.
domain::Chapter chapter_from_columns(const RowView& row) {
  // A number that is no integer (null, a real, a text) has its own
  // conversions and errors in the generic reader.
  if (row.kind(kNumber) != RowView::Kind::kInteger) return chapter_from_row(row.row());
  domain::Chapter chapter(text_of(row, kId), domain::NovelId(text_of(row, kNovelId)),
                          static_cast<int>(row.integer(kNumber)), text_of(row, kTitle),
                          text_of(row, kContent), text_of(row, kOutline),
                          status_of(text_of(row, kStatus)));
  chapter.tension_score = tension_of(row, kTensionScore);
  chapter.plot_tension = tension_of(row, kPlotTension);
  chapter.emotional_tension = tension_of(row, kEmotionalTension);
  chapter.pacing_tension = tension_of(row, kPacingTension);
  chapter.generation_hint = text_of(row, kGenerationHint);
  return chapter;
}

// Gives the same chapter as the const overload below but avoids copying the content, which can be
// long. The two must stay in step field by field.
domain::Chapter chapter_from_row(json&& row) {
  const domain::ChapterStatus status = status_of(string_or_empty(row, "status"));
  // A missing number becomes 0, but a stored null throws a JSON type error, and a real such as 3.7
  // is cut to 3. This is why chapter_from_columns sends such rows here.
  const int number = row.value("number", 0);
  domain::Chapter chapter(take_text(row, "id"), domain::NovelId(take_text(row, "novel_id")), number,
                          take_text(row, "title"), take_text(row, "content"),
                          take_text(row, "outline"), status);
  chapter.tension_score = composite_of(row);
  chapter.plot_tension = dimension_of(row, "plot_tension");
  chapter.emotional_tension = dimension_of(row, "emotional_tension");
  chapter.pacing_tension = dimension_of(row, "pacing_tension");
  chapter.generation_hint = take_text(row, "generation_hint");
  return chapter;
}

// Copies each text, so the caller's row stays intact and can be read again.
domain::Chapter chapter_from_row(const json& row) {
  const domain::ChapterStatus status = status_of(string_or_empty(row, "status"));
  domain::Chapter chapter(string_or_empty(row, "id"),
                          domain::NovelId(string_or_empty(row, "novel_id")), row.value("number", 0),
                          string_or_empty(row, "title"), string_or_empty(row, "content"),
                          string_or_empty(row, "outline"), status);
  chapter.tension_score = composite_of(row);
  chapter.plot_tension = dimension_of(row, "plot_tension");
  chapter.emotional_tension = dimension_of(row, "emotional_tension");
  chapter.pacing_tension = dimension_of(row, "pacing_tension");
  chapter.generation_hint = string_or_empty(row, "generation_hint");
  return chapter;
}

// The heading in the content wins over the stored title: a chapter titled "A" whose text begins "#
// B" is written with the title "B". The word count is taken from the chapter object at the time of
// the call.
ordered_json ChapterMapper::to_dict(const domain::Chapter& chapter) {
  std::string title = heading_of(chapter.content());
  if (title.empty()) title = chapter.title;
  return {{"id", chapter.id()},           {"novel_id", chapter.novel_id.value()},
          {"number", chapter.number},     {"title", title},
          {"content", chapter.content()}, {"word_count", chapter.word_count().value()}};
}

domain::Chapter ChapterMapper::from_dict(const ordered_json& map) {
  namespace f = domain::record_fields;
  try {
    f::require(map, {"id", "novel_id", "number", "title", "content", "word_count"});
    // Outline, status, tensions and generation hint are not read from the map and stay as the
    // constructor sets them, so to_dict followed by from_dict doesn't preserve them.
    return domain::Chapter(f::text(map, "id"), domain::NovelId(f::text(map, "novel_id")),
                           f::integer(map, "number", 0), f::text(map, "title"),
                           f::text(map, "content"));
  } catch (const std::invalid_argument&) {
    // Called inside the handler, while the caught exception is still the current one. Two handlers
    // are needed because the JSON library's exceptions don't derive from std::invalid_argument.
    f::rethrow_as_damaged(kRecord);
  } catch (const nlohmann::json::exception&) {
    f::rethrow_as_damaged(kRecord);
  }
}

}  // namespace vellumor::persistence
