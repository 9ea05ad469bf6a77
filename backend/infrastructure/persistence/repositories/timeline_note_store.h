#pragma once

#include <string>
#include <vector>

namespace vellumor::persistence {

class DatabaseConnection;

// One note for the bible's timeline.
struct TimelineNoteInsert {
  std::string id;
  std::string time_point;
  std::string event;
  std::string description;
};

// Appends to `bible_timeline_notes`, each note after the book's last.
//
// Thread safety: any thread (the handle gives each thread its connection).
class TimelineNoteStore {
 public:
  // `db` must outlive the store.
  explicit TimelineNoteStore(DatabaseConnection& db) : db_(db) {}

  // Appends the notes in order in one transaction and waits for its commit;
  // the sort order is decided on the writer, so queued appends never share
  // one. Throws the writer's error; nothing is written then.
  void append(const std::string& novel_id, const std::vector<TimelineNoteInsert>& notes);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
