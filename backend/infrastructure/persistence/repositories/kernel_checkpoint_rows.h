#pragma once

#include <optional>
#include <string>

#include "infrastructure/persistence/database/sqlite_connection.h"

// The story kernel's checkpoints (`checkpoints`) and each story's head
// (`checkpoint_heads`), on a connection the caller holds; writes are left
// for the caller to commit. Rows are never removed: soft deletion clears
// `is_active`, and the reads here see active rows only. Newest-first lists
// order by `created_at`, then by insertion. Every call throws the
// database's errors.
namespace vellumor::persistence {

// A kernel checkpoint as written, its JSON columns already in their stored text.
struct KernelCheckpointRow {
  std::string id;
  std::string story_id;
  std::optional<std::string> parent_id;
  std::string trigger_type;
  std::string trigger_reason;
  std::string story_state;         // JSON object
  std::string character_masks;     // JSON object
  std::string emotion_ledger;      // JSON object
  std::string active_foreshadows;  // JSON array
  std::string outline;
  std::string recent_chapters_summary;
};

// Inserts or replaces the row, active again.
void save_kernel_checkpoint(SqliteConnection& connection, const KernelCheckpointRow& checkpoint);
// Every column of the active checkpoint; nullopt when there is none.
std::optional<Row> kernel_checkpoint(SqliteConnection& connection,
                                     const std::string& checkpoint_id);
// Every column of the story's newest active checkpoints, of one trigger
// type when `trigger_type` is given.
Rows kernel_story_checkpoints(SqliteConnection& connection, const std::string& story_id,
                              const std::optional<std::string>& trigger_type, int limit);
// The ids alone, newest first, of one trigger type.
Rows kernel_story_checkpoint_ids(SqliteConnection& connection, const std::string& story_id,
                                 const std::string& trigger_type, int limit);
// Every column of the checkpoint's active children, oldest first.
Rows kernel_checkpoint_children(SqliteConnection& connection, const std::string& checkpoint_id);
void deactivate_kernel_checkpoint(SqliteConnection& connection, const std::string& checkpoint_id);

// checkpoint_id of the story's head; nullopt when it has none.
std::optional<Row> head_checkpoint_id(SqliteConnection& connection, const std::string& story_id);
// Points the story's head at the checkpoint.
void set_kernel_head(SqliteConnection& connection, const std::string& story_id,
                     const std::string& checkpoint_id);

}  // namespace vellumor::persistence
