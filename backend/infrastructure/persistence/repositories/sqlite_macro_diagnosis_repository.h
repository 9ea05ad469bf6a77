#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::persistence {

class DatabaseConnection;

// One stored macro diagnosis run, as the service writes it.
struct MacroDiagnosisRow {
  std::string id;
  std::string novel_id;
  std::string trigger_reason;
  std::string trait;
  std::string conflict_tags_json;  // JSON list text, non-ASCII unescaped
  std::string breakpoints_json;    // JSON list of full breakpoint maps
  int breakpoint_count = 0;
  std::string status;  // "completed" or "failed"
  std::string error_message;
  std::optional<std::string> context_patch;  // null when there is none
  long long total_words_at_run = 0;
};

// The runs of the macro diagnosis in `macro_diagnosis_results` (schema
// script). Writes are routed to the single writer, so a read right after an
// insert may not see it yet. Reads answer row maps: id, novel_id,
// trigger_reason, trait, conflict_tags and breakpoints (decoded; [] when
// empty), breakpoint_count, status, resolved (bool), resolved_at,
// resolved_by, error_message, created_at (as stored); newest first.
//
// Thread safety: any thread; holds only the handle.
class SqliteMacroDiagnosisRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteMacroDiagnosisRepository(DatabaseConnection& db);

  void insert(const MacroDiagnosisRow& row);
  std::optional<nlohmann::json> latest(const std::string& novel_id);
  std::vector<nlohmann::json> list(const std::string& novel_id, int limit);
  // The newest row with status "completed" and resolved 0.
  std::optional<nlohmann::json> latest_unresolved(const std::string& novel_id);
  // True when the novel has a run of this id.
  bool exists(const std::string& novel_id, const std::string& diagnosis_id);
  void mark_resolved(const std::string& novel_id, const std::string& diagnosis_id,
                     const std::string& resolved_at, const std::string& resolved_by);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
