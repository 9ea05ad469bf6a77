/*
 * Reads and updates the tension figures kept on chapter rows, addressing a chapter by novel id and
 * number. The store holds no figures itself: each call is one statement against the database. The
 * updates only change rows that exist, so a chapter must be stored before its tension can be.
 */
#include "infrastructure/persistence/repositories/chapter_tension_store.h"

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

Rows ChapterTensionStore::written_chapter_rows(const std::string& novel_id) {
  // A null content_length fails the comparison as well, so such rows are left out along with those
  // of length 0.
  return db_.fetch_all(
      "SELECT number, title, status, tension_score, plot_tension FROM chapters "
      "WHERE novel_id = ? AND content_length > 0 ORDER BY number",
      nlohmann::json::array({novel_id}));
}

std::optional<Row> ChapterTensionStore::tension_of(const std::string& novel_id,
                                                   int chapter_number) {
  // A chapter whose tension columns are null still gives a row; only a missing chapter gives
  // nullopt.
  return db_.fetch_one(
      "SELECT tension_score, plot_tension FROM chapters WHERE novel_id = ? AND number = ?",
      nlohmann::json::array({novel_id, chapter_number}));
}

void ChapterTensionStore::write_dimensions(const std::string& novel_id, int chapter_number,
                                           double composite, const nlohmann::json& plot_tension,
                                           const nlohmann::json& emotional_tension,
                                           const nlohmann::json& pacing_tension) {
  // Each dimension is assigned outright, so a null replaces an earlier value instead of keeping
  // it.
  db_.execute_and_wait(
      "UPDATE chapters SET tension_score = ?, plot_tension = ?, emotional_tension = ?, "
      "pacing_tension = ?, "
      "updated_at = CURRENT_TIMESTAMP WHERE novel_id = ? AND number = ?",
      nlohmann::json::array(
          {composite, plot_tension, emotional_tension, pacing_tension, novel_id, chapter_number}));
}

void ChapterTensionStore::write_score(const std::string& novel_id, int chapter_number,
                                      double tension_score) {
  // The three dimensions keep what they held, so they may stem from an earlier evaluation than the
  // new score.
  db_.execute_and_wait(
      "UPDATE chapters SET tension_score = ?, updated_at = CURRENT_TIMESTAMP "
      "WHERE novel_id = ? AND number = ?",
      nlohmann::json::array({tension_score, novel_id, chapter_number}));
}

}  // namespace vellumor::persistence
