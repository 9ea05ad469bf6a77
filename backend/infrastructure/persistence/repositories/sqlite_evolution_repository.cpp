/*
 * Stores snapshots of a story's state per novel, branch and chapter, and copies their actions and
 * conflicts into tables of their own. The machine and ending states are encoded and decoded
 * together with the snapshot's opening state, so these columns must be read against the opening
 * they were written with. A superseded snapshot is first marked stale, which hides it from the
 * chapter and latest-active lookups, and is deleted later only if nothing in it is left to review.
 * Writes that touch several tables share one transaction, so a snapshot and its rows change
 * together.
 */
#include "infrastructure/persistence/repositories/sqlite_evolution_repository.h"

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/free_pages.h"
#include "infrastructure/persistence/repositories/evolution_state_columns.h"
#include "infrastructure/persistence/repositories/json_columns.h"

namespace vellumor::persistence {
namespace {

using domain::evolution::Document;
using domain::evolution::EvolutionAction;
using domain::evolution::EvolutionState;
using nlohmann::json;
namespace col = json_columns;

std::string dump(const Document& value) { return json_text::dump_unescaped(value); }

// The column's JSON, or `fallback` when null, empty, unreadable or of the wrong kind.
Document document_of(const Row& row, const char* column, const Document& fallback) {
  const std::string stored = col::text(row, column);
  if (stored.empty()) return fallback;
  // The last argument turns exceptions off: text that does not parse gives a discarded value,
  // which the next line replaces with the fallback.
  Document parsed = Document::parse(stored, nullptr, false);
  // The fallback also sets the expected kind: an object stored where the fallback is an array
  // counts as unreadable.
  if (parsed.is_discarded() || parsed.type() != fallback.type()) return fallback;
  return parsed;
}

// Reads columns by name and needs nearly the full row, so it is meant for `SELECT *` results.
// Empty branch, schema version and status are filled with defaults, so callers do not have to
// handle blanks.
SqliteEvolutionRepository::Snapshot snapshot_of(const Row& row) {
  SqliteEvolutionRepository::Snapshot s;
  s.snapshot_id = col::text(row, "snapshot_id");
  s.novel_id = col::text(row, "novel_id");
  s.branch_id = col::text(row, "branch_id");
  if (s.branch_id.empty()) s.branch_id = "main";
  s.chapter_number = col::integer(row, "chapter_number", 0);
  s.schema_version = col::text(row, "schema_version");
  if (s.schema_version.empty()) s.schema_version = std::string(domain::evolution::kSchemaVersion);
  s.status = col::text(row, "status");
  if (s.status.empty()) s.status = "active";
  // Must be read before the two other states, since both are decoded against it. If it falls back
  // to an empty object, they are decoded against that.
  const Document opening = document_of(row, "opening_state_json", Document::object());
  s.opening_state = EvolutionState::from_dict(opening);
  s.ending_state = EvolutionState::from_dict(
      evolution_columns::state_of(opening, col::text(row, "ending_state_json")));
  // An empty machine state is the ending state, stored once.
  const std::string machine = col::text(row, "machine_state_json");
  s.machine_state = machine.empty()
                        ? s.ending_state
                        : EvolutionState::from_dict(evolution_columns::state_of(opening, machine));
  // The actions come from the snapshot's own column; the action log cannot supply them, as its
  // payload and evidence are written empty.
  for (const auto& action : evolution_columns::actions_of(col::text(row, "delta_actions_json"))) {
    s.delta_actions.push_back(EvolutionAction::from_dict(action));
  }
  s.human_override_patches = document_of(row, "override_patches_json", Document::array());
  s.source_refs = document_of(row, "source_refs_json", Document::array());
  s.conflicts = document_of(row, "conflicts_json", Document::array());
  s.created_at = col::text(row, "created_at");
  s.updated_at = col::text(row, "updated_at");
  return s;
}

// A missing key, a null, an empty string and a `map` that is not an object all give the fallback.
// Other kinds come back as JSON text, so the number 3 becomes `3`.
std::string text_or(const Document& map, const char* key, const std::string& fallback) {
  if (!map.is_object() || !map.contains(key) || map[key].is_null()) return fallback;
  const Document& value = map[key];
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  return text.empty() ? fallback : text;
}

// A conflict without an id is named after its snapshot, place and content, so
// the same conflict saved again keeps its row instead of gaining another.
std::string conflict_id_of(const SqliteEvolutionRepository::Snapshot& s, std::size_t index,
                           const Document& conflict) {
  const std::string given = text_or(conflict, "conflict_id", "");
  if (!given.empty()) return given;
  // The id is a hash of its name, so equal input gives an equal id. The second conflict of
  // snapshot `S` is named `S#1#` followed by its content. The index keeps two identical conflicts
  // apart, but it also means that moving a conflict within the list changes its derived id.
  return ids::uuid5(ids::kNamespaceUrl, s.snapshot_id + "#" + std::to_string(index) + "#" +
                                            json_text::dump_canonical(conflict));
}

void insert_conflict(StatementExecutor& executor, const SqliteEvolutionRepository::Snapshot& s,
                     std::size_t index, const Document& conflict, const std::string& now) {
  // IGNORE leaves a row that is already there untouched. A conflict settled through
  // `update_conflict_resolution` therefore keeps that status when its snapshot is saved again,
  // instead of going back to `open`. The type is looked for under `conflict_type`, then `type`,
  // before the default is used.
  executor.execute(
      "INSERT OR IGNORE INTO chapter_evolution_conflicts (conflict_id, snapshot_id, novel_id, "
      "branch_id, "
      "chapter_number, conflict_type, level, message, payload_json, resolution_status, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      json::array({conflict_id_of(s, index, conflict), s.snapshot_id, s.novel_id, s.branch_id,
                   s.chapter_number,
                   text_or(conflict, "conflict_type", text_or(conflict, "type", "REDUCER_ERROR")),
                   text_or(conflict, "level", "blocking"), text_or(conflict, "message", ""),
                   dump(conflict), text_or(conflict, "resolution_status", "open"), now}));
}

}  // namespace

SqliteEvolutionRepository::SqliteEvolutionRepository(DatabaseConnection& db) : db_(db) {}

// Opens no transaction of its own: the caller supplies the executor, so the snapshot, its log rows
// and its conflicts are committed or dropped together.
void SqliteEvolutionRepository::write_snapshot(StatementExecutor& executor, const Snapshot& s,
                                               const std::string& now) {
  // `to_dict` has to supply the opening, machine and ending states and the delta actions: indexing
  // a const JSON value does not create a missing key.
  const Document data = s.to_dict();
  const std::string opening = dump(data["opening_state"]);
  // Saving a known snapshot id updates the row in place. Its novel, branch, chapter, schema
  // version and creation time stay as first written, because the update list leaves them out.
  executor.execute(
      "INSERT INTO chapter_evolution_snapshots (snapshot_id, novel_id, branch_id, chapter_number, "
      "schema_version, "
      "status, opening_state_json, machine_state_json, ending_state_json, delta_actions_json, "
      "override_patches_json, source_refs_json, conflicts_json, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(snapshot_id) DO UPDATE SET "
      "status = excluded.status, opening_state_json = excluded.opening_state_json, "
      "machine_state_json = excluded.machine_state_json, ending_state_json = "
      "excluded.ending_state_json, "
      "delta_actions_json = excluded.delta_actions_json, override_patches_json = "
      "excluded.override_patches_json, "
      "source_refs_json = excluded.source_refs_json, conflicts_json = excluded.conflicts_json, "
      "updated_at = excluded.updated_at",
      json::array({s.snapshot_id, s.novel_id, s.branch_id, s.chapter_number, s.schema_version,
                   s.status, opening,
                   // Without patches the machine state is the ending state: one copy.
                   data["machine_state"] == data["ending_state"]
                       ? std::string()
                       : evolution_columns::state_text(opening, data["machine_state"]),
                   evolution_columns::state_text(opening, data["ending_state"]),
                   evolution_columns::actions_text(data["delta_actions"]),
                   dump(s.human_override_patches), dump(s.source_refs), dump(s.conflicts),
                   s.created_at, s.updated_at}));
  // Moving a repeated action's row to this snapshot also protects it from `drop_superseded`, which
  // deletes log rows by the id of the older snapshot.
  for (const auto& action : s.delta_actions) {
    executor.execute(
        // An action applied again belongs to the newest snapshot that
        // holds it, so the log goes with the snapshots that are kept. Its
        // payload and evidence are the snapshot's own (its delta actions):
        // copied here as well they were a third of the snapshots' bytes.
        "INSERT INTO chapter_evolution_action_log (action_id, snapshot_id, novel_id, branch_id, "
        "chapter_number, action_type, payload_json, source_ref_json, confidence, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, '{}', '[]', ?, ?) ON CONFLICT(action_id) DO UPDATE SET "
        "snapshot_id = excluded.snapshot_id, payload_json = excluded.payload_json, "
        "source_ref_json = excluded.source_ref_json, confidence = excluded.confidence",
        json::array({action.action_id, s.snapshot_id, s.novel_id, s.branch_id, s.chapter_number,
                     action.type, action.confidence, now}));
  }
  // The position in the list becomes part of a derived conflict id, so conflicts must be numbered
  // from 0 in their stored order.
  std::size_t index = 0;
  for (const auto& conflict : s.conflicts) insert_conflict(executor, s, index++, conflict, now);
}

// The chapter keeps its newest snapshot, and the superseded ones the author
// corrected or whose conflicts are still open (both can be reviewed); the
// others go with their action log. Every save of a chapter kept a whole copy
// of the story state for good. A chapter's own rows only: the write is small.
void SqliteEvolutionRepository::drop_superseded(StatementExecutor& executor, const Snapshot& s) {
  // Numbered placeholders let the three deletes share one query and one parameter list. Take
  // chapter 7 with stale A, stale B that has patches, and the new C: A is selected, B stays for
  // its patches, and C is excluded by its id.
  static constexpr const char* kSuperseded =
      "SELECT snapshot_id FROM chapter_evolution_snapshots x WHERE x.novel_id = ?1 AND x.branch_id "
      "= ?2 "
      "AND x.chapter_number = ?3 AND x.snapshot_id != ?4 AND x.status = 'stale' "
      "AND COALESCE(x.override_patches_json, '[]') IN ('', '[]') AND NOT EXISTS (SELECT 1 FROM "
      "chapter_evolution_conflicts c WHERE c.snapshot_id = x.snapshot_id AND c.resolution_status = "
      "'open')";
  const json params = json::array({s.novel_id, s.branch_id, s.chapter_number, s.snapshot_id});
  // The snapshots must go last: all three deletes find their rows through the same query, which
  // would select nothing once the snapshots were gone.
  executor.execute(std::string("DELETE FROM chapter_evolution_action_log WHERE snapshot_id IN (") +
                       kSuperseded + ")",
                   params);
  // Removes no open conflict, since a snapshot with one is not selected. The query therefore still
  // gives the same snapshots to the delete after this one.
  executor.execute(std::string("DELETE FROM chapter_evolution_conflicts WHERE snapshot_id IN (") +
                       kSuperseded + ")",
                   params);
  executor.execute(std::string("DELETE FROM chapter_evolution_snapshots WHERE snapshot_id IN (") +
                       kSuperseded + ")",
                   params);
}

// Writes this snapshot alone: others of the same chapter keep their status and nothing is removed.
void SqliteEvolutionRepository::save(const Snapshot& s) {
  // Stamps new log and conflict rows; the snapshot row carries the times set in `s`.
  const std::string now = domain::evolution::utcnow_iso();
  db_.transaction([&](StatementExecutor& executor) { write_snapshot(executor, s, now); });
}

// Makes `s` replace what was current from its chapter onward. With current snapshots at chapters
// 4, 5 and 6, saving chapter 5 marks 5 and 6 stale, leaves 4 alone and returns 2.
int SqliteEvolutionRepository::save_superseding(const Snapshot& s) {
  // Counted before the transaction, because afterwards the superseded rows no longer match this
  // condition.
  const auto counted = db_.fetch_one(
      "SELECT COUNT(*) AS n FROM chapter_evolution_snapshots WHERE novel_id = ? AND branch_id = ? "
      "AND chapter_number >= ? AND status != 'stale'",
      json::array({s.novel_id, s.branch_id, s.chapter_number}));
  const std::string now = domain::evolution::utcnow_iso();
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    // Marking comes before the insert, or the new snapshot would be made stale with the rest. If
    // `s` reuses a stored id, the write that follows sets that row back to the status in `s`.
    executor.execute(
        "UPDATE chapter_evolution_snapshots SET status = 'stale', updated_at = ?4 WHERE novel_id = "
        "?1 "
        "AND branch_id = ?2 AND chapter_number >= ?3 AND status != 'stale'",
        json::array({s.novel_id, s.branch_id, s.chapter_number, now}));
    write_snapshot(executor, s, now);
    // Has to follow the marking, as it picks only stale rows; it clears this chapter alone, so
    // stale snapshots of later chapters remain for now.
    drop_superseded(executor, s);
  });
  // Comes after the transaction has been waited for, since the deletes in it are what leaves pages
  // free.
  release_free_pages(db_.get_connection());
  return counted ? col::integer(*counted, "n", 0) : 0;
}

// The statement has to select all the columns `snapshot_of` reads, and should order its rows so
// that the wanted one comes first.
std::optional<SqliteEvolutionRepository::Snapshot> SqliteEvolutionRepository::fetch_snapshot(
    std::string_view sql, const json& params) {
  const auto row = db_.fetch_one(sql, params);
  if (!row) return std::nullopt;
  return snapshot_of(*row);
}

std::vector<SqliteEvolutionRepository::Snapshot> SqliteEvolutionRepository::list_snapshots(
    std::string_view novel_id, std::string_view branch_id, std::string_view status, int limit) {
  // An empty status means no filter, so stale and blocked snapshots are listed too. `limit` goes
  // to SQLite as it is, where a negative value means no limit.
  if (status.empty()) {
    return col::read_all(
        db_,
        "SELECT * FROM chapter_evolution_snapshots WHERE novel_id = ? AND branch_id = ? "
        "ORDER BY chapter_number DESC LIMIT ?",
        json::array({novel_id, branch_id, limit}), &snapshot_of);
  }
  return col::read_all(db_,
                       "SELECT * FROM chapter_evolution_snapshots WHERE novel_id = ? AND branch_id "
                       "= ? AND status = ? "
                       "ORDER BY chapter_number DESC LIMIT ?",
                       json::array({novel_id, branch_id, status, limit}), &snapshot_of);
}

std::optional<SqliteEvolutionRepository::Snapshot> SqliteEvolutionRepository::get_by_id(
    std::string_view snapshot_id) {
  // Status is not checked, so a stale snapshot can still be opened by its id, for example to
  // review its conflicts.
  return fetch_snapshot("SELECT * FROM chapter_evolution_snapshots WHERE snapshot_id = ?",
                        json::array({snapshot_id}));
}

std::optional<SqliteEvolutionRepository::Snapshot> SqliteEvolutionRepository::get_by_chapter(
    std::string_view novel_id, std::string_view branch_id, int chapter_number) {
  // Accepts a blocked snapshot as well as an active one; if a chapter has several that are not
  // stale, the last updated wins.
  return fetch_snapshot(
      "SELECT * FROM chapter_evolution_snapshots WHERE novel_id = ? AND branch_id = ? AND "
      "chapter_number = ? "
      "AND status != 'stale' ORDER BY updated_at DESC LIMIT 1",
      json::array({novel_id, branch_id, chapter_number}));
}

std::optional<SqliteEvolutionRepository::Snapshot>
SqliteEvolutionRepository::get_latest_active_before(std::string_view novel_id,
                                                    std::string_view branch_id,
                                                    int chapter_number) {
  // The chapter itself is excluded. Asked for chapter 5 with active snapshots at 2 and 4, this
  // gives 4; if the one at 4 is blocked, it gives 2.
  return fetch_snapshot(
      "SELECT * FROM chapter_evolution_snapshots WHERE novel_id = ? AND branch_id = ? AND status = "
      "'active' "
      "AND chapter_number < ? ORDER BY chapter_number DESC, updated_at DESC LIMIT 1",
      json::array({novel_id, branch_id, chapter_number}));
}

std::optional<SqliteEvolutionRepository::Snapshot> SqliteEvolutionRepository::get_latest_active(
    std::string_view novel_id, std::string_view branch_id) {
  // Blocked snapshots are passed over, so the result may belong to an earlier chapter than the
  // newest one stored.
  return fetch_snapshot(
      "SELECT * FROM chapter_evolution_snapshots WHERE novel_id = ? AND branch_id = ? AND status = "
      "'active' "
      "ORDER BY chapter_number DESC, updated_at DESC LIMIT 1",
      json::array({novel_id, branch_id}));
}

int SqliteEvolutionRepository::mark_stale_from(std::string_view novel_id,
                                               std::string_view branch_id, int chapter_number) {
  const json params = json::array({novel_id, branch_id, chapter_number});
  const auto counted = db_.fetch_one(
      "SELECT COUNT(*) AS n FROM chapter_evolution_snapshots WHERE novel_id = ? AND branch_id = ? "
      "AND chapter_number >= ? AND status != 'stale'",
      params);
  const int count = counted ? col::integer(*counted, "n", 0) : 0;
  // With nothing to mark, the call returns without taking the writer.
  if (count == 0) return 0;
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    // The time is the fourth array value although `?4` stands first in the text: numbered
    // placeholders bind by number. Rows are only marked here; a later `save_superseding` of the
    // same chapter removes those not kept for review.
    executor.execute(
        "UPDATE chapter_evolution_snapshots SET status = 'stale', updated_at = ?4 WHERE novel_id = "
        "?1 "
        "AND branch_id = ?2 AND chapter_number >= ?3 AND status != 'stale'",
        json::array({novel_id, branch_id, chapter_number, domain::evolution::utcnow_iso()}));
  });
  return count;
}

void SqliteEvolutionRepository::mark_blocked(std::string_view snapshot_id,
                                             const std::vector<Document>& conflicts) {
  const auto snapshot = get_by_id(snapshot_id);
  // An unknown id is passed over silently, so the caller gets no sign that nothing was blocked.
  if (!snapshot) return;
  // `document_of` gives an array whatever the column held, so appending to it works even for a
  // snapshot without conflicts.
  Document merged = snapshot->conflicts;
  for (const auto& conflict : conflicts) merged.push_back(conflict);
  const std::string now = domain::evolution::utcnow_iso();
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    // The column takes the merged list, while only the new conflicts are inserted as rows. The
    // status test keeps a stale snapshot from becoming current again as blocked.
    executor.execute(
        "UPDATE chapter_evolution_snapshots SET status = 'blocked', conflicts_json = ?, updated_at "
        "= ? "
        "WHERE snapshot_id = ? AND status != 'stale'",
        json::array({dump(merged), now, snapshot_id}));
    // Numbered after the stored ones, so the derived ids match a later save of the merged list.
    std::size_t index = snapshot->conflicts.size();
    // With two conflicts stored, the first new one gets index 2.
    for (const auto& conflict : conflicts)
      insert_conflict(executor, *snapshot, index++, conflict, now);
  });
}

// `patches` replaces the stored list rather than adding to it, so the caller passes the full set
// together with the ending that results from it.
void SqliteEvolutionRepository::update_overrides(std::string_view snapshot_id,
                                                 const Document& patches,
                                                 const Document& ending_state) {
  const auto row = db_.fetch_one(
      "SELECT opening_state_json, machine_state_json, ending_state_json FROM "
      "chapter_evolution_snapshots "
      "WHERE snapshot_id = ?",
      json::array({snapshot_id}));
  if (!row) return;
  const std::string opening = col::text(*row, "opening_state_json");
  // The reducer's own state stays what it was: stored as "the ending" (no
  // patches yet) it would otherwise become the corrected ending, and the next
  // correction would lay every patch over the ones already applied.
  std::string machine = col::text(*row, "machine_state_json");
  // The ending text can be copied without decoding, because both states are encoded against the
  // same opening and this update leaves the opening alone.
  if (machine.empty()) machine = col::text(*row, "ending_state_json");
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    // Setting `active` brings a blocked snapshot back into the latest-active lookups, while a
    // stale one stays as it is. Patches that are not an array are stored as `[]`, and an ending
    // that is not an object is encoded as an empty one.
    executor.execute(
        "UPDATE chapter_evolution_snapshots SET status = 'active', override_patches_json = ?, "
        "machine_state_json = ?, ending_state_json = ?, updated_at = ? WHERE snapshot_id = ? AND "
        "status != 'stale'",
        json::array({dump(patches.is_array() ? patches : Document::array()), machine,
                     evolution_columns::state_text(
                         opening, ending_state.is_object() ? ending_state : Document::object()),
                     domain::evolution::utcnow_iso(), snapshot_id}));
  });
}

// Stale snapshots are counted too, and a status without rows is absent from the map rather than 0.
std::map<std::string, int> SqliteEvolutionRepository::count_by_status(std::string_view novel_id,
                                                                      std::string_view branch_id) {
  std::map<std::string, int> counts;
  for (const Row& row :
       db_.fetch_all("SELECT status, COUNT(*) AS n FROM chapter_evolution_snapshots "
                     "WHERE novel_id = ? AND branch_id = ? GROUP BY status",
                     json::array({novel_id, branch_id}))) {
    counts[col::text(row, "status")] = col::integer(row, "n", 0);
  }
  return counts;
}

bool SqliteEvolutionRepository::update_conflict_resolution(std::string_view conflict_id,
                                                           std::string_view resolution_status) {
  // The check supplies the answer, as the update below reports no row count: false means that no
  // conflict had this id.
  if (!db_.fetch_one("SELECT 1 FROM chapter_evolution_conflicts WHERE conflict_id = ?",
                     json::array({conflict_id}))) {
    return false;
  }
  // Changes the conflict's row only; the list inside the snapshot keeps what was saved there.
  // `drop_superseded` looks at this row, so once the last open conflict of a stale snapshot
  // without patches is settled, the next superseding save of that chapter can remove the snapshot.
  db_.transaction([&](StatementExecutor& executor) {
    executor.execute(
        "UPDATE chapter_evolution_conflicts SET resolution_status = ?, resolved_at = ? WHERE "
        "conflict_id = ?",
        json::array({resolution_status, domain::evolution::utcnow_iso(), conflict_id}));
  });
  return true;
}

}  // namespace vellumor::persistence
