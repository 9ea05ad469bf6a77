/*
 * Adds a batch of timeline notes to one book through a single writer transaction, numbering them
 * as they are inserted.
 */
#include "infrastructure/persistence/repositories/timeline_note_store.h"

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

void TimelineNoteStore::append(const std::string& novel_id,
                               const std::vector<TimelineNoteInsert>& notes) {
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    for (const auto& note : notes) {
      // MAX skips nothing already inserted by this loop: after a last sort_order of 4, two notes
      // get 5 and 6. A book without notes starts at -1 + 1 = 0.
      executor.execute(
          "INSERT INTO bible_timeline_notes (id, novel_id, time_point, event, description, "
          "sort_order) "
          "VALUES (?, ?, ?, ?, ?, (SELECT COALESCE(MAX(sort_order), -1) + 1 FROM "
          "bible_timeline_notes "
          "WHERE novel_id = ?))",
          nlohmann::json::array(
              {note.id, novel_id, note.time_point, note.event, note.description, novel_id}));
    }
  });
}

}  // namespace vellumor::persistence
