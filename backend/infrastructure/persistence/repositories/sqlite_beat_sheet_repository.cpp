/*
 * Persists beat sheets, voice fingerprints and voice samples. A beat sheet is one JSON document
 * per chapter, written and deleted inside with_connection and rebuilt scene by scene on read. A
 * fingerprint is one row per novel and point of view, replaced in place through routed_write once
 * its existing id has been looked up. Samples only accumulate: append_sample waits for its insert,
 * so a count or listing made afterwards can include the new row.
 */
#include "infrastructure/persistence/repositories/sqlite_beat_sheet_repository.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "common/time/timestamps.h"
#include "domain/shared/clock.h"
#include "domain/shared/record_fields.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/json_columns.h"
#include "infrastructure/persistence/repositories/routed_write.h"
#include "infrastructure/persistence/repositories/row_values.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace col = json_columns;
namespace fields = domain::record_fields;

auto& sqlite_beat_sheet_repository_log() {
  static auto logger = logging::get_logger("persistence.voice_vault");
  return logger;
}

// An absent value becomes JSON null, so the key still appears in the stored scene.
ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json();
}

// The five names checked first are the ones a stored scene must have. location, tone and
// transition_from_prev aren't among them, so scenes lacking those can still be read.
domain::Scene scene_of(const ordered_json& item) {
  fields::require(item, {"title", "goal", "pov_character", "estimated_words", "order_index"});
  return domain::Scene(
      fields::text(item, "title"), fields::text(item, "goal"), fields::text(item, "pov_character"),
      fields::optional_text(item, "location"), fields::optional_text(item, "tone"),
      fields::integer(item, "estimated_words", 0), fields::integer(item, "order_index", 0),
      fields::optional_text(item, "transition_from_prev"));
}

// The fingerprint row as the record the voice services read.
json fingerprint_of(const Row& row) {
  // Copies a fixed set of keys, so other columns of the row don't reach callers. A column the row
  // lacks becomes null, which means the record has the same shape either way.
  json record = json::object();
  for (const char* key :
       {"fingerprint_id", "novel_id", "pov_character_id", "adjective_density",
        "avg_sentence_length", "sentence_count", "sample_count", "last_updated"}) {
    record[key] = row.contains(key) ? row[key] : json();
  }
  return record;
}

// A null JSON value stands for SQL NULL in the parameter list. append_sample uses it for the scene
// type as well.
json pov_value(const std::optional<std::string>& pov) { return pov ? json(*pov) : json(); }

}  // namespace

// ---------------------------------------------------------------- beat sheets

SqliteBeatSheetRepository::SqliteBeatSheetRepository(DatabaseConnection& db) : db_(db) {}

void SqliteBeatSheetRepository::save(const domain::BeatSheet& sheet) {
  ordered_json scenes = ordered_json::array();
  for (const auto& s : sheet.scenes) {
    scenes.push_back({{"title", s.title},
                      {"goal", s.goal},
                      {"pov_character", s.pov_character},
                      {"location", text_or_null(s.location)},
                      {"tone", text_or_null(s.tone)},
                      {"estimated_words", s.estimated_words},
                      {"order_index", s.order_index},
                      {"transition_from_prev", text_or_null(s.transition_from_prev)}});
  }
  // id and chapter_id are repeated inside the document because get_by_chapter_id selects only the
  // data column and takes both from there. Whoever changes one of those columns must change the
  // document too.
  const ordered_json document = {
      {"id", sheet.id()},
      {"chapter_id", sheet.chapter_id},
      {"scenes", scenes},
      {"created_at", timestamps::iso_utc_with_offset(sheet.created_at())},
      {"updated_at", timestamps::iso_utc_with_offset(sheet.updated_at())}};
  // The conflict target is chapter_id, so saving a second sheet for a chapter overwrites the first
  // and takes over the new sheet's id. The row's updated_at is set by the database and is separate
  // from the updated_at inside the document.
  db_.with_connection([&](SqliteConnection& connection) {
    connection.execute(
        "INSERT INTO beat_sheets (id, chapter_id, data) VALUES (?, ?, ?) ON CONFLICT(chapter_id) "
        "DO UPDATE SET "
        "id = excluded.id, data = excluded.data, updated_at = CURRENT_TIMESTAMP",
        json::array({sheet.id(), sheet.chapter_id, json_text::dump_escaped(document)}));
  });
}

std::optional<domain::BeatSheet> SqliteBeatSheetRepository::get_by_chapter_id(
    std::string_view chapter_id) {
  const auto row =
      db_.fetch_one("SELECT data FROM beat_sheets WHERE chapter_id = ?", json::array({chapter_id}));
  if (!row) return std::nullopt;
  const ordered_json document = ordered_json::parse(col::text(*row, "data", "{}"));
  std::vector<domain::Scene> scenes;
  // A document without a scenes array gives a sheet with no scenes. The scenes keep their stored
  // array order; order_index isn't used to sort them here.
  if (const auto found = document.find("scenes"); found != document.end() && found->is_array()) {
    for (const auto& item : *found) scenes.push_back(scene_of(item));
  }
  return domain::BeatSheet(fields::text(document, "id"), fields::text(document, "chapter_id"),
                           std::move(scenes));
}

bool SqliteBeatSheetRepository::delete_by_chapter_id(std::string_view chapter_id) {
  bool deleted = false;
  db_.with_connection([&](SqliteConnection& connection) {
    // The flag is set inside the callback and tells whether a row was really removed, so deleting
    // a chapter that has no sheet answers false.
    deleted =
        connection
            .execute("DELETE FROM beat_sheets WHERE chapter_id = ?", json::array({chapter_id}))
            .rowcount() > 0;
  });
  return deleted;
}

bool SqliteBeatSheetRepository::exists(std::string_view chapter_id) {
  // Selects a constant, so the check neither loads nor parses the stored document.
  return db_.fetch_one("SELECT 1 FROM beat_sheets WHERE chapter_id = ?", json::array({chapter_id}))
      .has_value();
}

// ---------------------------------------------------------------- voice fingerprints

SqliteVoiceFingerprintRepository::SqliteVoiceFingerprintRepository(DatabaseConnection& db)
    : db_(db) {}

std::optional<json> SqliteVoiceFingerprintRepository::get_by_novel(
    std::string_view novel_id, const std::optional<std::string>& pov) {
  // Two statements are needed because in SQL "= NULL" is never true: the fingerprint stored
  // without a point of view can only be found with IS NULL.
  const auto row =
      pov ? db_.fetch_one(
                "SELECT * FROM voice_fingerprint WHERE novel_id = ? AND pov_character_id = ?",
                json::array({novel_id, *pov}))
          : db_.fetch_one(
                "SELECT * FROM voice_fingerprint WHERE novel_id = ? AND pov_character_id IS NULL",
                json::array({novel_id}));
  if (!row) return std::nullopt;
  return fingerprint_of(*row);
}

// All required keys are checked before the database is touched, so incomplete data throws and
// leaves the stored fingerprint as it was. Only presence is tested, not the type of the values.
std::string SqliteVoiceFingerprintRepository::upsert(std::string_view novel_id, const json& data,
                                                     const std::optional<std::string>& pov) {
  if (!data.is_object() || !data.contains("metrics") || !data.contains("sample_count")) {
    throw std::invalid_argument("fingerprint_data needs metrics and sample_count");
  }
  const json& metrics = data.at("metrics");
  for (const char* key : {"adjective_density", "avg_sentence_length", "sentence_count"}) {
    if (!metrics.is_object() || !metrics.contains(key))
      throw std::invalid_argument(std::string("metrics.") + key + " is required");
  }
  // The update branch below doesn't change fingerprint_id, so the stored id has to be read first
  // for the caller to get the id the row really has. A new UUID is made only when no row with a
  // text id is found.
  const auto existing = get_by_novel(novel_id, pov);
  const std::string id = existing && (*existing)["fingerprint_id"].is_string()
                             ? (*existing)["fingerprint_id"].get<std::string>()
                             : ids::uuid4();
  // SQLite's unique indexes treat NULLs as distinct, so the conflict target maps a missing point
  // of view to ''. Saving the novel-wide fingerprint twice thus updates one row. The target needs
  // a unique index on this same expression, or SQLite rejects the statement.
  routed_write(db_,
               "INSERT INTO voice_fingerprint (fingerprint_id, novel_id, pov_character_id, "
               "adjective_density, "
               "avg_sentence_length, sentence_count, sample_count) VALUES (?, ?, ?, ?, ?, ?, ?) "
               "ON CONFLICT(novel_id, IFNULL(pov_character_id, '')) DO UPDATE SET "
               "adjective_density = excluded.adjective_density, avg_sentence_length = "
               "excluded.avg_sentence_length, "
               "sentence_count = excluded.sentence_count, sample_count = excluded.sample_count, "
               "last_updated = CURRENT_TIMESTAMP",
               json::array({id, novel_id, pov_value(pov), metrics["adjective_density"],
                            metrics["avg_sentence_length"], metrics["sentence_count"],
                            data["sample_count"]}));
  return id;
}

// ---------------------------------------------------------------- voice vault

SqliteVoiceVaultRepository::SqliteVoiceVaultRepository(DatabaseConnection& db) : db_(db) {}

// Each call adds a row under a new id, so identical texts sent twice are kept as two samples and
// both are counted.
std::string SqliteVoiceVaultRepository::append_sample(std::string_view novel_id, int chapter_number,
                                                      const std::optional<std::string>& scene_type,
                                                      std::string_view ai_original,
                                                      std::string_view author_refined,
                                                      std::string_view diff_analysis) {
  const std::string id = ids::uuid4();
  // Waits for the write: the fingerprint's recompute check counts this sample.
  db_.execute_and_wait(
      "INSERT INTO voice_vault (sample_id, novel_id, chapter_number, scene_type, ai_original, "
      "author_refined, "
      "diff_analysis, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      json::array({id, novel_id, chapter_number, pov_value(scene_type), ai_original, author_refined,
                   diff_analysis, domain::utcnow_iso()}));
  VLOG_INFO(sqlite_beat_sheet_repository_log(), "Added voice sample: {} for novel {}", id,
            novel_id);
  return id;
}

std::vector<json> SqliteVoiceVaultRepository::list_samples(std::string_view novel_id,
                                                           std::optional<int> limit) {
  // No limit returns all samples of the novel, newest first. A limit of 0 returns none, and SQLite
  // reads a negative one as no limit.
  if (limit) {
    return col::read_all(
        db_, "SELECT * FROM voice_vault WHERE novel_id = ? ORDER BY created_at DESC LIMIT ?",
        json::array({novel_id, *limit}), &whole_row);
  }
  return col::read_all(db_, "SELECT * FROM voice_vault WHERE novel_id = ? ORDER BY created_at DESC",
                       json::array({novel_id}), &whole_row);
}

int SqliteVoiceVaultRepository::get_sample_count(std::string_view novel_id) {
  const auto row = db_.fetch_one("SELECT COUNT(*) AS n FROM voice_vault WHERE novel_id = ?",
                                 json::array({novel_id}));
  // COUNT(*) yields a row even for a novel without samples, so the 0 for a missing row is only a
  // fallback.
  return row ? col::integer(*row, "n", 0) : 0;
}

std::vector<json> SqliteVoiceVaultRepository::get_by_novel(
    std::string_view novel_id, const std::optional<std::string>& /*pov_character_id*/) {
  // Samples carry no point of view: every sample of the novel serves.
  std::vector<json> samples;
  // Oldest first, the reverse of list_samples; rowid settles samples with the same created_at by
  // insertion order. Only the author's refined text is passed on, wrapped as {"content": text}.
  for (const Row& row : db_.fetch_all(
           "SELECT author_refined FROM voice_vault WHERE novel_id = ? ORDER BY created_at, rowid",
           json::array({novel_id}))) {
    samples.push_back({{"content", col::text(row, "author_refined")}});
  }
  return samples;
}

}  // namespace vellumor::persistence
