// The chapter delete with renumbering: one transaction on the writer that
// removes the chapter's own rows from the side tables, moves every later
// chapter and every numbered reference to it down by one, and shifts the
// single chapter references of the book by the renumbering rule.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/repositories/foreign_keys_guard.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

auto& sqlite_chapter_repository_delete_log() {
  static auto logger = logging::get_logger("persistence.chapter_repository");
  return logger;
}

// The statements below share their parameters: ?1 the deleted number d, ?2
// the novel id, ?3 the time stamp, ?4 the temporary id marker. Each gets the
// ones up to the highest it names.

// A place that holds chapter numbers of one book: the numbers above d move
// down with the chapters.
struct NumberedColumn {
  const char* table;
  const char* column;
  const char* scope;  // the book's rows
  bool stamps_updated_at;
  // A unique key holds the number: the rows move one by one, lowest first,
  // each onto the number its predecessor has just left. Passing the numbers
  // below zero and back in two statements writes every row and its index
  // entries twice, which costs more than the statements it saves.
  bool unique_number;
};

constexpr NumberedColumn kNumberedColumns[] = {
    // The numbered row without its text (kept in `chapter_texts` by the
    // chapter's id, which no renumbering touches). A chapter's time of
    // change is its text's: a renumbering moves the row, not the text.
    {"chapter_rows", "number", "novel_id = ?2", false, true},
    // The triples move with their first appearances (move_triples), the
    // summaries and plot points with their ids (renumber_summaries,
    // renumber_plot_points).
    {"triple_more_chapters", "chapter_number", "novel_id = ?2", false, true},
    {"chapter_reviews", "chapter_number", "novel_id = ?2", true, true},
    {"chapter_style_scores", "chapter_number", "novel_id = ?2", false, true},
    {"narrative_events", "chapter_number", "novel_id = ?2", false, false},
    {"voice_vault", "chapter_number", "novel_id = ?2", false, false},
    {"story_nodes", "number", "novel_id = ?2 AND node_type = 'chapter'", true, false},
    // What the after-chapter analysis left for a chapter: its end (read by the
    // next chapter) and its last guardrail report.
    {"chapter_bridges", "chapter_number", "novel_id = ?2", false, true},
    {"chapter_guardrail_snapshots", "chapter_number", "novel_id = ?2", true, true},
    // The story state at each chapter's end: the gate and the next chapter's
    // continuity read it by number. Its times order a chapter's rows and are
    // left as they are.
    {"chapter_evolution_snapshots", "chapter_number", "novel_id = ?2", false, false},
    {"chapter_evolution_action_log", "chapter_number", "novel_id = ?2", false, false},
    {"chapter_evolution_conflicts", "chapter_number", "novel_id = ?2", false, false},
};

// The delete changes a page or two of every later chapter and of each of
// their numbered rows: for a long book more pages than the writer's small
// page cache holds. Spilled in the middle of the transaction, they went to
// the WAL, were read back when a later statement changed them again, and
// were written again at the commit (about 2,500 frames instead of 1,230 for
// the middle chapter of 2,000). The cache is larger while the delete runs
// and back to its size, its extra pages freed, when the delete ends.
class DeletePageCache {
 public:
  explicit DeletePageCache(SqliteConnection& connection) : connection_(connection) {
    const auto row = connection_.execute("PRAGMA cache_size").fetchone();
    if (!row || !(*row)["cache_size"].is_number_integer()) return;
    earlier_ = (*row)["cache_size"].get<std::int64_t>();
    if (earlier_ < 0 && earlier_ > kDeleteCacheKib) {
      connection_.execute("PRAGMA cache_size=" + std::to_string(kDeleteCacheKib));
      raised_ = true;
    }
  }
  DeletePageCache(const DeletePageCache&) = delete;
  DeletePageCache& operator=(const DeletePageCache&) = delete;
  ~DeletePageCache() {
    if (!raised_) return;
    try {
      connection_.execute("PRAGMA cache_size=" + std::to_string(earlier_));
    } catch (const std::exception& e) {
      VLOG_WARN(sqlite_chapter_repository_delete_log(),
                "Chapter delete could not restore the page cache size: {}", e.what());
    }
  }

 private:
  // Negative: in KiB. 32 MiB hold the changed pages of some 6,000 later chapters.
  static constexpr std::int64_t kDeleteCacheKib = -32768;

  SqliteConnection& connection_;
  std::int64_t earlier_ = 0;
  bool raised_ = false;
};

// The renumbering rule for one column: above d one less, d itself the
// chapter before it (never below `floor`), below d unchanged; null stays null.
std::string shifted(const std::string& column, int floor = 1) {
  return "CASE WHEN " + column + " > ?1 THEN " + column + " - 1 WHEN " + column +
         " = ?1 THEN MAX(" + std::to_string(floor) + ", ?1 - 1) ELSE " + column + " END";
}

class ChapterDeleteRun {
 public:
  ChapterDeleteRun(SqliteConnection& connection, std::int64_t deleted_number,
                   const std::string& novel_id, const std::string& chapter_row_id)
      : connection_(connection),
        chapter_row_id_(chapter_row_id),
        params_(json::array({deleted_number, novel_id, timestamps::iso_utc_naive(),
                             "~renumber-" + ids::uuid4_hex() + "~"})) {}

  void remove_own_rows() {
    run("UPDATE triples SET chapter_number = NULL, updated_at = ?3 WHERE novel_id = ?2 AND "
        "chapter_number = ?1");
    run("DELETE FROM triple_more_chapters WHERE novel_id = ?2 AND chapter_number = ?1");
    for (const char* table : {"beat_sheets", "chapter_scenes", "chapter_elements"}) {
      run_tolerant(std::string("DELETE FROM ") + table + " WHERE chapter_id = ?",
                   json::array({chapter_row_id_}));
    }
    run("DELETE FROM chapter_style_scores WHERE novel_id = ?2 AND chapter_number = ?1");
    run("DELETE FROM narrative_events WHERE novel_id = ?2 AND chapter_number = ?1");
    run("DELETE FROM voice_vault WHERE novel_id = ?2 AND chapter_number = ?1");
    run("DELETE FROM chapter_summaries WHERE chapter_number = ?1 "
        "AND knowledge_id IN (SELECT id FROM knowledge WHERE novel_id = ?2)");
    run("DELETE FROM plot_points WHERE chapter_number = ?1 "
        "AND plot_arc_id IN (SELECT id FROM plot_arcs WHERE novel_id = ?2)");
    run("DELETE FROM chapter_reviews WHERE novel_id = ?2 AND chapter_number = ?1");
    // The next chapter must not read the deleted chapter's ending as its bridge.
    run("DELETE FROM chapter_bridges WHERE novel_id = ?2 AND chapter_number = ?1");
    run("DELETE FROM chapter_guardrail_snapshots WHERE novel_id = ?2 AND chapter_number = ?1");
    run("DELETE FROM story_nodes WHERE novel_id = ?2 AND node_type = 'chapter' AND number = ?1");
    // The deleted chapter's story state must not be any later chapter's opening.
    for (const char* table : {"chapter_evolution_snapshots", "chapter_evolution_action_log",
                              "chapter_evolution_conflicts"}) {
      run(std::string("DELETE FROM ") + table + " WHERE novel_id = ?2 AND chapter_number = ?1");
    }
    // The row's trigger removes its text.
    connection_.execute("DELETE FROM chapter_rows WHERE id = ?", json::array({chapter_row_id_}));
  }

  bool later_chapters_remain() {
    return query("SELECT 1 FROM chapter_rows WHERE novel_id = ?2 AND number > ?1 LIMIT 1")
        .has_value();
  }

  // One pass a table, each row written once: a row is rewritten whole (a
  // book of 2,000 chapters moved some 12 MB twice when every number went up
  // past an offset and back, while a chapter's row still held its text).
  void renumber_later_chapters() {
    for (const NumberedColumn& place : kNumberedColumns) move_numbers(place);
    renumber_summaries();
    renumber_plot_points();
    follow_chapters_with_drafts();
  }

  // A triple names the chapter it was found in and the one its subject first
  // appeared in: both move in one pass over the book's triples. The
  // deleted chapter's own triples were detached first. Without later
  // chapters only first appearances at the deleted number move back.
  void move_triples(bool later_chapters_moved) {
    const std::string number =
        later_chapters_moved
            ? "CASE WHEN chapter_number > ?1 THEN chapter_number - 1 ELSE chapter_number END"
            : "chapter_number";
    run("UPDATE triples SET chapter_number = " + number +
        ", first_appearance = " + shifted("first_appearance") +
        ", updated_at = ?3 WHERE novel_id = ?2 AND (first_appearance >= ?1" +
        (later_chapters_moved ? " OR chapter_number > ?1)" : ")"));
  }

  void shift_references() {
    run("UPDATE storylines SET estimated_chapter_start = " + shifted("estimated_chapter_start") +
        ", estimated_chapter_end = " + shifted("estimated_chapter_end") +
        ", updated_at = ?3 WHERE novel_id = ?2");
    run("UPDATE storyline_milestones SET target_chapter_start = " +
        shifted("target_chapter_start") +
        ", target_chapter_end = " + shifted("target_chapter_end") +
        " WHERE storyline_id IN (SELECT id FROM storylines WHERE novel_id = ?2)");
    run("UPDATE novels SET last_audit_chapter_number = " + shifted("last_audit_chapter_number") +
        ", current_chapter_in_act = " + shifted("current_chapter_in_act") +
        ", current_auto_chapters = CASE WHEN current_auto_chapters > 0 THEN current_auto_chapters "
        "- 1 ELSE 0 END"
        ", updated_at = ?3 WHERE id = ?2");
    // The memory engine counts chapters from 0: a state at chapter 1 goes back to none.
    run_tolerant("UPDATE memory_engine_state SET last_updated_chapter = " +
                 shifted("last_updated_chapter", /*floor=*/0) +
                 ", updated_at = ?3 WHERE novel_id = ?2");
    // Every act spans exactly the chapter nodes below it now; an act left
    // without chapters has no range.
    run("UPDATE story_nodes SET "
        "chapter_start = (SELECT MIN(c.number) FROM story_nodes c WHERE c.parent_id = "
        "story_nodes.id "
        "AND c.node_type = 'chapter'), "
        "chapter_end = (SELECT MAX(c.number) FROM story_nodes c WHERE c.parent_id = story_nodes.id "
        "AND c.node_type = 'chapter'), "
        "chapter_count = (SELECT COUNT(*) FROM story_nodes c WHERE c.parent_id = story_nodes.id "
        "AND c.node_type = 'chapter'), "
        "updated_at = ?3 WHERE novel_id = ?2 AND node_type = 'act'");
  }

 private:
  void move_numbers(const NumberedColumn& place) {
    if (place.unique_number) {
      move_row_by_row(place, "");
      return;
    }
    run(std::string("UPDATE ") + place.table + " SET " + place.column + " = " + place.column +
        " - 1" + (place.stamps_updated_at ? ", updated_at = ?3" : "") + " WHERE " + place.scope +
        " AND " + place.column + " > ?1");
  }

  // `also_set` adds to what each row's statement sets (", id = ...").
  void move_row_by_row(const NumberedColumn& place, const std::string& also_set) {
    std::vector<std::int64_t> rows;
    connection_.for_each_row(std::string("SELECT rowid FROM ") + place.table + " WHERE " +
                                 place.scope + " AND " + place.column + " > ?1 ORDER BY " +
                                 place.column,
                             json::array({params_[0], params_[1]}),
                             [&](const RowView& row) { rows.push_back(row.integer(0)); });
    // ?1 the row, ?2 the time stamp, ?3 the temporary id marker.
    const std::string update = std::string("UPDATE ") + place.table + " SET " + place.column +
                               " = " + place.column + " - 1" +
                               (place.stamps_updated_at ? ", updated_at = ?2" : "") + also_set +
                               " WHERE rowid = ?1";
    for (const std::int64_t rowid : rows) {
      json params = json::array({rowid});
      if (place.stamps_updated_at || !also_set.empty()) params.push_back(params_[2]);
      if (!also_set.empty()) params.push_back(params_[3]);
      connection_.execute(update, params);
    }
  }

  // A summary's id carries its chapter number ("{knowledge id}-ch{number}")
  // and a unique key holds the number. Each moved summary takes a per-run
  // temporary id as it moves and its new id in one pass after, so that no
  // new id meets the old id of a summary not yet moved (the summary of
  // chapter 5 becoming "...-ch4" while chapter 4's still holds that id).
  // The summaries before the deleted chapter keep their ids.
  void renumber_summaries() {
    constexpr NumberedColumn kSummaries = {
        "chapter_summaries", "chapter_number",
        "knowledge_id IN (SELECT id FROM knowledge WHERE novel_id = ?2)", true, true};
    move_row_by_row(kSummaries, ", id = ?3 || rowid");
    run("UPDATE chapter_summaries SET id = knowledge_id || '-ch' || chapter_number WHERE "
        "chapter_number >= ?1 AND " +
        std::string(kSummaries.scope));
  }

  // A plot point's id carries its chapter number too; no unique key holds
  // the number, so the points move and take their temporary ids in one pass
  // and get their new ids in a second.
  void renumber_plot_points() {
    const std::string scope = "plot_arc_id IN (SELECT id FROM plot_arcs WHERE novel_id = ?2)";
    run("UPDATE plot_points SET chapter_number = chapter_number - 1, id = ?4 || rowid WHERE " +
        scope + " AND chapter_number > ?1");
    // Points that share a chapter are told apart by their place: the second is "-2".
    run("UPDATE plot_points SET id = plot_arc_id || '-p-' || chapter_number || "
        "(SELECT CASE WHEN COUNT(*) > 0 THEN '-' || (COUNT(*) + 1) ELSE '' END FROM plot_points o "
        "WHERE o.plot_arc_id = plot_points.plot_arc_id AND o.chapter_number = "
        "plot_points.chapter_number "
        "AND (o.sort_order < plot_points.sort_order OR (o.sort_order = plot_points.sort_order "
        "AND o.rowid < plot_points.rowid))) WHERE " +
        scope + " AND chapter_number >= ?1");
  }

  // History drafts go with their chapter, found by its id; a draft without
  // one moves by number. The backups of deleted chapters (their chapter is
  // gone) keep the number they were taken at.
  void follow_chapters_with_drafts() {
    run("UPDATE chapter_drafts SET chapter_number = (SELECT c.number FROM chapter_rows c WHERE "
        "c.id = "
        "chapter_drafts.chapter_id AND c.novel_id = ?2) WHERE novel_id = ?2 AND chapter_number > "
        "?1 "
        "AND chapter_id IN (SELECT id FROM chapter_rows WHERE novel_id = ?2)");
    run("UPDATE chapter_drafts SET chapter_number = chapter_number - 1 WHERE novel_id = ?2 AND "
        "chapter_number > ?1 "
        "AND COALESCE(chapter_id, '') = ''");
  }

  // The shared parameters up to the highest one that `sql` names.
  json params_for(const std::string& sql) const {
    std::size_t count = 0;
    for (std::size_t index = 1; index <= params_.size(); ++index) {
      const char name[] = {'?', static_cast<char>('0' + index), '\0'};  // at most four parameters
      if (sql.find(name) != std::string::npos) count = index;
    }
    return json(params_.begin(), params_.begin() + static_cast<std::ptrdiff_t>(count));
  }

  void run(const std::string& sql) { connection_.execute(sql, params_for(sql)); }
  std::optional<Row> query(const std::string& sql) {
    return connection_.execute(sql, params_for(sql)).fetchone();
  }

  // Stores that a book may never have created (beat sheets, scenes, chapter
  // elements, the memory engine's state) are skipped when their table is
  // missing. Only that failure is skipped: a lock, a full disk or an I/O
  // error still aborts the delete, so that the writer retries it whole.
  void run_tolerant(const std::string& sql, const json& params) {
    try {
      connection_.execute(sql, params);
    } catch (const SqliteError& e) {
      if (e.primary_code() != SQLITE_ERROR) throw;
      VLOG_DEBUG(sqlite_chapter_repository_delete_log(),
                 "Chapter delete skipped a missing store: {}", e.what());
    }
  }
  void run_tolerant(const std::string& sql) { run_tolerant(sql, params_for(sql)); }

  SqliteConnection& connection_;
  const std::string chapter_row_id_;
  const json params_;
};

}  // namespace

void SqliteChapterRepository::delete_within_transaction(SqliteConnection& connection,
                                                        const std::string& novel_id,
                                                        const std::string& chapter_row_id,
                                                        std::int64_t number) {
  DeletePageCache page_cache(connection);
  ChapterDeleteRun run(connection, number, novel_id, chapter_row_id);
  run.remove_own_rows();
  const bool later_chapters_remain = run.later_chapters_remain();
  if (later_chapters_remain) run.renumber_later_chapters();
  run.move_triples(later_chapters_remain);
  run.shift_references();
}

void SqliteChapterRepository::execute_close_number_on_writer(const std::string& novel_id,
                                                             int number) {
  SqliteConnection& connection = db_.get_connection();
  // A row that took the number meanwhile is a chapter: it goes the ordinary way.
  const auto row = connection
                       .execute("SELECT id FROM chapters WHERE novel_id = ? AND number = ?",
                                json::array({novel_id, number}))
                       .fetchone();
  if (row && (*row)["id"].is_string()) {
    execute_delete_on_writer(domain::ChapterId((*row)["id"].get<std::string>()));
    return;
  }
  {
    ForeignKeysOffGuard foreign_keys_off(connection);
    Transaction transaction(connection, Transaction::Mode::kImmediate);
    delete_within_transaction(connection, novel_id, "", number);
    transaction.commit();
  }
  db_.commit_on_writer();
  VLOG_INFO(sqlite_chapter_repository_delete_log(),
            "Closed chapter number {} novel={} (no row; renumber cascade applied)", number,
            novel_id);
}

void SqliteChapterRepository::execute_delete_on_writer(const domain::ChapterId& chapter_id) {
  const auto chapter = get_by_id(chapter_id);
  if (!chapter) {
    VLOG_WARN(sqlite_chapter_repository_delete_log(), "Chapter not found for deletion (writer): {}",
              chapter_id.value());
    return;
  }
  SqliteConnection& connection = db_.get_connection();
  {
    // The statements alone decide what goes: no cascade may fire meanwhile.
    ForeignKeysOffGuard foreign_keys_off(connection);
    try {
      Transaction transaction(connection, Transaction::Mode::kImmediate);
      delete_within_transaction(connection, chapter->novel_id.value(), chapter->id(),
                                chapter->number);
      transaction.commit();
    } catch (const std::exception& e) {
      VLOG_ERROR(sqlite_chapter_repository_delete_log(), "Transaction failed: {}", e.what());
      throw;
    }
  }
  db_.commit_on_writer();  // nothing left to commit; counts the write for the periodic checkpoint
  VLOG_INFO(sqlite_chapter_repository_delete_log(),
            "Deleted chapter {} novel={} deleted_number={} (renumber cascade applied)",
            chapter->id(), chapter->novel_id.value(), chapter->number);
}

}  // namespace vellumor::persistence
