/*
 * Converts novels between the domain object, the `novels` table and a plain map with chapters. For
 * reading rows there are two paths that must agree: `novel_from_columns` takes values by position
 * from a row selected with `novel_select()`, and hands rows with unusual value types to the
 * generic `novel_from_row`. `novel_to_row` produces the full row for writing, and the two patch
 * functions check and convert single columns. `NovelMapper` is separate from the table: its map
 * carries the chapters and `stage`, and a damaged map is reported as one kind of error.
 */
#include "infrastructure/persistence/repositories/novel_mapper.h"

#include <stdexcept>
#include <string>

#include "common/json/json_reader.h"
#include "common/json/json_text.h"
#include "domain/shared/record_fields.h"
#include "infrastructure/persistence/database/novel_listing_query.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/repositories/nullable_value.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Empty audit values are stored as null, so that "no audit yet" has one form.
json audit_json(const ordered_json& value) {
  // An empty object or array counts as empty too. Nothing is lost, because `novel_from_columns`
  // reads null back as an empty object for the scores and an empty array for the issues.
  if (value.is_null() || value.empty()) return nullptr;
  return json_text::dump_escaped(value);
}

// A column's index in kNovelColumns, which novel_select() keeps; a name
// that is no column does not compile.
consteval int column_of(std::string_view name) {
  for (std::size_t i = 0; i < kNovelColumns.size(); ++i) {
    if (kNovelColumns[i] == name) return static_cast<int>(i);
  }
  throw std::logic_error("no such novel column");
}

// Must hold each column that `novel_from_columns` reads with `integer` or `integer_or`. A real in
// a column missing from this list would not reach the generic reader but silently read as the
// fallback.
constexpr std::array kIntegerColumns = {
    column_of("target_chapters"),          column_of("current_act"),
    column_of("current_chapter_in_act"),   column_of("max_auto_chapters"),
    column_of("current_auto_chapters"),    column_of("last_chapter_tension"),
    column_of("consecutive_error_count"),  column_of("current_beat_index"),
    column_of("target_words_per_chapter"), column_of("last_audit_chapter_number"),
};
// Same rule for `optional_text`, which takes the text of any value that is not null without
// checking its type.
constexpr std::array kOptionalTextColumns = {column_of("last_audit_at"),
                                             column_of("audit_progress")};

// What the typed reader takes as it is. A real in an integer column, or a
// number or blob where an optional text belongs, has conversions of its own
// in the generic reader.
bool plain_novel_row(const RowView& row) {
  // One unusual value sends the whole row to the generic reader: a `current_act` stored as 2.0 is
  // enough. Text in an integer column does not count as unusual and later reads as the fallback.
  for (int column : kIntegerColumns) {
    if (row.kind(column) == RowView::Kind::kReal) return false;
  }
  for (int column : kOptionalTextColumns) {
    const RowView::Kind kind = row.kind(column);
    if (kind != RowView::Kind::kNull && kind != RowView::Kind::kText) return false;
  }
  return true;
}

// Each reads a column as novel_from_row reads the same value.
struct NovelColumns {
  // Borrowed, so this view must not outlive the row it reads.
  const RowView& row;

  std::string text(int column, std::string_view fallback = "") const {
    return row.kind(column) == RowView::Kind::kText ? std::string(row.text(column))
                                                    : std::string(fallback);
  }
  std::optional<int> integer(int column) const {
    // Null and text both give no value; reals were already turned away by `plain_novel_row`.
    if (row.kind(column) != RowView::Kind::kInteger) return std::nullopt;
    return static_cast<int>(row.integer(column));
  }
  int integer_or(int column, int fallback) const { return integer(column).value_or(fallback); }
  std::optional<double> real(int column) const {
    // SQLite may hold a whole number as an integer even where a fraction is expected, so both
    // kinds are accepted: a similarity stored as 1 reads as 1.0.
    switch (row.kind(column)) {
      case RowView::Kind::kInteger:
        return static_cast<double>(row.integer(column));
      case RowView::Kind::kReal:
        return row.real(column);
      default:
        return std::nullopt;
    }
  }
  bool flag_or(int column, bool fallback) const {
    const auto value = real(column);
    // Any number other than zero is true; null or text gives the fallback.
    return value ? *value != 0.0 : fallback;
  }
  std::optional<std::string> optional_text(int column) const {
    // Only null and text arrive here, because `plain_novel_row` rejects other kinds in these
    // columns.
    if (row.kind(column) == RowView::Kind::kNull) return std::nullopt;
    return std::string(row.text(column));
  }
  // Empty audit texts read as no audit, as novel_from_row normalises them.
  ordered_json parsed_or(int column, ordered_json fallback) const {
    if (row.kind(column) != RowView::Kind::kText || row.text(column).empty()) return fallback;
    return json_read::parse_ordered(
        row.text(column));  // a bad text fails the read, as it does generically
  }
  template <typename Enum, typename Parse>
  Enum enumeration_or(int column, Enum fallback, Parse parse) const {
    if (row.kind(column) != RowView::Kind::kText) return fallback;
    // A text the parser does not know, reported as `invalid_argument`, reads as the fallback, so
    // the book still loads. Other exceptions pass through.
    try {
      return parse(row.text(column));
    } catch (const std::invalid_argument&) {
      return fallback;
    }
  }
};

// Most books keep the same preferences text (the defaults as saved), and its
// parse was most of a book's read: the last text each thread parsed is kept
// with its preferences, one entry, so nothing grows.
domain::GenerationPreferences preferences_of(std::string_view stored) {
  // Being per thread, the entry needs no lock.
  thread_local std::string last_text;
  thread_local domain::GenerationPreferences last_preferences;
  thread_local bool known = false;
  // `known` covers the first call on a thread: `last_text` starts out empty and would otherwise
  // match an empty column before anything was parsed.
  if (!known || stored != last_text) {
    // Parsing comes before the text is remembered. If it throws, the entry still pairs the
    // previous text with the previous preferences.
    last_preferences = domain::GenerationPreferences::from_json(stored);
    last_text.assign(stored.data(), stored.size());
    known = true;
  }
  // Returned by value, so a caller that changes its novel's preferences does not alter the kept
  // entry.
  return last_preferences;
}

}  // namespace

// Lists the columns in `kNovelColumns` order, which is what makes the positions from `column_of`
// valid; a hand-written SELECT in another order would put values into the wrong fields. The text
// is built once, on first use.
const std::string& novel_select() {
  static const std::string sql = [] {
    std::string text = "SELECT ";
    for (std::string_view column : kNovelColumns) {
      // "SELECT " is 7 characters long, so the first column gets no comma and each later one does.
      if (text.size() > 7) text += ", ";
      text += column;
    }
    return text + " FROM novels ";
  }();
  return sql;
}

// Expects a row selected with `novel_select()`, since columns are found by position and not by
// name.
domain::Novel novel_from_columns(const RowView& row) {
  if (!plain_novel_row(row)) return novel_from_row(row.row());
  const NovelColumns c{row};
  domain::Novel novel(domain::NovelId(c.text(column_of("id"))), c.text(column_of("title")),
                      c.text(column_of("author")), c.integer_or(column_of("target_chapters"), 0));
  novel.premise = c.text(column_of("premise"));
  novel.autopilot_status = c.enumeration_or(
      column_of("autopilot_status"), domain::AutopilotStatus::kStopped,
      [](std::string_view text) { return domain::autopilot_status_from_text(text); });
  novel.auto_approve_mode = c.flag_or(column_of("auto_approve_mode"), false);
  novel.current_stage =
      c.enumeration_or(column_of("current_stage"), domain::NovelStage::kPlanning,
                       [](std::string_view text) { return domain::novel_stage_from_text(text); });
  // The fallback here and in the similar lines below is the value the new novel already has, so a
  // null column keeps the domain's own default instead of becoming 0.
  novel.current_act = c.integer_or(column_of("current_act"), novel.current_act);
  novel.current_chapter_in_act =
      c.integer_or(column_of("current_chapter_in_act"), novel.current_chapter_in_act);
  novel.max_auto_chapters = c.integer_or(column_of("max_auto_chapters"), novel.max_auto_chapters);
  novel.current_auto_chapters =
      c.integer_or(column_of("current_auto_chapters"), novel.current_auto_chapters);
  novel.last_chapter_tension =
      c.integer_or(column_of("last_chapter_tension"), novel.last_chapter_tension);
  novel.consecutive_error_count =
      c.integer_or(column_of("consecutive_error_count"), novel.consecutive_error_count);
  novel.current_beat_index =
      c.integer_or(column_of("current_beat_index"), novel.current_beat_index);
  novel.target_words_per_chapter =
      c.integer_or(column_of("target_words_per_chapter"), novel.target_words_per_chapter);
  novel.beats_completed = c.flag_or(column_of("beats_completed"), false);
  // No fallback here: a null stays "no value", which differs from chapter 0 or a similarity of 0.
  novel.last_audit_chapter_number = c.integer(column_of("last_audit_chapter_number"));
  novel.last_audit_similarity = c.real(column_of("last_audit_similarity"));
  novel.last_audit_at = c.optional_text(column_of("last_audit_at"));
  novel.audit_progress = c.optional_text(column_of("audit_progress"));
  novel.last_audit_drift_alert = c.flag_or(column_of("last_audit_drift_alert"), false);
  // The one flag here that reads as true when the column is null; the others read as false.
  novel.last_audit_narrative_ok = c.flag_or(column_of("last_audit_narrative_ok"), true);
  novel.last_audit_vector_stored = c.flag_or(column_of("last_audit_vector_stored"), false);
  novel.last_audit_foreshadow_stored = c.flag_or(column_of("last_audit_foreshadow_stored"), false);
  novel.last_audit_triples_extracted = c.flag_or(column_of("last_audit_triples_extracted"), false);
  novel.last_audit_quality_scores =
      c.parsed_or(column_of("last_audit_quality_scores"), ordered_json::object());
  novel.last_audit_issues = c.parsed_or(column_of("last_audit_issues"), ordered_json::array());
  // A null column arrives as an empty text, so `GenerationPreferences::from_json` has to deal with
  // that case.
  novel.generation_prefs = preferences_of(c.text(column_of("generation_prefs_json")));
  return novel;
}

// Accepts exactly the names in `kNovelColumns`, case included, except `id`, so a patch cannot
// change which novel a row belongs to.
bool is_novel_patch_column(std::string_view column) {
  if (column == "id") return false;
  for (std::string_view known : kNovelColumns) {
    if (known == column) return true;
  }
  return false;
}

// Covers the table's columns only: the novel's chapters and its `stage` are not part of the row.
// Flags become 1 or 0 and enums their text, the forms `novel_from_columns` reads back.
json novel_to_row(const domain::Novel& novel, std::string_view now) {
  const std::string& id = novel.novel_id.value();
  json row = json::object();
  row["id"] = id;
  row["title"] = novel.title;
  // The slug is simply the novel's id, so a change of title does not affect it.
  row["slug"] = id;
  row["author"] = novel.author;
  row["target_chapters"] = novel.target_chapters;
  row["premise"] = novel.premise;
  row["autopilot_status"] = std::string(domain::to_text(novel.autopilot_status));
  row["auto_approve_mode"] = novel.auto_approve_mode ? 1 : 0;
  row["current_stage"] = std::string(domain::to_text(novel.current_stage));
  row["current_act"] = novel.current_act;
  row["current_chapter_in_act"] = novel.current_chapter_in_act;
  row["max_auto_chapters"] = novel.max_auto_chapters;
  row["current_auto_chapters"] = novel.current_auto_chapters;
  row["last_chapter_tension"] = novel.last_chapter_tension;
  row["consecutive_error_count"] = novel.consecutive_error_count;
  row["current_beat_index"] = novel.current_beat_index;
  row["beats_completed"] = novel.beats_completed ? 1 : 0;
  row["last_audit_chapter_number"] = nullable(novel.last_audit_chapter_number);
  row["last_audit_similarity"] = nullable(novel.last_audit_similarity);
  row["last_audit_drift_alert"] = novel.last_audit_drift_alert ? 1 : 0;
  row["last_audit_narrative_ok"] = novel.last_audit_narrative_ok ? 1 : 0;
  row["last_audit_at"] = nullable(novel.last_audit_at);
  row["last_audit_vector_stored"] = novel.last_audit_vector_stored ? 1 : 0;
  row["last_audit_foreshadow_stored"] = novel.last_audit_foreshadow_stored ? 1 : 0;
  row["last_audit_triples_extracted"] = novel.last_audit_triples_extracted ? 1 : 0;
  row["last_audit_quality_scores"] = audit_json(novel.last_audit_quality_scores);
  row["last_audit_issues"] = audit_json(novel.last_audit_issues);
  row["target_words_per_chapter"] = novel.target_words_per_chapter;
  row["audit_progress"] = nullable(novel.audit_progress);
  row["generation_prefs_json"] = json_text::dump_unescaped(novel.generation_prefs.to_dict());
  // Both times are `now`. A caller updating an existing novel must leave `created_at` out of its
  // statement, or the original creation time is lost.
  row["created_at"] = std::string(now);
  row["updated_at"] = std::string(now);
  return row;
}

domain::Novel novel_from_row(const json& row) {
  // Works on a copy because an empty audit text has to become null before the generic builder sees
  // it; the typed reader does the same in `parsed_or`.
  json normalised = row;
  for (const char* key : {"last_audit_quality_scores", "last_audit_issues"}) {
    auto it = normalised.find(key);
    if (it != normalised.end() && it->is_string() && it->get_ref<const std::string&>().empty())
      *it = nullptr;
  }
  return build_novel_from_dict(normalised);
}

// Brings a patch value into the form the table holds: true becomes 1, an object or array becomes
// its JSON text, and other values such as numbers, texts and null pass unchanged.
json novel_patch_value(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_object() || value.is_array()) return json_text::dump_escaped(value);
  return json(value);
}

// Writes the fields `from_dict` reads back, chapters with their full text included. Autopilot,
// audit and preference fields are left out and so do not survive a round trip through this map.
ordered_json NovelMapper::to_dict(const domain::Novel& novel) {
  ordered_json chapters = ordered_json::array();
  for (const domain::Chapter& chapter : novel.chapters) {
    chapters.push_back({{"id", chapter.id()},
                        {"novel_id", chapter.novel_id.value()},
                        {"number", chapter.number},
                        {"title", chapter.title},
                        {"content", chapter.content()},
                        {"word_count", chapter.word_count().value()}});
  }
  return {{"id", novel.novel_id.value()},   {"title", novel.title},
          {"author", novel.author},         {"target_chapters", novel.target_chapters},
          {"premise", novel.premise},       {"stage", std::string(domain::to_text(novel.stage))},
          {"chapters", std::move(chapters)}};
}

domain::Novel NovelMapper::from_dict(const ordered_json& map) {
  namespace f = domain::record_fields;
  // The `try` spans the whole conversion, so a missing field, a wrong JSON type and an unknown
  // stage all end in the handlers below.
  try {
    f::require(map, {"id", "title", "author", "target_chapters", "stage"});
    domain::Novel novel(domain::NovelId(f::text(map, "id")), f::text(map, "title"),
                        f::text(map, "author"), f::integer(map, "target_chapters", 0));
    novel.premise = f::text(map, "premise");
    // Stricter than reading from the table: an unknown stage is an error here, whereas
    // `enumeration_or` falls back.
    novel.stage = domain::novel_stage_from_text(f::text(map, "stage"));
    const auto chapters = map.find("chapters");
    // A map without chapters, or with null there, gives a novel without chapters; it is not
    // damaged.
    if (chapters != map.end() && !chapters->is_null()) {
      for (const ordered_json& chapter : *chapters) {
        // Collects all the missing names before failing, so one message shows them together: a
        // chapter lacking its title and content ends in "title, content". An entry that is not an
        // object lists all six. `word_count` must be present even though its value is not used.
        std::string missing;
        for (const char* key : {"id", "novel_id", "number", "title", "content", "word_count"}) {
          if (chapter.is_object() && chapter.contains(key)) continue;
          missing += missing.empty() ? key : std::string(", ") + key;
        }
        if (!missing.empty()) throw std::invalid_argument(kChapterMissingFields + missing);
        // The stored word count is not trusted: the chapter counts its own text.
        novel.add_chapter(domain::Chapter(f::text(chapter, "id"),
                                          domain::NovelId(f::text(chapter, "novel_id")),
                                          f::integer(chapter, "number", 0),
                                          f::text(chapter, "title"), f::text(chapter, "content")));
      }
    }
    return novel;
  } catch (const std::invalid_argument&) {
    // Both handlers lead to the same call, so a caller sees one kind of failure whether a field
    // was invalid or the JSON library rejected a type.
    f::rethrow_as_damaged(kRecord);
  } catch (const nlohmann::json::exception&) {
    f::rethrow_as_damaged(kRecord);
  }
}

}  // namespace vellumor::persistence
