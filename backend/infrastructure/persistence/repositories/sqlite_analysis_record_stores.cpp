/*
 * Keeps simulated reader results and user-defined theme skills in SQLite and hands them back as
 * JSON rows. Inserts, updates and deletes go through routed_write, while reads query the database
 * handle; ensure_table instead runs its script on a connection it fetches and commits itself.
 * Simulation rows are only ever added here, so reads choose among several rows of a chapter by
 * created_at or by churn risk. A skill has one row per id: its two list columns become JSON text
 * on save and are decoded by skill_of on both read paths.
 */
#include "infrastructure/persistence/repositories/sqlite_analysis_record_stores.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "domain/shared/clock.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/json_columns.h"
#include "infrastructure/persistence/repositories/routed_write.h"
#include "infrastructure/persistence/repositories/row_values.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;
namespace col = json_columns;

auto& sqlite_analysis_record_stores_log() {
  static auto logger = logging::get_logger("persistence.analysis_records");
  return logger;
}

// The checks must stay in this order, since indexing a const JSON object by a missing key is
// undefined. Only a JSON number counts: a churn_risk of "80" given as a string yields the fallback
// 30.0, not 80.
double score(const json& scores, const char* key, double fallback) {
  if (!scores.is_object() || !scores.contains(key) || !scores[key].is_number()) return fallback;
  return scores[key].get<double>();
}

// A stored list column decoded; an empty value gives []. Text that is not JSON
// fails the read, as the skill's own data is broken then.
json skill_of(const Row& row) {
  json skill = row;
  // Only these two columns are decoded. beat_triggers stays plain text, matching save, which
  // writes it through its text helper and not through list_or_text.
  for (const char* column : {"compatible_genres", "audit_checks"}) {
    const std::string stored = col::text(row, column);
    skill[column] = stored.empty() ? json::array() : json::parse(stored);
  }
  return skill;
}

// Gives the text skill_of later parses. A missing or null value becomes "[]" and an array is
// serialized, but a string is stored as it stands, so it must already be JSON text or be empty to
// read back.
std::string list_or_text(const json& data, const char* key) {
  if (!data.contains(key) || data[key].is_null()) return "[]";
  const json& value = data[key];
  if (value.is_array()) return json_text::dump_unescaped(value);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

ReaderSimulationRepository::ReaderSimulationRepository(DatabaseConnection& db,
                                                       std::filesystem::path asset_dir)
    : db_(db), asset_dir_(std::move(asset_dir)) {}

void ReaderSimulationRepository::ensure_table() {
  const auto script = asset_dir_ / "migrations" / "add_reader_simulations.sql";
  if (!std::filesystem::exists(script)) {
    VLOG_WARN(sqlite_analysis_record_stores_log(), "迁移脚本不存在，跳过 ensure_table: {}",
              script.string());
    // Leaves without throwing, so the caller can't tell from the call whether the script ran.
    return;
  }
  try {
    // Binary mode passes the script's bytes on unchanged, with no newline translation on Windows.
    std::ifstream in(script, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto& connection = db_.get_connection();
    connection.execute_script(text.str());
    // The script runs outside routed_write, so this function has to commit its own work.
    connection.commit();
    VLOG_DEBUG(sqlite_analysis_record_stores_log(), "reader_simulations 表初始化完成");
  } catch (const std::exception& error) {
    VLOG_WARN(sqlite_analysis_record_stores_log(), "ensure_table 失败（可能表已存在）: {}",
              error.what());
  }
}

std::string ReaderSimulationRepository::save(std::string_view novel_id, int chapter_number,
                                             double overall_readability,
                                             std::string_view chapter_hook_strength,
                                             std::string_view pacing_verdict,
                                             const json& avg_scores,
                                             std::string_view feedbacks_json) {
  // A fresh id on each call makes this a plain insert: analysing the same chapter again adds a row
  // and leaves the earlier ones in place.
  const std::string id = ids::hex12();
  routed_write(
      db_,
      "INSERT INTO reader_simulations (id, novel_id, chapter_number, overall_readability, "
      "chapter_hook_strength, pacing_verdict, avg_suspense_retention, avg_thrill_score, "
      "avg_churn_risk, "
      "avg_emotional_resonance, feedbacks_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?)",
      json::array({id, novel_id, chapter_number, overall_readability, chapter_hook_strength,
                   pacing_verdict, score(avg_scores, "suspense_retention", 50.0),
                   score(avg_scores, "thrill_score", 50.0), score(avg_scores, "churn_risk", 30.0),
                   score(avg_scores, "emotional_resonance", 50.0), feedbacks_json,
                   domain::utcnow_iso()}));
  return id;
}

std::optional<json> ReaderSimulationRepository::get_latest(std::string_view novel_id,
                                                           int chapter_number) {
  return db_.fetch_one(
      "SELECT * FROM reader_simulations WHERE novel_id = ? AND chapter_number = ? ORDER BY "
      "created_at DESC LIMIT 1",
      json::array({novel_id, chapter_number}));
}

std::vector<json> ReaderSimulationRepository::list_by_novel(std::string_view novel_id) {
  // The inner query finds the newest created_at of each chapter, and the join brings back the full
  // row with that time. ?1 is bound once and used twice; the outer novel filter is needed because
  // the join compares only chapter and time, which another novel's row could share.
  return col::read_all(
      db_,
      "SELECT r.* FROM reader_simulations r JOIN (SELECT chapter_number, MAX(created_at) AS latest "
      "FROM reader_simulations WHERE novel_id = ?1 GROUP BY chapter_number) l "
      "ON r.chapter_number = l.chapter_number AND r.created_at = l.latest "
      "WHERE r.novel_id = ?1 ORDER BY r.chapter_number",
      json::array({novel_id}), &whole_row);
}

std::vector<json> ReaderSimulationRepository::get_high_churn_chapters(std::string_view novel_id,
                                                                      double threshold) {
  // The bound is inclusive: with the default threshold of 60.0, a stored risk of 60.0 is returned.
  // Older analyses of a chapter count too, so one chapter can appear more than once.
  return col::read_all(
      db_,
      "SELECT * FROM reader_simulations WHERE novel_id = ? AND avg_churn_risk >= ? "
      "ORDER BY avg_churn_risk DESC",
      json::array({novel_id, threshold}), &whole_row);
}

SqliteCustomSkillRepository::SqliteCustomSkillRepository(DatabaseConnection& db) : db_(db) {}

void SqliteCustomSkillRepository::save(const json& data) {
  // Checks presence only. A required key holding null passes and is stored as empty text by the
  // helper below.
  for (const char* key : {"id", "novel_id", "skill_key", "skill_name"}) {
    if (!data.is_object() || !data.contains(key))
      throw std::invalid_argument(std::string("'") + key + "'");
  }
  // Turns a value into column text: a string without its JSON quotes, anything else as its JSON
  // form (7 becomes "7"), and missing or null as "".
  const auto text = [&](const char* key) {
    return data.contains(key) && !data[key].is_null()
               ? (data[key].is_string() ? data[key].get<std::string>() : data[key].dump())
               : std::string();
  };
  // Taken once, so a new row starts with equal created_at and updated_at. On a conflict only
  // updated_at takes this value, as created_at and novel_id are absent from the update list.
  const std::string now = domain::utcnow_iso();
  routed_write(
      db_,
      "INSERT INTO custom_theme_skills (id, novel_id, skill_key, skill_name, skill_description, "
      "compatible_genres, context_prompt, beat_prompt, beat_triggers, audit_checks, created_at, "
      "updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
      "skill_key = excluded.skill_key, skill_name = excluded.skill_name, "
      "skill_description = excluded.skill_description, compatible_genres = "
      "excluded.compatible_genres, "
      "context_prompt = excluded.context_prompt, beat_prompt = excluded.beat_prompt, "
      "beat_triggers = excluded.beat_triggers, audit_checks = excluded.audit_checks, "
      "updated_at = excluded.updated_at",
      json::array({text("id"), text("novel_id"), text("skill_key"), text("skill_name"),
                   text("skill_description"), list_or_text(data, "compatible_genres"),
                   text("context_prompt"), text("beat_prompt"), text("beat_triggers"),
                   list_or_text(data, "audit_checks"), now, now}));
}

std::vector<json> SqliteCustomSkillRepository::list_by_novel(std::string_view novel_id) {
  return col::read_all(db_,
                       "SELECT * FROM custom_theme_skills WHERE novel_id = ? ORDER BY created_at",
                       json::array({novel_id}), &skill_of);
}

std::optional<json> SqliteCustomSkillRepository::get_by_id(std::string_view skill_id) {
  const auto row =
      db_.fetch_one("SELECT * FROM custom_theme_skills WHERE id = ?", json::array({skill_id}));
  if (!row) return std::nullopt;
  return skill_of(*row);
}

bool SqliteCustomSkillRepository::delete_(std::string_view skill_id) {
  // The row count isn't looked at, so deleting an unknown id answers the same as deleting a stored
  // one.
  routed_write(db_, "DELETE FROM custom_theme_skills WHERE id = ?", json::array({skill_id}));
  return true;
}

}  // namespace vellumor::persistence
