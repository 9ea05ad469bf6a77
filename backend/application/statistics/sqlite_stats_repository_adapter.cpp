/*
 * Answers the statistics reads by turning database rows into manifests, outline entries, chapter
 * counts and progress records. Each method runs its query and its conversion inside read_or, which
 * logs an exception and returns the empty result chosen by that method. Nullable text and flag
 * cells are checked before use, while chapter numbers are read unchecked in the outline and
 * chapter lists, so a bad one fails that whole read.
 */
#include "application/statistics/sqlite_stats_repository_adapter.h"

#include <nlohmann/json.hpp>

#include "application/novels/public_stage.h"
#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/book_rows.h"
#include "infrastructure/persistence/repositories/chapter_word_figures.h"

namespace vellumor::application {

namespace {

auto& sqlite_stats_repository_adapter_log() {
  static auto logger = logging::get_logger("application.statistics");
  return logger;
}

// A cell that holds a text, else `fallback`.
std::string string_or(const nlohmann::json& value, const char* fallback = "") {
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// The slug is passed in because the two callers differ: the list uses the row's id, a single
// lookup echoes the text it was asked with.
BookManifest manifest_of(const nlohmann::json& row, const std::string& slug) {
  BookManifest manifest;
  manifest.slug = slug;
  manifest.title = string_or(row["title"]);
  manifest.author = string_or(row["author"], "未知作者");
  std::string current = string_or(row["current_stage"]);
  // Covers both a null and an empty stage, so public_stage gets a non-empty current stage.
  if (current.empty()) current = "planning";
  manifest.stage = public_stage(string_or(row["explicit_stage"]), current);
  // A null or non-integer target becomes 0, which planned_chapter_count treats as no target set.
  manifest.target_chapters =
      row["target_chapters"].is_number_integer() ? row["target_chapters"].get<std::int64_t>() : 0;
  return manifest;
}

// Runs the read and returns its result, or `empty` when it throws a std::exception. Row conversion
// has to happen inside `read`, or its exceptions would escape to the caller.
template <typename Result, typename Read>
Result read_or(Result empty, const char* what, const std::string& slug, Read read) {
  try {
    return read();
  } catch (const std::exception& e) {
    VLOG_ERROR(sqlite_stats_repository_adapter_log(), "Statistics read failed ({}, book '{}'): {}",
               what, slug, e.what());
    return empty;
  }
}

}  // namespace

// Both members use the same connection: reads_ for the row queries, db_ for the free persistence
// functions.
SqliteStatsRepositoryAdapter::SqliteStatsRepositoryAdapter(persistence::DatabaseConnection& db)
    : db_(db), reads_(db) {
  VLOG_INFO(sqlite_stats_repository_adapter_log(), "SqliteStatsRepositoryAdapter initialized");
}

std::vector<BookManifest> SqliteStatsRepositoryAdapter::get_all_book_manifests() {
  // The "*" only fills the book place in the error log, as this read concerns no single book.
  return read_or(std::vector<BookManifest>{}, "books", "*", [&] {
    std::vector<BookManifest> manifests;
    for (const auto& row : reads_.manifest_rows()) {
      manifests.push_back(manifest_of(row, string_or(row["id"])));
    }
    return manifests;
  });
}

std::optional<BookManifest> SqliteStatsRepositoryAdapter::get_book_manifest(
    const std::string& slug) {
  return read_or(std::optional<BookManifest>{}, "manifest", slug,
                 [&]() -> std::optional<BookManifest> {
                   auto row = reads_.manifest_row(slug);
                   // An unknown book and a failed read both give nullopt; only the failure is
                   // logged.
                   if (!row) return std::nullopt;
                   return manifest_of(*row, slug);
                 });
}

std::optional<std::vector<OutlineEntry>> SqliteStatsRepositoryAdapter::get_book_outline(
    const std::string& slug) {
  // Separates an unknown book, nullopt, from a known book without chapters, an empty list. A
  // failed manifest read also ends here.
  if (!get_book_manifest(slug)) return std::nullopt;
  return read_or(std::optional<std::vector<OutlineEntry>>{}, "outline", slug,
                 [&]() -> std::optional<std::vector<OutlineEntry>> {
                   std::vector<OutlineEntry> entries;
                   for (const auto& row : reads_.outline_rows(slug)) {
                     // get throws when the number is null, and read_or then gives up the whole
                     // outline rather than skipping one row.
                     entries.push_back(
                         {row["number"].get<std::int64_t>(), text::strip(string_or(row["title"]))});
                   }
                   return entries;
                 });
}

// Makes no manifest lookup, unlike get_book_outline: a slug that yields no rows gives an empty
// list, and nullopt is left to mean a failed read.
std::optional<std::vector<ChapterText>> SqliteStatsRepositoryAdapter::get_book_chapter_texts(
    const std::string& slug) {
  using Texts = std::optional<std::vector<ChapterText>>;
  return read_or(Texts{}, "chapter texts", slug, [&]() -> Texts {
    std::vector<ChapterText> chapters;
    for (const auto& row : reads_.chapter_text_rows(slug)) {
      ChapterText chapter;
      chapter.number = row["number"].get<std::int64_t>();
      chapter.title = text::strip(string_or(row["title"]));
      // Content and words stay nullopt when their cells are null, so a caller can tell a word
      // count that was not kept from a count of 0.
      if (row["content"].is_string()) chapter.content = row["content"].get<std::string>();
      if (row["content_words"].is_number_integer())
        chapter.words = row["content_words"].get<std::int64_t>();
      if (row["content_length"].is_number_integer())
        chapter.characters = row["content_length"].get<std::int64_t>();
      // The flags are expected as integers; null or another type counts as false.
      chapter.has_text =
          row["has_text"].is_number_integer() && row["has_text"].get<std::int64_t>() != 0;
      chapter.accepted =
          row["accepted"].is_number_integer() && row["accepted"].get<std::int64_t>() != 0;
      chapters.push_back(std::move(chapter));
    }
    return chapters;
  });
}

std::optional<domain::ChapterWordFigures> SqliteStatsRepositoryAdapter::get_book_word_figures(
    const std::string& slug) {
  using Figures = std::optional<domain::ChapterWordFigures>;
  // Passes the kept figures on without loading chapter rows here; a failure gives nullopt, not
  // figures of zero.
  return read_or(Figures{}, "chapter figures", slug,
                 [&]() -> Figures { return persistence::read_chapter_word_figures(db_, slug); });
}

std::optional<std::string> SqliteStatsRepositoryAdapter::get_chapter_content(
    const std::string& slug, std::int64_t chapter_number) {
  return read_or(std::optional<std::string>{}, "chapter content", slug,
                 [&]() -> std::optional<std::string> {
                   // A nullopt from the lookup passes through unchanged, so the result alone does
                   // not tell it from a failed read; the error log does.
                   return persistence::chapter_content(db_, slug, chapter_number);
                 });
}

std::optional<nlohmann::json> SqliteStatsRepositoryAdapter::get_chapter_progress_records(
    const std::string& slug) {
  // The failure value is an empty array inside the optional, so a failed read looks like a book
  // without progress and not like a repository that offers no records.
  return read_or(std::optional<nlohmann::json>{nlohmann::json::array()}, "progress", slug, [&] {
    nlohmann::json records = nlohmann::json::array();
    for (const auto& row : reads_.progress_rows(slug)) {
      // A null or empty updated_at gives way to created_at. The chosen cell is copied with its
      // stored type, whether number or text.
      const nlohmann::json& updated = row["updated_at"];
      const bool has_updated =
          !updated.is_null() && !(updated.is_string() && updated.get<std::string>().empty());
      records.push_back({{"chapter_id", row["number"]},
                         {"title", string_or(row["title"])},
                         {"content", string_or(row["content"])},
                         {"written_at", has_updated ? updated : row["created_at"]}});
    }
    return std::optional<nlohmann::json>(std::move(records));
  });
}

}  // namespace vellumor::application
