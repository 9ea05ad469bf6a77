/*
 * Keeps guardrail reports as JSON text in database rows, written whole by upsert and parsed again
 * by get, with no cache between them.
 */
#include "application/novels/guardrail_snapshot_store.h"

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"
#include "common/time/timestamps.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::application {

GuardrailSnapshotReader::GuardrailSnapshotReader(persistence::DatabaseConnection& db) : db_(db) {}

std::optional<nlohmann::json> GuardrailSnapshotReader::get(const std::string& novel_id,
                                                           int chapter_number) {
  auto row = db_.fetch_one(
      "SELECT report_json FROM chapter_guardrail_snapshots WHERE novel_id = ? AND chapter_number = "
      "?",
      nlohmann::json::array({novel_id, chapter_number}));
  // get<std::string>() throws on a non-string value such as JSON null, so the type is checked
  // first.
  if (!row || !(*row)["report_json"].is_string()) return std::nullopt;
  const std::string stored = (*row)["report_json"].get<std::string>();
  if (text::is_blank(stored)) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value instead of a throw, so a damaged
  // row reads like a missing one.
  nlohmann::json report = nlohmann::json::parse(stored, nullptr, /*allow_exceptions=*/false);
  if (report.is_discarded()) return std::nullopt;
  return report;
}

void GuardrailSnapshotReader::upsert(const std::string& novel_id, int chapter_number,
                                     const nlohmann::ordered_json& report) {
  // OR REPLACE swaps the old row only where a unique key covers novel and chapter number;
  // otherwise each call adds a row.
  db_.execute_and_wait(
      "INSERT OR REPLACE INTO chapter_guardrail_snapshots (novel_id, chapter_number, report_json, "
      "updated_at) "
      "VALUES (?, ?, ?, ?)",
      nlohmann::json::array(
          {novel_id, chapter_number, report.dump(), timestamps::iso_utc_with_offset()}));
}

}  // namespace vellumor::application
