#include "application/novels/guardrail_snapshot_store.h"

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::application {

GuardrailSnapshotReader::GuardrailSnapshotReader(persistence::DatabaseConnection& db) : db_(db) {}

std::optional<nlohmann::json> GuardrailSnapshotReader::get(const std::string& novel_id, int chapter_number) {
  auto row =
      db_.fetch_one("SELECT report_json FROM chapter_guardrail_snapshots WHERE novel_id = ? AND chapter_number = ?",
                    nlohmann::json::array({novel_id, chapter_number}));
  if (!row || !(*row)["report_json"].is_string()) return std::nullopt;
  const std::string stored = (*row)["report_json"].get<std::string>();
  if (text::is_blank(stored)) return std::nullopt;
  nlohmann::json report = nlohmann::json::parse(stored, nullptr, /*allow_exceptions=*/false);
  if (report.is_discarded()) return std::nullopt;
  return report;
}

}  // namespace vellumor::application
