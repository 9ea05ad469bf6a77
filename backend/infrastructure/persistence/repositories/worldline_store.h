#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

class DatabaseConnection;

// A checkpoint row as written: its JSON columns already in their stored text.
struct CheckpointInsert {
  std::string id;
  std::string novel_id;
  std::optional<std::string> parent_id;  // nullopt: the branch head as the writer has it
  std::string branch_name;
  std::string trigger_type;
  std::string name;
  std::optional<std::string> description;
  std::string chapter_pointers;    // JSON array
  std::string bible_state;         // JSON object
  std::string foreshadow_state;    // JSON object
  std::string story_state;         // JSON object
  std::string character_masks;     // JSON object
  std::string emotion_ledger;      // JSON object
  std::string active_foreshadows;  // JSON array
  std::string outline;
  std::string recent_summary;
  std::string created_at;
};

// The checkpoints and branches of a book's worldline (`novel_checkpoints`,
// `novel_branches`). Reads answer the stored rows as they are; writes wait
// for the writer, so a caller reads its own write once the call returns.
// Every call throws the database's errors.
//
// Thread safety: any thread (the handle gives each thread its connection).
class WorldlineStore {
 public:
  // `db` must outlive the store.
  explicit WorldlineStore(DatabaseConnection& db) : db_(db) {}

  // Inserts the checkpoint and moves its branch head to it in one
  // transaction; the parent, when not given, and the branch get-or-create
  // are decided on the writer, so queued checkpoints chain.
  void insert_checkpoint(const CheckpointInsert& checkpoint);
  // Drops up to `batch` automatic chapter checkpoints past the newest `kept`,
  // leaving every branch head and merge source; a dropped one's children
  // take its parent. Gives the freed pages back. Returns how many went.
  std::size_t trim_chapter_checkpoints(const std::string& novel_id, int kept, int batch);
  // The active checkpoint's whole row; nullopt when there is none.
  std::optional<Row> find_active_checkpoint(const std::string& checkpoint_id);
  // The summary columns of the book's active checkpoints, newest first.
  Rows active_checkpoint_summaries(const std::string& novel_id);
  // The graph columns of the book's active checkpoints, oldest first.
  Rows active_checkpoint_nodes(const std::string& novel_id);
  // The main line's evolution snapshots that are not stale, by chapter.
  Rows main_line_evolution_states(const std::string& novel_id);
  // Soft-deletes the checkpoint (is_active 0).
  void deactivate_checkpoint(const std::string& novel_id, const std::string& checkpoint_id);

  void insert_branch(const std::string& id, const std::string& novel_id, const std::string& name,
                     const std::string& head_id, const std::optional<std::string>& storyline_id,
                     const std::string& created_at);
  // The head of the newest branch of this name; nullopt when it has none.
  std::optional<std::string> branch_head(const std::string& novel_id, const std::string& name);
  // id, name and head_id of the book's branch; nullopt when it is not the book's.
  std::optional<Row> find_branch_head(const std::string& branch_id, const std::string& novel_id);
  // The book's branches, oldest first, with every column.
  Rows branches(const std::string& novel_id);
  // The graph columns of the book's branches, oldest first.
  Rows branch_nodes(const std::string& novel_id);
  // The oldest branch following the storyline; nullopt when none does.
  std::optional<Row> find_branch_by_storyline(const std::string& novel_id,
                                              const std::string& storyline_id);
  // Renames the branch and/or sets its storyline ("" clears it) in one
  // transaction; nullopt leaves that column.
  void update_branch(const std::string& novel_id, const std::string& branch_id,
                     const std::optional<std::string>& name,
                     const std::optional<std::string>& storyline_id);
  // The head move below in a transaction of its own.
  void move_branch_head(const std::string& novel_id, const std::string& name,
                        const std::string& head_id);

  // Makes `head_id` the head of every branch of the book named `name`, or
  // creates that branch (is_default 1 for "main") when there is none, in
  // statements that run together on the writer, so two queued moves can
  // never create two rows.
  static void move_branch_head(StatementExecutor& executor, const std::string& novel_id,
                               const std::string& name, const std::string& head_id);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
