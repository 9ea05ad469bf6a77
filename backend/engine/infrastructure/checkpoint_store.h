#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/checkpoint/checkpoint.h"
#include "engine/infrastructure/connection_handle.h"

namespace vellumor::persistence {
class DatabaseConnection;
class SqliteConnection;
}  // namespace vellumor::persistence

namespace vellumor::engine {

// The story checkpoints (`checkpoints`) and each story's head pointer
// (`checkpoint_heads`). Statements run directly on the handle's connection
// and commit at once: a trigger's retention step and its caller see the new
// checkpoint and head immediately, in either process. Newest-first lists
// order by `created_at`, then by insertion, since the stamp has one-second
// steps. Rows are never removed: soft deletion clears `is_active`, and every
// read sees active rows only.
//
// Only save() throws; every other operation logs its failure and answers
// absent, an empty list or nothing.
//
// Thread safety: any thread; the handle gives each its own connection.
class CheckpointStore {
 public:
  // The tables come from the schema script. The handle must outlive the store.
  explicit CheckpointStore(ConnectionHandle handle);
  explicit CheckpointStore(persistence::DatabaseConnection& database);

  // Inserts or replaces the row (active again); returns the id. Throws
  // persistence::SqliteError when the write fails.
  std::string save(const Checkpoint& checkpoint);
  // The active checkpoint with that id.
  std::optional<Checkpoint> load(const std::string& checkpoint_id);
  // The story's active checkpoints, newest first, optionally of one type.
  // One malformed row fails the whole list (logged, empty).
  std::vector<Checkpoint> list_story_checkpoints(const std::string& story_id,
                                                 std::optional<CheckpointType> type = std::nullopt,
                                                 int limit = 50);
  // Ids only, newest first: what retention needs without decoding rows.
  std::vector<std::string> list_story_checkpoint_ids(const std::string& story_id,
                                                     CheckpointType type, int limit);
  std::optional<std::string> get_head(const std::string& story_id);
  void set_head(const std::string& story_id, const std::string& checkpoint_id);
  // Moves the head to an active checkpoint and returns it; absent (head
  // unchanged) when there is none. Deletes and restores nothing.
  std::optional<Checkpoint> rollback_to(const std::string& story_id,
                                        const std::string& checkpoint_id);
  // The active children, oldest first.
  std::vector<Checkpoint> get_children(const std::string& checkpoint_id);
  void soft_delete(const std::string& checkpoint_id);

  const ConnectionHandle& handle() const { return handle_; }

 private:
  ConnectionHandle handle_;
};

// The store over the process's database (`get_database`): what the
// checkpoint routes and the `get_checkpoint_store` provider build per call.
std::shared_ptr<CheckpointStore> make_checkpoint_store();

}  // namespace vellumor::engine
