/*
 * Keeps chapter reviews in a SQLite table, one row per novel and chapter number, and turns them
 * into DTOs. Reading replaces unusable columns with defaults, and writing uses a single upsert
 * whose answer is put together in memory instead of being read back.
 */
#include "application/novels/chapter_review_store.h"

#include <nlohmann/json.hpp>

#include "common/time/timestamps.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::application {

namespace {

std::optional<timestamps::Clock::time_point> read_time(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return timestamps::parse(value.get<std::string>());
}

std::string text_or(const nlohmann::json& value, const char* fallback) {
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

}  // namespace

SqliteChapterReviewStore::SqliteChapterReviewStore(persistence::DatabaseConnection& db) : db_(db) {}

std::optional<ChapterReviewDTO> SqliteChapterReviewStore::get(const std::string& novel_id,
                                                              int chapter_number) {
  auto row = db_.fetch_one(
      "SELECT status, memo, created_at, updated_at FROM chapter_reviews WHERE novel_id = ? AND "
      "chapter_number = ?",
      nlohmann::json::array({novel_id, chapter_number}));
  if (!row) return std::nullopt;
  ChapterReviewDTO review;
  review.status = text_or((*row)["status"], "draft");
  review.memo = text_or((*row)["memo"], "");
  // The creation time is settled first because an unreadable update time falls back to it.
  review.created_at = read_time((*row)["created_at"]).value_or(timestamps::Clock::now());
  review.updated_at = read_time((*row)["updated_at"]).value_or(review.created_at);
  return review;
}

ChapterReviewDTO SqliteChapterReviewStore::upsert(const std::string& novel_id, int chapter_number,
                                                  const std::string& status,
                                                  const std::string& memo) {
  // One clock reading serves both columns and the answer, so a first review has equal creation and
  // update times.
  const auto now = timestamps::Clock::now();
  const std::string now_text = timestamps::iso_utc_naive(now);
  // Read before the write to learn the creation time for the answer. The conflict branch below
  // leaves created_at out of its SET list, so the row keeps it too.
  const auto stored = get(novel_id, chapter_number);
  db_.execute(
      "INSERT INTO chapter_reviews (novel_id, chapter_number, status, memo, created_at, "
      "updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(novel_id, chapter_number) DO UPDATE SET "
      "status = excluded.status, memo = excluded.memo, updated_at = excluded.updated_at",
      nlohmann::json::array({novel_id, chapter_number, status, memo, now_text, now_text}));
  db_.commit();
  return ChapterReviewDTO{status, memo, stored ? stored->created_at : now, now};
}

}  // namespace vellumor::application
