/*
 * Keeps a book's checkpoints as a tree linked by parent_id, with named branches pointing at their
 * head checkpoints. Inserting a checkpoint takes the branch head as parent unless one is given,
 * then advances the head in the same transaction. Trimming removes old chapter checkpoints and
 * relinks their children, so the tree stays connected. Deactivating only hides a checkpoint from
 * the active reads. Writes block until the writer is done, which also keeps the arguments their
 * lambdas capture by reference alive.
 */
#include "infrastructure/persistence/repositories/worldline_store.h"

#include "common/ids/ids.h"
#include "common/time/timestamps.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/free_pages.h"

namespace vellumor::persistence {

namespace {

constexpr const char* kWorldlineCheckpointColumns =
    "id, novel_id, parent_id, branch_name, trigger_type, name, description, chapter_pointers, "
    "bible_state, "
    "foreshadow_state, story_state, character_masks, emotion_ledger, active_foreshadows, outline, "
    "recent_summary, "
    "is_active, created_at, anchor_chapter";
constexpr const char* kWorldlineBranchColumns =
    "id, novel_id, name, head_id, is_default, storyline_id, created_at";

// nullopt has to arrive as NULL, not as empty text: the COALESCE in insert_checkpoint() falls
// through to the branch head only on NULL.
nlohmann::json nullable_checkpoint_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

}  // namespace

// With main at c1, inserting c2 and then c3 without parents gives c2 the parent c1 and c3 the
// parent c2. If the branch has no row yet, the parent stays NULL and the checkpoint is a root.
void WorldlineStore::insert_checkpoint(const CheckpointInsert& checkpoint) {
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    // The parent is the branch head as the writer has it, so checkpoints
    // queued one after another chain instead of sharing a parent.
    executor.execute(
        "INSERT INTO novel_checkpoints (id, novel_id, parent_id, branch_name, trigger_type, name, "
        "description, "
        "chapter_pointers, bible_state, foreshadow_state, story_state, character_masks, "
        "emotion_ledger, "
        "active_foreshadows, outline, recent_summary, is_active, created_at) "
        "SELECT ?, ?, COALESCE(?, (SELECT head_id FROM novel_branches WHERE novel_id = ? AND name "
        "= ? "
        "ORDER BY rowid DESC LIMIT 1)), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?",
        nlohmann::json::array(
            {checkpoint.id, checkpoint.novel_id, nullable_checkpoint_text(checkpoint.parent_id),
             checkpoint.novel_id, checkpoint.branch_name, checkpoint.branch_name,
             checkpoint.trigger_type, checkpoint.name,
             nullable_checkpoint_text(checkpoint.description), checkpoint.chapter_pointers,
             checkpoint.bible_state, checkpoint.foreshadow_state, checkpoint.story_state,
             checkpoint.character_masks, checkpoint.emotion_ledger, checkpoint.active_foreshadows,
             checkpoint.outline, checkpoint.recent_summary, checkpoint.created_at}));
    // Must follow the insert: with the head moved first, the subselect would find this
    // checkpoint's own id and make it its own parent.
    move_branch_head(executor, checkpoint.novel_id, checkpoint.branch_name, checkpoint.id);
  });
}

// The rows are chosen before the write, which is small.
std::size_t WorldlineStore::trim_chapter_checkpoints(const std::string& novel_id, int kept,
                                                     int batch) {
  // The newest `kept` are counted before heads and merge sources are spared, so spared older ones
  // remain on top of that number. With c1 to c5, kept 2 and batch 1, c4 and c5 stay, c1 to c3
  // qualify and only c1, the oldest, is chosen. json_valid guards json_extract, which raises an
  // error on malformed text and would fail the whole query.
  const auto rows = db_.fetch_all(
      "SELECT c.id AS id, c.parent_id AS parent_id FROM novel_checkpoints c WHERE c.novel_id = ?1 "
      "AND c.trigger_type = 'CHAPTER' AND c.id NOT IN (SELECT id FROM novel_checkpoints WHERE "
      "novel_id = ?1 "
      "AND trigger_type = 'CHAPTER' ORDER BY created_at DESC, rowid DESC LIMIT ?2) "
      "AND NOT EXISTS (SELECT 1 FROM novel_branches b WHERE b.head_id = c.id) "
      "AND NOT EXISTS (SELECT 1 FROM novel_checkpoints m WHERE m.novel_id = ?1 "
      "AND CASE WHEN json_valid(m.story_state) THEN json_extract(m.story_state, "
      "'$.merge_from_checkpoint_id') END = c.id) "
      "ORDER BY c.created_at, c.rowid LIMIT ?3",
      nlohmann::json::array({novel_id, kept, batch}));
  // With nothing to drop, neither a write transaction nor a page release is started.
  if (rows.empty()) return 0;
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    // Going through the chain r, c1, c2, c3 and dropping c1 and c2, the first pass gives c2 the
    // parent r and the second gives c3 the parent r.
    for (const auto& row : rows) {
      // The parent as it stands now: an earlier drop may have moved it.
      executor.execute(
          "UPDATE novel_checkpoints SET parent_id = (SELECT parent_id FROM novel_checkpoints WHERE "
          "id = ?1) "
          "WHERE parent_id = ?1",
          nlohmann::json::array({row["id"]}));
      // Comes after the relinking, whose subselect reads the parent from this very row; once it is
      // gone, the children would get NULL and be cut off from their ancestors.
      executor.execute("DELETE FROM novel_checkpoints WHERE id = ?",
                       nlohmann::json::array({row["id"]}));
    }
  });
  // Runs after the transaction has returned, since the pages become free through its committed
  // deletes.
  release_free_pages(db_.get_connection());
  return rows.size();
}

std::optional<Row> WorldlineStore::find_active_checkpoint(const std::string& checkpoint_id) {
  return db_.fetch_one(std::string("SELECT ") + kWorldlineCheckpointColumns +
                           " FROM novel_checkpoints WHERE id = ? AND is_active = 1",
                       nlohmann::json::array({checkpoint_id}));
}

// Leaves out the large state columns. The rowid breaks ties, so of two checkpoints with the same
// created_at the later inserted one comes first.
Rows WorldlineStore::active_checkpoint_summaries(const std::string& novel_id) {
  return db_.fetch_all(
      "SELECT id, novel_id, parent_id, branch_name, trigger_type, name, description, "
      "anchor_chapter, "
      "is_active, created_at FROM novel_checkpoints WHERE novel_id = ? AND is_active = 1 "
      "ORDER BY created_at DESC, rowid DESC",
      nlohmann::json::array({novel_id}));
}

// Includes story_state, the document in which trim_chapter_checkpoints() looks for the merge
// source id.
Rows WorldlineStore::active_checkpoint_nodes(const std::string& novel_id) {
  return db_.fetch_all(
      "SELECT id, name, trigger_type, branch_name, created_at, anchor_chapter, parent_id, "
      "story_state "
      "FROM novel_checkpoints WHERE novel_id = ? AND is_active = 1 ORDER BY created_at, rowid",
      nlohmann::json::array({novel_id}));
}

// A NULL status counts as not stale: without COALESCE, NULL != 'stale' would yield NULL and the
// row would be dropped.
Rows WorldlineStore::main_line_evolution_states(const std::string& novel_id) {
  return db_.fetch_all(
      "SELECT chapter_number, opening_state_json, ending_state_json, delta_actions_json, "
      "conflicts_json "
      "FROM chapter_evolution_snapshots WHERE novel_id = ? AND branch_id = 'main' "
      "AND COALESCE(status, '') != 'stale' ORDER BY chapter_number, rowid",
      nlohmann::json::array({novel_id}));
}

// The row itself stays, and branch heads and children's parent_id go on naming it. An id from
// another book matches nothing and changes nothing.
void WorldlineStore::deactivate_checkpoint(const std::string& novel_id,
                                           const std::string& checkpoint_id) {
  db_.execute_and_wait("UPDATE novel_checkpoints SET is_active = 0 WHERE id = ? AND novel_id = ?",
                       nlohmann::json::array({checkpoint_id, novel_id}));
}

// Stores is_default 0 whatever the name; a default branch comes from move_branch_head() creating
// "main".
void WorldlineStore::insert_branch(const std::string& id, const std::string& novel_id,
                                   const std::string& name, const std::string& head_id,
                                   const std::optional<std::string>& storyline_id,
                                   const std::string& created_at) {
  db_.execute_and_wait(
      "INSERT INTO novel_branches (id, novel_id, name, head_id, is_default, storyline_id, "
      "created_at) "
      "VALUES (?, ?, ?, ?, 0, ?, ?)",
      nlohmann::json::array(
          {id, novel_id, name, head_id, nullable_checkpoint_text(storyline_id), created_at}));
}

// Picks by the same rule as the parent subselect in insert_checkpoint(), highest rowid first, so
// both agree on the head when a name occurs twice. A missing branch and a NULL head both give
// nullopt.
std::optional<std::string> WorldlineStore::branch_head(const std::string& novel_id,
                                                       const std::string& name) {
  const auto row = db_.fetch_one(
      "SELECT head_id FROM novel_branches WHERE novel_id = ? AND name = ? ORDER BY rowid DESC "
      "LIMIT 1",
      nlohmann::json::array({novel_id, name}));
  if (!row || !(*row)["head_id"].is_string()) return std::nullopt;
  return (*row)["head_id"].get<std::string>();
}

std::optional<Row> WorldlineStore::find_branch_head(const std::string& branch_id,
                                                    const std::string& novel_id) {
  return db_.fetch_one("SELECT id, name, head_id FROM novel_branches WHERE id = ? AND novel_id = ?",
                       nlohmann::json::array({branch_id, novel_id}));
}

Rows WorldlineStore::branches(const std::string& novel_id) {
  return db_.fetch_all(std::string("SELECT ") + kWorldlineBranchColumns +
                           " FROM novel_branches WHERE novel_id = ? ORDER BY created_at, rowid",
                       nlohmann::json::array({novel_id}));
}

Rows WorldlineStore::branch_nodes(const std::string& novel_id) {
  return db_.fetch_all(
      "SELECT id, name, head_id, is_default, storyline_id FROM novel_branches WHERE novel_id = ? "
      "ORDER BY created_at, rowid",
      nlohmann::json::array({novel_id}));
}

// Branches without a storyline hold NULL, which equals no value, so they are never matched here.
std::optional<Row> WorldlineStore::find_branch_by_storyline(const std::string& novel_id,
                                                            const std::string& storyline_id) {
  return db_.fetch_one(std::string("SELECT ") + kWorldlineBranchColumns +
                           " FROM novel_branches WHERE novel_id = ? AND storyline_id = ? "
                           "ORDER BY created_at, rowid LIMIT 1",
                       nlohmann::json::array({novel_id, storyline_id}));
}

// A branch id that is not the book's updates no row and raises no error; with both values nullopt
// the transaction is empty.
void WorldlineStore::update_branch(const std::string& novel_id, const std::string& branch_id,
                                   const std::optional<std::string>& name,
                                   const std::optional<std::string>& storyline_id) {
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    if (name) {
      executor.execute("UPDATE novel_branches SET name = ? WHERE id = ? AND novel_id = ?",
                       nlohmann::json::array({*name, branch_id, novel_id}));
    }
    if (storyline_id) {
      // Empty text is stored as NULL, the same form a branch created without a storyline has.
      executor.execute("UPDATE novel_branches SET storyline_id = ? WHERE id = ? AND novel_id = ?",
                       nlohmann::json::array({storyline_id->empty() ? nlohmann::json()
                                                                    : nlohmann::json(*storyline_id),
                                              branch_id, novel_id}));
    }
  });
}

void WorldlineStore::move_branch_head(const std::string& novel_id, const std::string& name,
                                      const std::string& head_id) {
  db_.transaction_and_wait(
      [&](StatementExecutor& executor) { move_branch_head(executor, novel_id, name, head_id); });
}

// Takes the executor so that insert_checkpoint() can run it inside its own transaction. For a book
// without "main", the UPDATE touches no row and the INSERT creates the branch; on the next move
// the UPDATE sets the head and NOT EXISTS makes the INSERT add nothing.
void WorldlineStore::move_branch_head(StatementExecutor& executor, const std::string& novel_id,
                                      const std::string& name, const std::string& head_id) {
  executor.execute("UPDATE novel_branches SET head_id = ? WHERE novel_id = ? AND name = ?",
                   nlohmann::json::array({head_id, novel_id, name}));
  executor.execute(
      "INSERT INTO novel_branches (id, novel_id, name, head_id, is_default, storyline_id, "
      "created_at) "
      "SELECT ?, ?, ?, ?, ?, NULL, ? WHERE NOT EXISTS "
      "(SELECT 1 FROM novel_branches WHERE novel_id = ? AND name = ?)",
      nlohmann::json::array({ids::uuid4(), novel_id, name, head_id, name == "main" ? 1 : 0,
                             timestamps::iso_utc_with_offset(), novel_id, name}));
}

}  // namespace vellumor::persistence
