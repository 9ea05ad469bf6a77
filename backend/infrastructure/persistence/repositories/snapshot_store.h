#pragma once

#include <optional>
#include <string>

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

class DatabaseConnection;

// A semantic snapshot row as written: its JSON columns already in their
// stored text.
struct SnapshotInsert {
  std::string id;
  std::string novel_id;
  std::optional<std::string> parent_snapshot_id;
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
  std::string recent_chapters_summary;
  std::string created_at;
};

// The semantic snapshots of `novel_snapshots`. Reads answer the stored rows
// as they are; writes wait for the writer, so a caller reads its own write
// once the call returns. Every call throws the database's errors.
//
// Thread safety: any thread (the handle gives each thread its connection).
class SnapshotStore {
 public:
  // `db` must outlive the store.
  explicit SnapshotStore(DatabaseConnection& db) : db_(db) {}

  void insert(const SnapshotInsert& snapshot);
  // The list columns of the book's snapshots, newest first.
  Rows list_rows(const std::string& novel_id);
  // The list columns and the chapter pointers of the book's snapshots, oldest first.
  Rows list_rows_with_pointers(const std::string& novel_id);
  // The snapshot's whole row; nullopt when there is none.
  std::optional<Row> find(const std::string& snapshot_id);
  // id, novel_id, parent_snapshot_id and name; nullopt when there is none.
  std::optional<Row> find_head(const std::string& snapshot_id);
  // True when the book has any snapshot.
  bool has_snapshot(const std::string& novel_id);
  // The automatic snapshot of the book's first finished chapter ("AUTO",
  // "第1章完成", on main, no parent), with empty graph and foreshadow state.
  void insert_first_chapter_snapshot(const std::string& id, const std::string& novel_id,
                                     const std::string& chapter_pointers,
                                     const std::string& bible_state, const std::string& created_at);
  // Deletes the snapshot and hands its children `parent` (a text or null) in
  // one transaction, so the chain stays whole.
  void remove(const std::string& snapshot_id, const nlohmann::json& parent);

  // On the writer's open transaction: id, graph_state, foreshadow_state of
  // the book's snapshots, the columns that name chapters by number.
  static Rows chapter_json_rows_within(SqliteConnection& connection, const std::string& novel_id);
  // On the writer's open transaction: sets one of those two columns.
  // Throws std::invalid_argument for any other column name.
  static void set_chapter_json_within(SqliteConnection& connection, const std::string& snapshot_id,
                                      const std::string& column, const std::string& text);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
