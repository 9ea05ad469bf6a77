#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::persistence {

class DatabaseConnection;

// The voice drift check's style scores in `chapter_style_scores`, one row per
// novel and chapter held by a unique key: the write is one upsert, so an
// upsert that meets a still-queued insert of the same chapter updates it
// instead of adding a second row. Routed writes; the store does not commit.
//
// Thread safety (both stores here): any thread; each holds only the handle.
class SqliteChapterStyleScoreRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteChapterStyleScoreRepository(DatabaseConnection& db);

  // Answers the row's score_id (the stored one when the chapter has a row)
  // once the write is committed. A null similarity is stored as null.
  std::string upsert(std::string_view novel_id, int chapter_number, double adjective_density,
                     double avg_sentence_length, int sentence_count,
                     std::optional<double> similarity_score);
  std::optional<nlohmann::json> get_by_chapter(std::string_view novel_id, int chapter_number);
  // By chapter, at most `limit`.
  std::vector<nlohmann::json> list_by_novel(std::string_view novel_id, int limit = 50);
  // The `limit` rows of the highest chapters, in ascending chapter order.
  std::vector<nlohmann::json> list_latest(std::string_view novel_id, int limit);

 private:
  DatabaseConnection& db_;
};

// What the anti-AI scan found in a chapter.
struct AntiAiAuditReport {
  int total_hits = 0;
  int critical_hits = 0;
  int warning_hits = 0;
  int info_hits = 0;
  double severity_score = 0.0;
  std::string overall_assessment{};
  double hit_density = 0.0;
  double critical_density = 0.0;
  std::optional<nlohmann::json> category_distribution{};  // {} when absent
  std::optional<nlohmann::json> top_patterns{};           // [] when absent
  std::optional<nlohmann::json> recommendations{};
  std::optional<nlohmann::json> improvement_suggestions{};
  std::optional<nlohmann::json> hits_detail{};
};

// The anti-AI scan reports in `anti_ai_audits`, one row per novel and chapter
// held by a unique key, written like the style scores.
class SqliteAntiAiAuditRepository {
 public:
  explicit SqliteAntiAiAuditRepository(DatabaseConnection& db);

  // Answers the row's audit_id (the stored one when the chapter has a row).
  std::string upsert(std::string_view novel_id, int chapter_number,
                     const AntiAiAuditReport& report);
  // Every column, the JSON ones decoded (unreadable: {} or []).
  std::optional<nlohmann::json> get_by_chapter(std::string_view novel_id, int chapter_number);
  // The `limit` rows of the highest chapters, in ascending chapter order: a
  // dashboard wants the chapters just written, not the book's first ones.
  std::vector<nlohmann::json> list_by_novel(std::string_view novel_id, int limit = 100);
  // The same for the `last_n` highest chapters, with the trend measures only.
  std::vector<nlohmann::json> get_trend_data(std::string_view novel_id, int last_n = 20);
  // Always answers 0.
  int delete_by_novel(std::string_view novel_id);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
