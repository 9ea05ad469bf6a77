/*
 * Stores the per-chapter results of two text checks, style scores and anti-AI audits, and hands
 * them back as JSON objects. Both upserts follow the same path: id_for finds the chapter's stored
 * id or makes one, then a single INSERT with ON CONFLICT adds the row or refreshes its measures,
 * and the id is returned. Style scores wait for their write, while audits are routed. The lists
 * and the map of an audit are kept as JSON text: json_or encodes them on the way in and
 * decoded_audit decodes them on the way out.
 */
#include "infrastructure/persistence/repositories/sqlite_chapter_analysis_stores.h"

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/json_columns.h"
#include "infrastructure/persistence/repositories/routed_write.h"
#include "infrastructure/persistence/repositories/row_values.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;
namespace col = json_columns;

// The stored id of the chapter's row, or a fresh one for a new row.
std::string id_for(DatabaseConnection& db, const char* sql, std::string_view novel_id,
                   int chapter_number, const char* column) {
  // The look-up has to come before the upsert, because a conflict leaves the id column as it was:
  // a fresh uuid for a chapter that already has a row would reach the caller without being stored.
  // The column argument must name the one that the SQL selects.
  const auto row = db.fetch_one(sql, json::array({novel_id, chapter_number}));
  return row ? col::text(*row, column) : ids::uuid4();
}

json decoded_audit(const Row& row) {
  // Starts from a copy of the row, so plain columns, and JSON columns skipped in the loop, pass
  // through unchanged.
  json out = row;
  for (const char* column : {"category_distribution", "top_patterns", "recommendations",
                             "improvement_suggestions", "hits_detail"}) {
    const auto& value = row.contains(column) ? row[column] : json();
    // A null or empty column is left as it stands and does not become an empty list or map.
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) continue;
    const bool is_map = std::string_view(column) == "category_distribution";
    // With exceptions off, parse answers a discarded value for bad text instead of throwing. The
    // text "[1," in top_patterns thus becomes [], and a broken category_distribution becomes {},
    // so the caller still gets the expected kind of value.
    json parsed = json::parse(value.get<std::string>(), nullptr, false);
    out[column] = parsed.is_discarded() ? (is_map ? json::object() : json::array()) : parsed;
  }
  return out;
}

// Encodes a report field as text for its column. An absent field is written as its fallback, so
// missing top_patterns are stored as [] and read back as an empty list; a field that is present
// but holds JSON null is written as null.
std::string json_or(const std::optional<json>& value, json fallback) {
  return json_text::dump_unescaped(value.value_or(std::move(fallback)));
}

}  // namespace

// ---------------------------------------------------------------- style scores

SqliteChapterStyleScoreRepository::SqliteChapterStyleScoreRepository(DatabaseConnection& db)
    : db_(db) {}

std::string SqliteChapterStyleScoreRepository::upsert(std::string_view novel_id, int chapter_number,
                                                      double adjective_density,
                                                      double avg_sentence_length,
                                                      int sentence_count,
                                                      std::optional<double> similarity_score) {
  const std::string id = id_for(
      db_, "SELECT score_id FROM chapter_style_scores WHERE novel_id = ? AND chapter_number = ?",
      novel_id, chapter_number, "score_id");
  // Waits for the write: the drift alert read next must see this row.
  db_.execute_and_wait(
      "INSERT INTO chapter_style_scores (score_id, novel_id, chapter_number, adjective_density, "
      "avg_sentence_length, sentence_count, similarity_score) VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(novel_id, chapter_number) DO UPDATE SET adjective_density = "
      "excluded.adjective_density, "
      "avg_sentence_length = excluded.avg_sentence_length, sentence_count = "
      "excluded.sentence_count, "
      "similarity_score = excluded.similarity_score, computed_at = CURRENT_TIMESTAMP",
      json::array({id, novel_id, chapter_number, adjective_density, avg_sentence_length,
                   sentence_count, similarity_score ? json(*similarity_score) : json()}));
  return id;
}

std::optional<json> SqliteChapterStyleScoreRepository::get_by_chapter(std::string_view novel_id,
                                                                      int chapter_number) {
  return db_.fetch_one(
      "SELECT * FROM chapter_style_scores WHERE novel_id = ? AND chapter_number = ?",
      json::array({novel_id, chapter_number}));
}

std::vector<json> SqliteChapterStyleScoreRepository::list_by_novel(std::string_view novel_id,
                                                                   int limit) {
  // The limit cuts off the end of the book: with scores for chapters 1 to 10 and a limit of 3, the
  // answer is chapters 1, 2 and 3.
  return col::read_all(
      db_, "SELECT * FROM chapter_style_scores WHERE novel_id = ? ORDER BY chapter_number LIMIT ?",
      json::array({novel_id, limit}), &whole_row);
}

std::vector<json> SqliteChapterStyleScoreRepository::list_latest(std::string_view novel_id,
                                                                 int limit) {
  // The inner query sorts downwards so that LIMIT keeps the highest chapters, and the outer one
  // restores reading order. With chapters 1 to 10 and a limit of 3, it picks 10, 9, 8 and returns
  // 8, 9, 10.
  return col::read_all(db_,
                       "SELECT * FROM (SELECT * FROM chapter_style_scores WHERE novel_id = ? "
                       "ORDER BY chapter_number DESC LIMIT ?) ORDER BY chapter_number",
                       json::array({novel_id, limit}), &whole_row);
}

// ---------------------------------------------------------------- anti-AI audits

SqliteAntiAiAuditRepository::SqliteAntiAiAuditRepository(DatabaseConnection& db) : db_(db) {}

std::string SqliteAntiAiAuditRepository::upsert(std::string_view novel_id, int chapter_number,
                                                const AntiAiAuditReport& r) {
  const std::string id =
      id_for(db_, "SELECT audit_id FROM anti_ai_audits WHERE novel_id = ? AND chapter_number = ?",
             novel_id, chapter_number, "audit_id");
  // The conflict branch overwrites the measures and restamps created_at, so after a repeated audit
  // that column tells when the latest one was stored, not the first. The audit id stays. The 16
  // bound values must keep the order of the column list.
  routed_execute(
      db_,
      "INSERT INTO anti_ai_audits (audit_id, novel_id, chapter_number, total_hits, critical_hits, "
      "warning_hits, "
      "info_hits, severity_score, overall_assessment, hit_density, critical_density, "
      "category_distribution, "
      "top_patterns, recommendations, improvement_suggestions, hits_detail) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(novel_id, "
      "chapter_number) DO UPDATE SET "
      "total_hits = excluded.total_hits, critical_hits = excluded.critical_hits, "
      "warning_hits = excluded.warning_hits, info_hits = excluded.info_hits, "
      "severity_score = excluded.severity_score, overall_assessment = excluded.overall_assessment, "
      "hit_density = excluded.hit_density, critical_density = excluded.critical_density, "
      "category_distribution = excluded.category_distribution, top_patterns = "
      "excluded.top_patterns, "
      "recommendations = excluded.recommendations, improvement_suggestions = "
      "excluded.improvement_suggestions, "
      "hits_detail = excluded.hits_detail, created_at = CURRENT_TIMESTAMP",
      json::array({id, novel_id, chapter_number, r.total_hits, r.critical_hits, r.warning_hits,
                   r.info_hits, r.severity_score, r.overall_assessment, r.hit_density,
                   r.critical_density, json_or(r.category_distribution, json::object()),
                   json_or(r.top_patterns, json::array()),
                   json_or(r.recommendations, json::array()),
                   json_or(r.improvement_suggestions, json::array()),
                   json_or(r.hits_detail, json::array())}));
  return id;
}

std::optional<json> SqliteAntiAiAuditRepository::get_by_chapter(std::string_view novel_id,
                                                                int chapter_number) {
  const auto row =
      db_.fetch_one("SELECT * FROM anti_ai_audits WHERE novel_id = ? AND chapter_number = ?",
                    json::array({novel_id, chapter_number}));
  // An empty answer means that no audit is stored, which differs from an audit that found nothing:
  // that one is a row with zero counts.
  if (!row) return std::nullopt;
  return decoded_audit(*row);
}

std::vector<json> SqliteAntiAiAuditRepository::list_by_novel(std::string_view novel_id, int limit) {
  return col::read_all(db_,
                       "SELECT * FROM (SELECT * FROM anti_ai_audits WHERE novel_id = ? "
                       "ORDER BY chapter_number DESC LIMIT ?) ORDER BY chapter_number",
                       json::array({novel_id, limit}), &decoded_audit);
}

std::vector<json> SqliteAntiAiAuditRepository::get_trend_data(std::string_view novel_id,
                                                              int last_n) {
  // Picks six columns, none of them stored as JSON text, so the rows need no decoding and go out
  // through whole_row.
  return col::read_all(
      db_,
      "SELECT * FROM (SELECT chapter_number, severity_score, hit_density, overall_assessment, "
      "critical_hits, total_hits FROM anti_ai_audits WHERE novel_id = ? "
      "ORDER BY chapter_number DESC LIMIT ?) ORDER BY chapter_number",
      json::array({novel_id, last_n}), &whole_row);
}

int SqliteAntiAiAuditRepository::delete_by_novel(std::string_view novel_id) {
  // The number of deleted rows is not collected from the routed write, so the 0 returned below
  // does not mean that nothing matched.
  routed_execute(db_, "DELETE FROM anti_ai_audits WHERE novel_id = ?", json::array({novel_id}));
  return 0;
}

}  // namespace vellumor::persistence
