#pragma once

#include <optional>
#include <string>

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The autopilot's stored progress on a book's row of `novels` and the
// chapter rows it writes itself. Writes wait for the writer and stamp
// `updated_at`; every call throws the database's errors.
//
// Thread safety: any thread (the handle gives each thread its connection).
class AutopilotProgressStore {
 public:
  // `db` must outlive the store.
  explicit AutopilotProgressStore(DatabaseConnection& db) : db_(db) {}

  // With `running_stage`, marks the book running at that stage; with
  // `beat_index`, records the beat. With neither, only stamps the row.
  void set_stage(const std::string& novel_id, const std::optional<std::string>& running_stage,
                 std::optional<int> beat_index);
  // Marks the book running at "auditing" from the first beat; with
  // `count_finished_chapter`, counts one more finished chapter of the run
  // and of its act.
  void enter_audit(const std::string& novel_id, bool count_finished_chapter);

  // Stops the book's run for the author's review, with `note` as its
  // audit progress.
  void pause_for_review(const std::string& novel_id, const std::string& note);

  // The three writes below take the handle's routed path and commit: off
  // the writer thread they are queued, and the caller waits for the queue
  // itself when it must read them back.
  //
  // Marks the book running from an author's start with the run's settings,
  // touching only these columns: a whole-novel save by another route at the
  // same moment could otherwise write the old status back.
  void record_start(const std::string& novel_id, long long max_auto_chapters,
                    long long current_auto_chapters, long long target_chapters,
                    long long target_words_per_chapter, const std::string& stage);
  // Marks the book running, its status alone.
  void mark_running(const std::string& novel_id);
  // The author's stop: a run the program's end interrupted is no longer
  // waiting to go on.
  void mark_stopped_by_author(const std::string& novel_id);

  // id, content, status of the chapter; nullopt when there is none.
  std::optional<Row> find_chapter(const std::string& novel_id, int chapter_number);
  // Sets the chapter's text, status and word count; `unfinished` keeps it
  // the autopilot's draft to take up again.
  void update_chapter(const std::string& novel_id, int chapter_number, const std::string& content,
                      const std::string& status, long long word_count, bool unfinished);
  // Adds the chapter "第N章" with this text, no outline and no tension yet.
  void insert_chapter(const std::string& novel_id, int chapter_number, const std::string& content,
                      const std::string& status, long long word_count, bool unfinished);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
