#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/text/value_text.h"
#include "common/text/word_count.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/database/storage_state.h"
#include "infrastructure/persistence/database/text_length.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/queue/persistence_handlers.h"
#include "infrastructure/persistence/queue/persistence_queue.h"
#include "infrastructure/persistence/repositories/chapter_mapper.h"
#include "infrastructure/persistence/repositories/chapter_word_figures.h"
#include "infrastructure/persistence/repositories/routed_write.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

auto& sqlite_chapter_repository_log() {
  static auto logger = logging::get_logger("persistence.chapter_repository");
  return logger;
}

// Every column store() binds, as a new row; what an existing row takes of
// them follows it. The text's length is counted here and written with the
// text, so the triggers that keep it for other writers find nothing to mend:
// the single writer never walks the text to count it. Its word count goes
// with it, so that the book list never reads the text to show it, and the
// count's turn moves, so that the trigger keeps a count equal to the old one.
// The row's `word_count`, which the chapter summaries and the workbench read,
// takes the same count: an author's chapter never reads as empty there.
//
// A chapter is a row and a text, written together through the `chapters`
// view (which takes no upsert): the row is updated when it is there and
// inserted when it is not, in one transaction.
constexpr std::string_view kInsertMissingChapterSql =
    "INSERT INTO chapters (id, novel_id, number, title, content, outline, status, tension_score, "
    "plot_tension, "
    "emotional_tension, pacing_tension, generation_hint, created_at, updated_at, content_length, "
    "content_words, "
    "word_count) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?16 "
    "WHERE NOT EXISTS (SELECT 1 FROM chapter_rows WHERE id = ?1)";

// A text saved here is the author's (the desk, the chapter routes): the mark
// of the autopilot's unfinished chapter goes with any change of the text,
// and stays when only other columns change (an outline the pipeline stores).
constexpr std::string_view kKeepDraftMarkUnlessTextChanged =
    "CASE WHEN content IS ?5 THEN autopilot_draft ELSE 0 END";

const std::string kSaveSql =
    "UPDATE chapters SET title = ?4, content = ?5, content_length = ?15, "
    "content_words = ?16, word_count = ?16, "
    "content_words_turn = content_words_turn + 1, "
    "outline = ?6, status = ?7, tension_score = ?8, plot_tension = ?9, "
    "emotional_tension = ?10, pacing_tension = ?11, generation_hint = ?12, "
    "autopilot_draft = " +
    std::string(kKeepDraftMarkUnlessTextChanged) +
    ", "
    "updated_at = ?14 WHERE id = ?1";

const std::string kSaveTextSql =
    "UPDATE chapters SET content = ?5, content_length = ?15, content_words = ?16, "
    "word_count = ?16, content_words_turn = content_words_turn + 1, "
    "autopilot_draft = " +
    std::string(kKeepDraftMarkUnlessTextChanged) +
    ", "
    "updated_at = ?14 WHERE id = ?1";

// The text write of save_text() for the row found by novel and number,
// answering the columns chapter_from_row() reads, the text aside. The row
// is written first, while the old text still tells whether the text
// changed; the text follows in the same transaction, found as the row was.
constexpr std::string_view kReplaceTextSetSql =
    "UPDATE chapter_rows SET content_length = ?2, content_words = ?6, word_count = ?6, "
    "content_words_turn = content_words_turn + 1, "
    "autopilot_draft = CASE WHEN (SELECT content FROM chapter_texts WHERE chapter_id = "
    "chapter_rows.id) IS ?1 "
    "THEN autopilot_draft ELSE 0 END, updated_at = ?3 "
    "WHERE novel_id = ?4 AND number = ?5 ";
constexpr std::string_view kReplaceTextReturningSql =
    "RETURNING id, novel_id, number, title, outline, status, tension_score, plot_tension, "
    "emotional_tension, "
    "pacing_tension, generation_hint";
const std::string kReplaceTextSql =
    std::string(kReplaceTextSetSql) + std::string(kReplaceTextReturningSql);
// The same, only while the row is still the chapter and holds the text the
// save replaces: checked by the writer as it writes.
constexpr std::string_view kUnchangedTextCondition =
    "AND id = ?7 AND (?8 IS NULL OR COALESCE((SELECT content FROM chapter_texts WHERE chapter_id = "
    "?7), '') = ?8) ";
const std::string kReplaceUnchangedTextSql = std::string(kReplaceTextSetSql) +
                                             std::string(kUnchangedTextCondition) +
                                             std::string(kReplaceTextReturningSql);
// The text of the row the statement before wrote, found as it was (that
// statement left every text as it was) and by what it wrote there.
constexpr std::string_view kReplaceTextContentSql =
    "INSERT INTO chapter_texts (chapter_id, content) SELECT id, ?1 FROM chapter_rows WHERE "
    "novel_id = ?4 "
    "AND number = ?5 AND updated_at = ?3 AND content_words = ?6 ";
constexpr std::string_view kReplaceTextContentUpsert =
    "ON CONFLICT(chapter_id) DO UPDATE SET content = excluded.content";
const std::string kReplaceAnyTextContentSql =
    std::string(kReplaceTextContentSql) + std::string(kReplaceTextContentUpsert);
const std::string kReplaceUnchangedTextContentSql = std::string(kReplaceTextContentSql) +
                                                    std::string(kUnchangedTextCondition) +
                                                    std::string(kReplaceTextContentUpsert);

// A tension that was never scored is stored as null, not as a number.
json optional_number(const std::optional<double>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace

std::vector<domain::Chapter> SqliteChapterRepository::read_chapters(std::string_view where,
                                                                    const json& params) {
  std::vector<domain::Chapter> chapters;
  db_.get_connection().for_each_row(
      chapter_select() + std::string(where), params,
      [&](const RowView& row) { chapters.push_back(chapter_from_columns(row)); });
  return chapters;
}

std::optional<domain::Chapter> SqliteChapterRepository::read_chapter(std::string_view where,
                                                                     const json& params) {
  auto chapters = read_chapters(where, params);
  if (chapters.empty()) return std::nullopt;
  return std::move(chapters.front());
}

SqliteChapterRepository::SqliteChapterRepository(DatabaseConnection& db) : db_(db) {}

void SqliteChapterRepository::write(std::string_view sql, const json& params) {
  routed_write(db_, sql, params);
}

void SqliteChapterRepository::save(const domain::Chapter& chapter) { store(chapter, kSaveSql); }

void SqliteChapterRepository::save_text(const domain::Chapter& chapter) {
  store(chapter, kSaveTextSql);
}

void SqliteChapterRepository::store(const domain::Chapter& chapter, std::string_view sql) {
  const std::string now = timestamps::iso_utc_naive();
  // Built in place and handed on: the chapter's text is copied once, into
  // the statement's parameters, whether it runs here or on the writer.
  json params = json::array();
  auto& list = params.get_ref<json::array_t&>();
  list.reserve(16);
  list.emplace_back(chapter.id());
  list.emplace_back(chapter.novel_id.value());
  list.emplace_back(chapter.number);
  list.emplace_back(chapter.title);
  list.emplace_back(chapter.content());
  list.emplace_back(chapter.outline);
  list.emplace_back(std::string(domain::to_text(chapter.status)));
  list.emplace_back(optional_number(chapter.tension_score));
  list.emplace_back(optional_number(chapter.plot_tension));
  list.emplace_back(optional_number(chapter.emotional_tension));
  list.emplace_back(optional_number(chapter.pacing_tension));
  list.emplace_back(chapter.generation_hint);
  list.emplace_back(now);
  list.emplace_back(now);
  list.emplace_back(sqlite_text_length(chapter.content()));
  list.emplace_back(text::count_words(chapter.content()));
  db_.transaction([&](StatementExecutor& executor) {
    executor.execute(sql, params);
    executor.execute(kInsertMissingChapterSql, params);
  });
  VLOG_INFO(sqlite_chapter_repository_log(), "Saved chapter: {}", chapter.id());
}

std::optional<domain::Chapter> SqliteChapterRepository::get_by_id(
    const domain::ChapterId& chapter_id) {
  return read_chapter("WHERE id = ?", json::array({chapter_id.value()}));
}

std::optional<domain::Chapter> SqliteChapterRepository::get_by_novel_and_number(
    const domain::NovelId& novel_id, int number) {
  return read_chapter("WHERE novel_id = ? AND number = ?", json::array({novel_id.value(), number}));
}

std::optional<domain::Chapter> SqliteChapterRepository::replace_text(
    const domain::NovelId& novel_id, int number, std::string content,
    const std::function<void()>& queued) {
  return write_text(kReplaceTextSql, kReplaceAnyTextContentSql, novel_id, number,
                    std::move(content), nullptr, queued);
}

std::optional<domain::Chapter> SqliteChapterRepository::replace_text_if_unchanged(
    const domain::NovelId& novel_id, int number, std::string content,
    const std::string& expected_id, const std::string* expected_content,
    const std::function<void()>& queued) {
  const ExpectedRow expected{expected_id, expected_content};
  return write_text(kReplaceUnchangedTextSql, kReplaceUnchangedTextContentSql, novel_id, number,
                    std::move(content), &expected, queued);
}

std::optional<domain::Chapter> SqliteChapterRepository::write_text(
    const std::string& sql, const std::string& text_sql, const domain::NovelId& novel_id,
    int number, std::string content, const ExpectedRow* expected,
    const std::function<void()>& queued) {
  json params = json::array();
  auto& list = params.get_ref<json::array_t&>();
  list.reserve(8);
  list.emplace_back(content);
  list.emplace_back(sqlite_text_length(content));
  list.emplace_back(timestamps::iso_utc_naive());
  list.emplace_back(novel_id.value());
  list.emplace_back(number);
  list.emplace_back(text::count_words(content));
  if (expected != nullptr) {
    list.emplace_back(expected->id);
    if (expected->content != nullptr) {
      list.emplace_back(*expected->content);
    } else {
      list.emplace_back(nullptr);
    }
  }
  Rows rows;
  try {
    rows = db_.execute_returning_then_and_wait(sql, text_sql, std::move(params), queued);
  } catch (const SqliteError& e) {
    // Said as every other write path says it: nothing of the text was kept.
    if (is_storage_full_code(e.code())) throw StorageFullError();
    throw;
  }
  if (rows.empty()) return std::nullopt;
  domain::Chapter chapter = chapter_from_row(std::move(rows.front()));
  chapter.update_content(std::move(content));
  VLOG_INFO(sqlite_chapter_repository_log(), "Saved chapter: {}", chapter.id());
  return chapter;
}

std::vector<domain::Chapter> SqliteChapterRepository::list_by_novel(
    const domain::NovelId& novel_id) {
  return read_chapters("WHERE novel_id = ? ORDER BY number ASC", json::array({novel_id.value()}));
}

std::vector<domain::Chapter> SqliteChapterRepository::list_by_number_range(
    const domain::NovelId& novel_id, int first, int last) {
  return read_chapters("WHERE novel_id = ? AND number BETWEEN ? AND ? ORDER BY number ASC",
                       json::array({novel_id.value(), first, last}));
}

std::vector<domain::Chapter> SqliteChapterRepository::list_after_number(
    const domain::NovelId& novel_id, int after, std::size_t limit) {
  return read_chapters("WHERE novel_id = ? AND number > ? ORDER BY number ASC LIMIT ?",
                       json::array({novel_id.value(), after, static_cast<std::int64_t>(limit)}));
}

std::size_t SqliteChapterRepository::count_by_novel(const domain::NovelId& novel_id) {
  const auto row = db_.fetch_one("SELECT COUNT(*) AS n FROM chapters WHERE novel_id = ?",
                                 json::array({novel_id.value()}));
  return row ? static_cast<std::size_t>((*row)["n"].get<std::int64_t>()) : 0;
}

std::size_t SqliteChapterRepository::count_written_by_novel(const domain::NovelId& novel_id) {
  const auto row = db_.fetch_one(
      "SELECT COUNT(*) AS n FROM chapters WHERE novel_id = ? AND TRIM(COALESCE(content, ''), ' ' "
      "|| char(9, 10, 13)) <> ''",
      json::array({novel_id.value()}));
  return row ? static_cast<std::size_t>((*row)["n"].get<std::int64_t>()) : 0;
}

std::map<std::string, std::vector<domain::Chapter>> SqliteChapterRepository::list_by_novels(
    const std::vector<domain::NovelId>& novel_ids) {
  std::map<std::string, std::vector<domain::Chapter>> chapters;
  if (novel_ids.empty()) return chapters;
  for (const auto& novel_id : novel_ids) chapters[novel_id.value()];
  // Column 1 is the novel id (chapter_select): chapters of books not asked
  // for are skipped before anything of them is copied.
  std::string novel_id;
  db_.get_connection().for_each_row(
      chapter_select() + "ORDER BY novel_id, number ASC", json::array(), [&](const RowView& row) {
        if (row.kind(1) != RowView::Kind::kText) return;
        const std::string_view id = row.text(1);
        novel_id.assign(id.data(), id.size());
        if (auto book = chapters.find(novel_id); book != chapters.end()) {
          book->second.push_back(chapter_from_columns(row));
        }
      });
  return chapters;
}

namespace {

// A listing row's columns from `first` on: id, number, title, content. Text
// or empty, and a number that is no integer converted, as
// chapter_from_columns maps the same columns.
domain::ChapterListing chapter_listing_of(const RowView& row, int first) {
  const auto text_of = [&row](int column) {
    return row.kind(column) == RowView::Kind::kText ? row.text(column) : std::string_view();
  };
  const int number = row.kind(first + 1) == RowView::Kind::kInteger
                         ? static_cast<int>(row.integer(first + 1))
                         : row.row().value("number", 0);
  return domain::ChapterListing{text_of(first), number, text_of(first + 2), text_of(first + 3)};
}

}  // namespace

void SqliteChapterRepository::visit_listing(
    const domain::NovelId& novel_id,
    const std::function<void(const domain::ChapterListing&)>& visit) {
  // The kept count comes with the text: counting a long book's words again
  // was a fifth of every read of it.
  db_.get_connection().for_each_row(
      "SELECT id, number, title, content, content_words FROM chapters WHERE novel_id = ? ORDER BY "
      "number ASC",
      json::array({novel_id.value()}), [&](const RowView& row) {
        domain::ChapterListing listing = chapter_listing_of(row, 0);
        if (row.kind(4) == RowView::Kind::kInteger) listing.words = row.integer(4);
        visit(listing);
      });
}

void SqliteChapterRepository::visit_headings(
    const domain::NovelId& novel_id,
    const std::function<void(const domain::ChapterHeading&)>& visit) {
  // Every column but the text is in the listing index, so a long book's list
  // never walks its texts' pages; a row without a kept count (written by a
  // path other than this store since the last start) is counted from its
  // text.
  db_.get_connection().for_each_row(
      "SELECT id, number, title, status, content_words, CASE WHEN content_words IS NULL THEN "
      "(SELECT content FROM chapter_texts WHERE chapter_id = chapter_rows.id) END "
      "FROM chapter_rows WHERE novel_id = ? ORDER BY number ASC",
      json::array({novel_id.value()}), [&](const RowView& row) {
        const auto text_of = [&row](int column) {
          return row.kind(column) == RowView::Kind::kText ? row.text(column) : std::string_view();
        };
        const int number =
            row.kind(1) == RowView::Kind::kInteger ? static_cast<int>(row.integer(1)) : 0;
        const std::int64_t words =
            row.kind(4) == RowView::Kind::kInteger ? row.integer(4) : text::count_words(text_of(5));
        const std::string_view status = text_of(3);
        visit(domain::ChapterHeading{text_of(0), number, text_of(2),
                                     status.empty() ? "draft" : status, words});
      });
}

void SqliteChapterRepository::visit_listings(
    const std::vector<domain::NovelId>& novel_ids,
    const std::function<void(std::string_view novel_id, const domain::ChapterListing&)>& visit) {
  if (novel_ids.empty()) return;
  std::unordered_set<std::string_view> asked;
  for (const auto& novel_id : novel_ids) asked.insert(novel_id.value());
  // A text is read only where its row keeps no count (written by a path
  // other than this store since the last start): a list of every book reads
  // a few hundred bytes per chapter, not its text. The other columns come
  // from the listing index alone: in the row the count sits after the text,
  // and reaching it walked every page of every chapter's text (some 30 ms
  // for 200 books of 25 chapters, all of it inside the list's read of the
  // WAL, which no truncation can pass).
  db_.get_connection().for_each_row(
      "SELECT novel_id, id, number, title, CASE WHEN content_words IS NULL THEN "
      "(SELECT content FROM chapter_texts WHERE chapter_id = chapter_rows.id) END, content_words "
      "FROM chapter_rows ORDER BY novel_id, number ASC",
      json::array(), [&](const RowView& row) {
        if (row.kind(0) != RowView::Kind::kText) return;
        const std::string_view novel_id = row.text(0);
        if (asked.count(novel_id) == 0) return;
        domain::ChapterListing listing = chapter_listing_of(row, 1);
        if (row.kind(5) == RowView::Kind::kInteger) listing.words = row.integer(5);
        visit(novel_id, listing);
      });
}

domain::ChapterWordFigures SqliteChapterRepository::word_figures(const domain::NovelId& novel_id) {
  return read_chapter_word_figures(db_, novel_id.value());
}

bool SqliteChapterRepository::exists(const domain::ChapterId& chapter_id) {
  return db_.fetch_one("SELECT 1 FROM chapters WHERE id = ?", json::array({chapter_id.value()}))
      .has_value();
}

void SqliteChapterRepository::delete_(const domain::ChapterId& chapter_id) {
  if (db_.is_direct_mode()) {
    execute_delete_on_writer(chapter_id);
    return;
  }
  const auto chapter = get_by_id(chapter_id);
  if (!chapter) {
    VLOG_WARN(sqlite_chapter_repository_log(), "Chapter not found for deletion: {}",
              chapter_id.value());
    return;
  }
  if (!enqueue_delete_chapter(chapter_id.value())) throw std::runtime_error(kDeleteNotQueued);
  VLOG_INFO(sqlite_chapter_repository_log(), "章节删除已入队 {} novel={} number={}",
            chapter_id.value(), chapter->novel_id.value(), chapter->number);
}

void SqliteChapterRepository::close_number(const std::string& novel_id, int number) {
  if (db_.is_direct_mode()) {
    execute_close_number_on_writer(novel_id, number);
    return;
  }
  PersistenceQueue& queue = get_persistence_queue();
  if (!queue.get_queue() ||
      !queue.push("delete_chapter", {{"novel_id", novel_id}, {"number", number}})) {
    throw std::runtime_error(kDeleteNotQueued);
  }
}

void SqliteChapterRepository::update_tension_score(std::string_view novel_id, int chapter_number,
                                                   double score) {
  if (!(score >= 0.0 && score <= 100.0)) {
    throw std::invalid_argument(domain::tension_score_out_of_range_message(score));
  }
  write(
      "UPDATE chapter_rows SET tension_score = ?, updated_at = ? WHERE novel_id = ? AND number = ?",
      json::array({score, timestamps::iso_utc_naive(), std::string(novel_id), chapter_number}));
  VLOG_INFO(sqlite_chapter_repository_log(), "Updated tension score for novel {} chapter {}: {}",
            novel_id, chapter_number, text::float_text(score));
}

void register_chapter_delete_handler() {
  add_persistence_handler("delete_chapter",
                          [](DatabaseConnection& db) -> PersistenceQueue::Handler {
                            return [&db](const json& payload) {
                              const auto it = payload.find("chapter_db_id");
                              if (it != payload.end() && it->is_string() &&
                                  !it->get_ref<const std::string&>().empty()) {
                                SqliteChapterRepository(db).execute_delete_on_writer(
                                    domain::ChapterId(it->get<std::string>()));
                                return;
                              }
                              const auto novel = payload.find("novel_id");
                              const auto number = payload.find("number");
                              if (novel == payload.end() || !novel->is_string() ||
                                  number == payload.end() || !number->is_number_integer()) {
                                return;
                              }
                              SqliteChapterRepository(db).execute_close_number_on_writer(
                                  novel->get<std::string>(), number->get<int>());
                            };
                          });
}

}  // namespace vellumor::persistence
