/*
 * Stores story checkpoints as a tree linked by parent_id, with a separate table naming the current
 * checkpoint of each story. Saving a checkpoint does not move the head, so set_kernel_head has to
 * be called as well. Deactivating clears a flag that the checkpoint reads filter on, while the
 * head lookup returns the bare id without testing it.
 */
#include "infrastructure/persistence/repositories/kernel_checkpoint_rows.h"

namespace vellumor::persistence {

namespace {

// Shared by the reads that return full checkpoints, so they yield the same columns. The text has
// no trailing space; each FROM clause appended to it must begin with one.
constexpr const char* kKernelCheckpointColumns =
    "id, story_id, parent_id, trigger_type, trigger_reason, story_state, character_masks, "
    "emotion_ledger, "
    "active_foreshadows, outline, recent_chapters_summary, created_at";

}  // namespace

// The literal 1 for is_active means that saving a deactivated id brings it back. created_at is not
// in the list, so a replaced row takes the column's default instead of keeping its earlier time. A
// checkpoint without a parent is stored with a null parent_id.
void save_kernel_checkpoint(SqliteConnection& connection, const KernelCheckpointRow& checkpoint) {
  connection.execute(
      "INSERT OR REPLACE INTO checkpoints (id, story_id, parent_id, trigger_type, trigger_reason, "
      "story_state, "
      "character_masks, emotion_ledger, active_foreshadows, outline, recent_chapters_summary, "
      "is_active) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
      nlohmann::json::array(
          {checkpoint.id, checkpoint.story_id,
           checkpoint.parent_id ? nlohmann::json(*checkpoint.parent_id) : nlohmann::json(),
           checkpoint.trigger_type, checkpoint.trigger_reason, checkpoint.story_state,
           checkpoint.character_masks, checkpoint.emotion_ledger, checkpoint.active_foreshadows,
           checkpoint.outline, checkpoint.recent_chapters_summary}));
}

std::optional<Row> kernel_checkpoint(SqliteConnection& connection,
                                     const std::string& checkpoint_id) {
  return connection
      .execute(std::string("SELECT ") + kKernelCheckpointColumns +
                   " FROM checkpoints WHERE id = ? AND is_active = 1",
               nlohmann::json::array({checkpoint_id}))
      .fetchone();
}

Rows kernel_story_checkpoints(SqliteConnection& connection, const std::string& story_id,
                              const std::optional<std::string>& trigger_type, int limit) {
  // The filter adds a placeholder between the story and the limit, so each branch binds its own
  // parameter list in the order of its SQL.
  if (trigger_type) {
    return connection
        .execute(std::string("SELECT ") + kKernelCheckpointColumns +
                     " FROM checkpoints WHERE story_id = ? AND is_active = 1 AND trigger_type = ? "
                     "ORDER BY created_at DESC, rowid DESC LIMIT ?",
                 nlohmann::json::array({story_id, *trigger_type, limit}))
        .fetchall();
  }
  return connection
      .execute(std::string("SELECT ") + kKernelCheckpointColumns +
                   " FROM checkpoints WHERE story_id = ? AND is_active = 1 "
                   "ORDER BY created_at DESC, rowid DESC LIMIT ?",
               nlohmann::json::array({story_id, limit}))
      .fetchall();
}

// Uses the same filter and order as kernel_story_checkpoints with a type, so both list the same
// checkpoints for the same limit, here without loading the large state columns.
Rows kernel_story_checkpoint_ids(SqliteConnection& connection, const std::string& story_id,
                                 const std::string& trigger_type, int limit) {
  return connection
      .execute(
          "SELECT id FROM checkpoints WHERE story_id = ? AND is_active = 1 AND "
          "trigger_type = ? ORDER BY created_at DESC, rowid DESC LIMIT ?",
          nlohmann::json::array({story_id, trigger_type, limit}))
      .fetchall();
}

// Sorted ascending, unlike the story lists. Only direct children are returned; walking a whole
// subtree takes a call for each level.
Rows kernel_checkpoint_children(SqliteConnection& connection, const std::string& checkpoint_id) {
  return connection
      .execute(std::string("SELECT ") + kKernelCheckpointColumns +
                   " FROM checkpoints WHERE parent_id = ? AND is_active = 1 "
                   "ORDER BY created_at ASC, rowid ASC",
               nlohmann::json::array({checkpoint_id}))
      .fetchall();
}

// Touches nothing but the flag: children keep their parent_id, and a head that names this
// checkpoint goes on naming it. An unknown id changes no row and raises no error.
void deactivate_kernel_checkpoint(SqliteConnection& connection, const std::string& checkpoint_id) {
  connection.execute("UPDATE checkpoints SET is_active = 0 WHERE id = ?",
                     nlohmann::json::array({checkpoint_id}));
}

// May return the id of a deactivated checkpoint, for which kernel_checkpoint then gives nullopt,
// so callers must handle a head without a readable row.
std::optional<Row> head_checkpoint_id(SqliteConnection& connection, const std::string& story_id) {
  return connection
      .execute("SELECT checkpoint_id FROM checkpoint_heads WHERE story_id = ?",
               nlohmann::json::array({story_id}))
      .fetchone();
}

// Replacing the previous head depends on story_id being unique in the table. updated_at is set by
// SQLite, in UTC.
void set_kernel_head(SqliteConnection& connection, const std::string& story_id,
                     const std::string& checkpoint_id) {
  connection.execute(
      "INSERT OR REPLACE INTO checkpoint_heads (story_id, checkpoint_id, updated_at) "
      "VALUES (?, ?, CURRENT_TIMESTAMP)",
      nlohmann::json::array({story_id, checkpoint_id}));
}

}  // namespace vellumor::persistence
