#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::application {

// Reads and writes the last guardrail report of a chapter from table
// `chapter_guardrail_snapshots` (the after-chapter analysis writes it).
class GuardrailSnapshotReader {
 public:
  // `db` must outlive the reader.
  explicit GuardrailSnapshotReader(persistence::DatabaseConnection& db);

  // The stored report, or nullopt when there is no row, the text is empty or
  // it is not JSON.
  std::optional<nlohmann::json> get(const std::string& novel_id, int chapter_number);

  // Replaces the chapter's report (stored as JSON text with non-ASCII kept,
  // `updated_at` now in UTC) and returns once it is committed, so the desk
  // reads it on its next request. Throws the store's error.
  void upsert(const std::string& novel_id, int chapter_number,
              const nlohmann::ordered_json& report);

 private:
  persistence::DatabaseConnection& db_;
};

}  // namespace vellumor::application
