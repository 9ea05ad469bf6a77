/*
 * Writes an autopilot run's progress into the novels and chapters tables. Each method issues one
 * SQL statement, so its column changes take effect together. Stage changes and chapter writes go
 * through execute_and_wait, while the start, running and stopped marks use execute followed by
 * their own commit. Nothing is cached here, and the updates do not report whether a row matched.
 */
#include "infrastructure/persistence/repositories/autopilot_progress_store.h"

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

// Builds the statement from the parts that are given, so the parameters must be appended in the
// order of the placeholders. Stage "writing" with beat 4 binds "writing", 4 and the novel id.
// Without a stage, the status and the stored stage stay as they are.
void AutopilotProgressStore::set_stage(const std::string& novel_id,
                                       const std::optional<std::string>& running_stage,
                                       std::optional<int> beat_index) {
  std::string sql = running_stage ? "UPDATE novels SET autopilot_status = 'running', current_stage "
                                    "= ?, updated_at = CURRENT_TIMESTAMP"
                                  : "UPDATE novels SET updated_at = CURRENT_TIMESTAMP";
  nlohmann::json params =
      running_stage ? nlohmann::json::array({*running_stage}) : nlohmann::json::array();
  // Tests for presence, not value, so beat 0 is written too.
  if (beat_index) {
    sql += ", current_beat_index = ?";
    params.push_back(*beat_index);
  }
  sql += " WHERE id = ?";
  params.push_back(novel_id);
  db_.execute_and_wait(sql, params);
}

// The beat counters go back to 0 in the same statement that enters the stage, so no reader sees
// the audit stage with old beats.
void AutopilotProgressStore::enter_audit(const std::string& novel_id, bool count_finished_chapter) {
  std::string sql =
      "UPDATE novels SET autopilot_status = 'running', current_stage = 'auditing', "
      "current_beat_index = 0, "
      "beats_completed = 0, updated_at = CURRENT_TIMESTAMP";
  // Both counters are raised inside SQL, with null taken as 0. Repeating the call with true counts
  // the chapter again.
  if (count_finished_chapter) {
    sql +=
        ", current_auto_chapters = COALESCE(current_auto_chapters, 0) + 1, "
        "current_chapter_in_act = COALESCE(current_chapter_in_act, 0) + 1";
  }
  db_.execute_and_wait(sql + " WHERE id = ?", nlohmann::json::array({novel_id}));
}

// Stops the run but records its own stage, which tells this pause from mark_stopped_by_author(),
// where the stage is left alone.
void AutopilotProgressStore::pause_for_review(const std::string& novel_id,
                                              const std::string& note) {
  db_.execute_and_wait(
      "UPDATE novels SET autopilot_status = 'stopped', current_stage = 'paused_for_review', "
      "audit_progress = ? "
      "WHERE id = ?",
      nlohmann::json::array({note, novel_id}));
}

// Overwrites current_auto_chapters with the caller's value, where enter_audit() increments it, and
// clears the error count and the interruption mark left by an earlier run.
void AutopilotProgressStore::record_start(const std::string& novel_id, long long max_auto_chapters,
                                          long long current_auto_chapters,
                                          long long target_chapters,
                                          long long target_words_per_chapter,
                                          const std::string& stage) {
  db_.execute(
      "UPDATE novels SET autopilot_status = 'running', max_auto_chapters = ?, "
      "current_auto_chapters = ?, "
      "consecutive_error_count = 0, target_chapters = ?, target_words_per_chapter = ?, "
      "current_stage = ?, "
      "autopilot_interrupted_at = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
      nlohmann::json::array({max_auto_chapters, current_auto_chapters, target_chapters,
                             target_words_per_chapter, stage, novel_id}));
  // execute() is paired with a commit here; keep the two together when changing this method.
  db_.commit();
}

// Touches only the status and the time stamp: stage, counters and interruption mark survive,
// unlike in record_start().
void AutopilotProgressStore::mark_running(const std::string& novel_id) {
  db_.execute(
      "UPDATE novels SET autopilot_status = 'running', updated_at = CURRENT_TIMESTAMP WHERE id = ?",
      nlohmann::json::array({novel_id}));
  db_.commit();
}

void AutopilotProgressStore::mark_stopped_by_author(const std::string& novel_id) {
  db_.execute(
      "UPDATE novels SET autopilot_status = 'stopped', autopilot_interrupted_at = NULL, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
      nlohmann::json::array({novel_id}));
  db_.commit();
}

// Empty when the novel has no chapter of that number. update_chapter() would then match no row and
// store nothing, so insert_chapter() is the one to use.
std::optional<Row> AutopilotProgressStore::find_chapter(const std::string& novel_id,
                                                        int chapter_number) {
  return db_.fetch_one("SELECT id, content, status FROM chapters WHERE novel_id = ? AND number = ?",
                       nlohmann::json::array({novel_id, chapter_number}));
}

// Title, outline and tension scores keep their values. The word count is stored as passed, not
// derived from the content.
void AutopilotProgressStore::update_chapter(const std::string& novel_id, int chapter_number,
                                            const std::string& content, const std::string& status,
                                            long long word_count, bool unfinished) {
  db_.execute_and_wait(
      "UPDATE chapters SET content = ?, status = ?, word_count = ?, autopilot_draft = ?, "
      "updated_at = CURRENT_TIMESTAMP WHERE novel_id = ? AND number = ?",
      nlohmann::json::array(
          {content, status, word_count, unfinished ? 1 : 0, novel_id, chapter_number}));
}

void AutopilotProgressStore::insert_chapter(const std::string& novel_id, int chapter_number,
                                            const std::string& content, const std::string& status,
                                            long long word_count, bool unfinished) {
  db_.execute_and_wait(
      "INSERT INTO chapters (id, novel_id, number, title, content, outline, status, word_count, "
      "tension_score, "
      "plot_tension, emotional_tension, pacing_tension, autopilot_draft, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, '', ?, ?, 0, 0, 0, 0, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
      nlohmann::json::array({"autopilot:" + novel_id + ":" + std::to_string(chapter_number),
                             novel_id, chapter_number, "第" + std::to_string(chapter_number) + "章",
                             content, status, word_count, unfinished ? 1 : 0}));
}

}  // namespace vellumor::persistence
