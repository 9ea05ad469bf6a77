/*
 * Keeps narrative debts in one SQLite table and turns its rows back into domain objects. Writes go
 * through the routed write helpers as single statements, while reads run a SELECT and map each row
 * with `debt_of`. The readers of open debts build their SQL with `select_open_debts`, so they
 * share one condition on `resolved_chapter`; `get_by_novel` leaves that condition out and also
 * answers settled debts. `resolve` takes a debt out of the open set by giving it a chapter, and
 * `mark_overdue_batch` sets the flag that `get_overdue` filters on.
 */
#include "infrastructure/persistence/repositories/sqlite_narrative_debt_repository.h"

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/json_columns.h"
#include "infrastructure/persistence/repositories/routed_write.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace col = json_columns;

// Columns are read by name, which is why the queries here can use SELECT *. A renamed column has
// to be changed both here and in `save`.
domain::NarrativeDebt debt_of(const Row& row) {
  return domain::NarrativeDebt(
      col::text(row, "id"), col::text(row, "novel_id"),
      domain::debt_type_from_text(col::text(row, "debt_type", "foreshadowing")),
      col::text(row, "description"), col::integer(row, "planted_chapter", 0),
      col::optional_integer(row, "due_chapter"), col::integer(row, "importance", 2),
      col::flag(row, "is_overdue"), col::optional_integer(row, "resolved_chapter"),
      col::text_list(row, "involved_entities"), col::text(row, "context"));
}

}  // namespace

// `also` and `tail` are pasted in as SQL, so pass fixed fragments and bind values through
// placeholders. The novel id is bound first, then the placeholders of `also`. For example
// "is_overdue = 1" yields "... novel_id = ? AND resolved_chapter IS NULL AND is_overdue = 1".
std::string select_open_debts(std::string_view also, std::string_view tail) {
  std::string sql = "SELECT * FROM narrative_debts WHERE novel_id = ? AND ";
  sql += kOpenDebtCondition;
  if (!also.empty()) sql.append(" AND ").append(also);
  if (!tail.empty()) sql.append(" ").append(tail);
  return sql;
}

SqliteNarrativeDebtRepository::SqliteNarrativeDebtRepository(DatabaseConnection& db) : db_(db) {}

// OR REPLACE drops the old row, so `created_at` is fetched from it by the subselect and survives a
// second save; a new id gets the current time. The other columns are overwritten with what the
// debt holds.
void SqliteNarrativeDebtRepository::save(const domain::NarrativeDebt& d) {
  routed_write(db_,
               "INSERT OR REPLACE INTO narrative_debts (id, novel_id, debt_type, description, "
               "planted_chapter, "
               "due_chapter, importance, is_overdue, resolved_chapter, involved_entities, context, "
               "created_at, "
               "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
               "COALESCE((SELECT created_at FROM narrative_debts WHERE id = ?1), "
               "CURRENT_TIMESTAMP), CURRENT_TIMESTAMP)",
               json::array({d.id, d.novel_id, std::string(domain::to_text(d.debt_type)),
                            d.description, d.planted_chapter, col::nullable(d.due_chapter),
                            d.importance, d.is_overdue ? 1 : 0, col::nullable(d.resolved_chapter),
                            col::text_list_json(d.involved_entities), d.context}));
}

// Each debt is a separate write with no transaction around them, so an exception midway leaves the
// earlier ones issued.
void SqliteNarrativeDebtRepository::save_batch(const std::vector<domain::NarrativeDebt>& debts) {
  for (const auto& debt : debts) save(debt);
}

std::vector<domain::NarrativeDebt> SqliteNarrativeDebtRepository::get_by_novel(
    std::string_view novel_id) {
  return col::read_all(
      db_,
      "SELECT * FROM narrative_debts WHERE novel_id = ? ORDER BY importance DESC, planted_chapter",
      json::array({novel_id}), &debt_of);
}

std::vector<domain::NarrativeDebt> SqliteNarrativeDebtRepository::get_unresolved(
    std::string_view novel_id) {
  return col::read_all(db_, select_open_debts("", "ORDER BY importance DESC"),
                       json::array({novel_id}), &debt_of);
}

std::vector<domain::NarrativeDebt> SqliteNarrativeDebtRepository::get_overdue(
    std::string_view novel_id) {
  return col::read_all(db_, select_open_debts("is_overdue = 1", "ORDER BY importance DESC"),
                       json::array({novel_id}), &debt_of);
}

// The bound is inclusive and has no lower end: at chapter 10 with window 3, debts due at 13 are
// included, and so is an open one that was due at 7.
std::vector<domain::NarrativeDebt> SqliteNarrativeDebtRepository::get_due_soon(
    std::string_view novel_id, int current_chapter, int window) {
  return col::read_all(
      db_,
      select_open_debts("due_chapter IS NOT NULL AND due_chapter <= ?", "ORDER BY importance DESC"),
      json::array({novel_id, current_chapter + window}), &debt_of);
}

std::vector<domain::NarrativeDebt> SqliteNarrativeDebtRepository::get_by_type(
    std::string_view novel_id, domain::DebtType debt_type) {
  return col::read_all(db_, select_open_debts("debt_type = ?", "ORDER BY importance DESC"),
                       json::array({novel_id, std::string(domain::to_text(debt_type))}), &debt_of);
}

// Matches inside the stored JSON text of the list. The pattern has to use a backslash to escape
// LIKE wildcards, as the ESCAPE clause declares.
std::vector<domain::NarrativeDebt> SqliteNarrativeDebtRepository::get_by_entity(
    std::string_view novel_id, std::string_view entity_name) {
  return col::read_all(db_, select_open_debts("involved_entities LIKE ? ESCAPE '\\'", ""),
                       json::array({novel_id, col::element_pattern(entity_name)}), &debt_of);
}

// Clears the overdue flag together with setting the chapter, so a settled debt does not stay
// flagged.
void SqliteNarrativeDebtRepository::resolve(std::string_view debt_id, int chapter) {
  routed_write(db_,
               "UPDATE narrative_debts SET resolved_chapter = ?, is_overdue = 0, updated_at = "
               "CURRENT_TIMESTAMP "
               "WHERE id = ?",
               json::array({chapter, debt_id}));
}

// Strictly before the current chapter: at chapter 10 a debt due at 9 is flagged and one due at 10
// is not. Rows already flagged are skipped, which keeps their `updated_at` and leaves them out of
// the count.
int SqliteNarrativeDebtRepository::mark_overdue_batch(std::string_view novel_id,
                                                      int current_chapter) {
  return static_cast<int>(routed_write_counted(
      db_,
      "UPDATE narrative_debts SET is_overdue = 1, updated_at = CURRENT_TIMESTAMP WHERE novel_id = "
      "? "
      "AND is_overdue = 0 AND " +
          std::string(kOpenDebtCondition) + " AND due_chapter IS NOT NULL AND due_chapter < ?",
      json::array({novel_id, current_chapter})));
}

// True means a count above zero, which a queued delete also reports, so off the writer it does not
// prove the row existed.
bool SqliteNarrativeDebtRepository::delete_(std::string_view debt_id) {
  return routed_write_counted(db_, "DELETE FROM narrative_debts WHERE id = ?",
                              json::array({debt_id})) > 0;
}

}  // namespace vellumor::persistence
