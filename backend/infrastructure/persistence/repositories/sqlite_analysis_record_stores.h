#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::persistence {

class DatabaseConnection;

// Every result of the simulated-reader analysis of a chapter, several per
// chapter, in `reader_simulations`. Routed writes.
//
// Thread safety (both stores here): any thread; each holds only the handle.
class ReaderSimulationRepository {
 public:
  // `db` must outlive the repository; `asset_dir` holds migrations/.
  explicit ReaderSimulationRepository(DatabaseConnection& db, std::filesystem::path asset_dir);

  // Runs the table's migration script on the thread's own connection; a
  // missing script or a failure is logged as a warning and swallowed.
  void ensure_table();
  // Averages from `avg_scores` (suspense_retention 50, thrill_score 50,
  // churn_risk 30, emotional_resonance 50 when missing). Answers the new id.
  std::string save(std::string_view novel_id, int chapter_number, double overall_readability,
                   std::string_view chapter_hook_strength, std::string_view pacing_verdict,
                   const nlohmann::json& avg_scores, std::string_view feedbacks_json);
  std::optional<nlohmann::json> get_latest(std::string_view novel_id, int chapter_number);
  // Each chapter's latest analysis (two when they share that time), by chapter.
  std::vector<nlohmann::json> list_by_novel(std::string_view novel_id);
  // Every analysis at or above the churn threshold, highest first.
  std::vector<nlohmann::json> get_high_churn_chapters(std::string_view novel_id,
                                                      double threshold = 60.0);

 private:
  DatabaseConnection& db_;
  const std::filesystem::path asset_dir_;
};

// The user-defined theme skills of a novel in `custom_theme_skills` (a table
// of the schema script, so building the store runs no DDL). Routed writes.
class SqliteCustomSkillRepository {
 public:
  explicit SqliteCustomSkillRepository(DatabaseConnection& db);

  // Throws std::invalid_argument naming a missing id, novel_id, skill_key or
  // skill_name before anything is written. An existing id keeps its novel and
  // creation time.
  void save(const nlohmann::json& skill_data);
  // By creation time.
  std::vector<nlohmann::json> list_by_novel(std::string_view novel_id);
  std::optional<nlohmann::json> get_by_id(std::string_view skill_id);
  // Always true.
  bool delete_(std::string_view skill_id);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
