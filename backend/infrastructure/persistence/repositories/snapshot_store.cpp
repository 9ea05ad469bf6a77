/*
 * Keeps the snapshots of a novel in the novel_snapshots table and answers them as raw rows, with
 * no decoding of their JSON columns. Ordinary calls go through the shared database handle, and
 * writes block until they are done because a caller may read the row back next. The two static
 * calls work instead on a connection the caller passes in, as part of its open transaction, and
 * commit nothing themselves. Snapshots form a chain through parent_snapshot_id, which removal has
 * to mend.
 */
#include "infrastructure/persistence/repositories/snapshot_store.h"

#include <stdexcept>

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

namespace {

// An absent value becomes JSON null while an empty string stays an empty string, so "no parent"
// and "empty text" remain distinct.
nlohmann::json nullable_snapshot_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

}  // namespace

// The bound array must follow the column list exactly, seventeen of each. graph_state is not in
// the list, so a new row gets that column's default.
void SnapshotStore::insert(const SnapshotInsert& snapshot) {
  db_.execute_and_wait(
      "INSERT INTO novel_snapshots (id, novel_id, parent_snapshot_id, branch_name, trigger_type, "
      "name, description, "
      "chapter_pointers, bible_state, foreshadow_state, story_state, character_masks, "
      "emotion_ledger, "
      "active_foreshadows, outline, recent_chapters_summary, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      nlohmann::json::array(
          {snapshot.id, snapshot.novel_id, nullable_snapshot_text(snapshot.parent_snapshot_id),
           snapshot.branch_name, snapshot.trigger_type, snapshot.name,
           nullable_snapshot_text(snapshot.description), snapshot.chapter_pointers,
           snapshot.bible_state, snapshot.foreshadow_state, snapshot.story_state,
           snapshot.character_masks, snapshot.emotion_ledger, snapshot.active_foreshadows,
           snapshot.outline, snapshot.recent_chapters_summary, snapshot.created_at}));
}

// rowid settles equal created_at values: of two snapshots with the same stamp, the one with the
// higher rowid comes first.
Rows SnapshotStore::list_rows(const std::string& novel_id) {
  return db_.fetch_all(
      "SELECT id, name, trigger_type, branch_name, created_at, description FROM novel_snapshots "
      "WHERE novel_id = ? ORDER BY created_at DESC, rowid DESC",
      nlohmann::json::array({novel_id}));
}

Rows SnapshotStore::list_rows_with_pointers(const std::string& novel_id) {
  return db_.fetch_all(
      "SELECT id, name, trigger_type, branch_name, created_at, description, chapter_pointers FROM "
      "novel_snapshots "
      "WHERE novel_id = ? ORDER BY created_at, rowid",
      nlohmann::json::array({novel_id}));
}

std::optional<Row> SnapshotStore::find(const std::string& snapshot_id) {
  return db_.fetch_one(
      "SELECT id, novel_id, parent_snapshot_id, branch_name, trigger_type, name, description, "
      "chapter_pointers, "
      "bible_state, foreshadow_state, story_state, character_masks, emotion_ledger, "
      "active_foreshadows, outline, "
      "recent_chapters_summary, created_at FROM novel_snapshots WHERE id = ?",
      nlohmann::json::array({snapshot_id}));
}

std::optional<Row> SnapshotStore::find_head(const std::string& snapshot_id) {
  return db_.fetch_one(
      "SELECT id, novel_id, parent_snapshot_id, name FROM novel_snapshots WHERE id = ?",
      nlohmann::json::array({snapshot_id}));
}

bool SnapshotStore::has_snapshot(const std::string& novel_id) {
  return db_
      .fetch_one("SELECT 1 FROM novel_snapshots WHERE novel_id = ? LIMIT 1",
                 nlohmann::json::array({novel_id}))
      .has_value();
}

// Five values are bound, in the order id, novel_id, chapter_pointers, bible_state, created_at; the
// rest are literals in the statement. Columns it does not name, such as story_state and outline,
// take their defaults.
void SnapshotStore::insert_first_chapter_snapshot(const std::string& id,
                                                  const std::string& novel_id,
                                                  const std::string& chapter_pointers,
                                                  const std::string& bible_state,
                                                  const std::string& created_at) {
  db_.execute_and_wait(
      "INSERT INTO novel_snapshots (id, novel_id, trigger_type, name, description, "
      "chapter_pointers, bible_state, "
      "foreshadow_state, graph_state, branch_name, parent_snapshot_id, created_at) "
      "VALUES (?, ?, 'AUTO', '第1章完成', '小说开篇，自动创建初始快照', ?, ?, '{}', '{}', 'main', "
      "NULL, ?)",
      nlohmann::json::array({id, novel_id, chapter_pointers, bible_state, created_at}));
}

void SnapshotStore::remove(const std::string& snapshot_id, const nlohmann::json& parent) {
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    // Children are found by the id being removed, so they move first. With A <- B <- C, removing B
    // with parent A points C at A; a null parent would make C a root.
    executor.execute(
        "UPDATE novel_snapshots SET parent_snapshot_id = ? WHERE parent_snapshot_id = ?",
        nlohmann::json::array({parent, snapshot_id}));
    executor.execute("DELETE FROM novel_snapshots WHERE id = ?",
                     nlohmann::json::array({snapshot_id}));
  });
}

Rows SnapshotStore::chapter_json_rows_within(SqliteConnection& connection,
                                             const std::string& novel_id) {
  return connection
      .execute("SELECT id, graph_state, foreshadow_state FROM novel_snapshots WHERE novel_id = ?",
               nlohmann::json::array({novel_id}))
      .fetchall();
}

// The text and the id are bound, but a column name cannot be a parameter, hence the check before
// the splice. An unknown snapshot_id changes no row and is not reported.
void SnapshotStore::set_chapter_json_within(SqliteConnection& connection,
                                            const std::string& snapshot_id,
                                            const std::string& column, const std::string& text) {
  // The column is spliced into the statement, so only these two names pass.
  if (column != "graph_state" && column != "foreshadow_state") {
    throw std::invalid_argument("not a chapter JSON column of novel_snapshots: " + column);
  }
  connection.execute("UPDATE novel_snapshots SET " + column + " = ? WHERE id = ?",
                     nlohmann::json::array({text, snapshot_id}));
}

}  // namespace vellumor::persistence
