/*
 * Maps governance records to SQLite rows and back, with list and object fields held as JSON text.
 * Row readers in the anonymous namespace turn a fetched row into a domain record, while the write
 * methods bind fields by position, so each parameter array must follow its column list. Contracts,
 * storylines and reports are upserted on their key; events are plainly inserted. Saving a report
 * or one of three chapter event kinds also deletes the rows it supersedes in the same transaction,
 * and free pages are released afterwards. Open debts are only read here, by the debt repository's
 * own rule.
 */
#include "infrastructure/persistence/repositories/sqlite_governance_repository.h"

#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/free_pages.h"
#include "infrastructure/persistence/repositories/json_columns.h"
#include "infrastructure/persistence/repositories/row_values.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_debt_repository.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;
using Json = nlohmann::ordered_json;
namespace col = json_columns;
namespace gov = domain::governance;

// Created on the first call; C++ makes the initialisation of a function static thread-safe, so
// callers on several threads need no lock of their own.
auto& sqlite_governance_repository_log() {
  static auto logger = logging::get_logger("persistence.governance_repository");
  return logger;
}

std::string json_column(const Json& value) { return json_text::dump_unescaped(value); }
std::string dump_list(const std::vector<std::string>& items) { return col::text_list_json(items); }

// Shared by list_storylines and get_storyline, so both read a row alike. A column added to the
// record has to be read here and bound in upsert_storyline, or its value is lost on the way
// through the table.
gov::CanonicalStoryline storyline_of(const Row& row) {
  gov::CanonicalStoryline s;
  s.canonical_id = col::text(row, "canonical_id");
  s.novel_id = col::text(row, "novel_id");
  s.canonical_key = col::text(row, "canonical_key");
  s.title = col::text(row, "title");
  s.aliases = col::text_list(row, "aliases_json");
  s.goal = col::text(row, "goal");
  s.conflict = col::text(row, "conflict");
  s.span = col::object(row, "span_json");
  s.promise_tags = col::text_list(row, "promise_tags_json");
  s.status = col::text(row, "status", "active");
  s.source_storyline_ids = col::text_list(row, "source_storyline_ids_json");
  s.updated_at = col::text(row, "updated_at");
  return s;
}

gov::GovernanceReport report_of(const Row& row) {
  gov::GovernanceReport r;
  r.report_id = col::text(row, "report_id");
  r.novel_id = col::text(row, "novel_id");
  r.chapter_number = col::integer(row, "chapter_number", 0);
  r.severity = col::text(row, "severity");
  r.promise_hit_rate = col::real(row, "promise_hit_rate", 0.0);
  for (const auto& item : col::array(row, "issues_json")) {
    // Elements that are no objects are skipped, so [{...}, 3] yields one issue and the rest of the
    // report still loads. The dump and parse turn the element into an ordered_json for from_dict,
    // at the cost of one text round trip per issue.
    if (item.is_object())
      r.issues.push_back(gov::GovernanceIssue::from_dict(Json::parse(item.dump())));
  }
  r.budget_patch = col::object(row, "budget_patch_json");
  r.should_pause_autopilot = col::flag(row, "should_pause_autopilot");
  r.created_at = col::text(row, "created_at");
  r.review_status = col::text(row, "review_status", "open");
  return r;
}

}  // namespace

SqliteGovernanceRepository::SqliteGovernanceRepository(DatabaseConnection& db) : db_(db) {}

std::optional<gov::NarrativeContract> SqliteGovernanceRepository::get_contract(
    std::string_view novel_id) {
  const auto row = db_.fetch_one("SELECT * FROM narrative_contracts WHERE novel_id = ?",
                                 json::array({novel_id}));
  if (!row) return std::nullopt;
  // Filled by position: this list must follow the member order of NarrativeContract, and two text
  // columns swapped by mistake would still compile.
  return gov::NarrativeContract{col::text(*row, "novel_id"),
                                col::text(*row, "title_promise"),
                                col::text(*row, "core_question"),
                                col::text_list(*row, "theme_anchors_json"),
                                col::text_list(*row, "forbidden_early_payoffs_json"),
                                col::object(*row, "reveal_budget_json"),
                                col::text(*row, "updated_at")};
}

void SqliteGovernanceRepository::save_contract(const gov::NarrativeContract& c) {
  // The conflict target allows a novel one contract. A second save overwrites the other six
  // columns, also with empty values, so the caller must pass the whole contract and not just the
  // changed fields.
  db_.execute_and_wait(
      "INSERT INTO narrative_contracts (novel_id, title_promise, core_question, "
      "theme_anchors_json, "
      "forbidden_early_payoffs_json, reveal_budget_json, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(novel_id) DO UPDATE SET title_promise = excluded.title_promise, "
      "core_question = excluded.core_question, theme_anchors_json = excluded.theme_anchors_json, "
      "forbidden_early_payoffs_json = excluded.forbidden_early_payoffs_json, "
      "reveal_budget_json = excluded.reveal_budget_json, updated_at = excluded.updated_at",
      json::array({c.novel_id, c.title_promise, c.core_question, dump_list(c.theme_anchors),
                   dump_list(c.forbidden_early_payoffs), json_column(c.reveal_budget),
                   c.updated_at}));
}

std::vector<gov::CanonicalStoryline> SqliteGovernanceRepository::list_storylines(
    std::string_view novel_id) {
  // Status is compared as text, so its groups come in text order and not by importance; title
  // orders the storylines inside each group.
  return col::read_all(
      db_, "SELECT * FROM canonical_storylines WHERE novel_id = ? ORDER BY status, title",
      json::array({novel_id}), &storyline_of);
}

void SqliteGovernanceRepository::upsert_storyline(const gov::CanonicalStoryline& s) {
  // novel_id is bound for the insert but is not in the update list: saving an existing
  // canonical_id under another novel leaves the storyline with the novel it was first saved for.
  db_.execute_and_wait(
      "INSERT INTO canonical_storylines (canonical_id, novel_id, canonical_key, title, "
      "aliases_json, goal, "
      "conflict, span_json, promise_tags_json, status, source_storyline_ids_json, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(canonical_id) DO UPDATE SET "
      "canonical_key = excluded.canonical_key, title = excluded.title, aliases_json = "
      "excluded.aliases_json, "
      "goal = excluded.goal, conflict = excluded.conflict, span_json = excluded.span_json, "
      "promise_tags_json = excluded.promise_tags_json, status = excluded.status, "
      "source_storyline_ids_json = excluded.source_storyline_ids_json, updated_at = "
      "excluded.updated_at",
      json::array({s.canonical_id, s.novel_id, s.canonical_key, s.title, dump_list(s.aliases),
                   s.goal, s.conflict, json_column(s.span), dump_list(s.promise_tags), s.status,
                   dump_list(s.source_storyline_ids), s.updated_at}));
}

std::optional<gov::CanonicalStoryline> SqliteGovernanceRepository::get_storyline(
    std::string_view canonical_id) {
  const auto row = db_.fetch_one("SELECT * FROM canonical_storylines WHERE canonical_id = ?",
                                 json::array({canonical_id}));
  if (!row) return std::nullopt;
  return storyline_of(*row);
}

void SqliteGovernanceRepository::delete_storyline(std::string_view canonical_id) {
  db_.execute_and_wait("DELETE FROM canonical_storylines WHERE canonical_id = ?",
                       json::array({canonical_id}));
}

void SqliteGovernanceRepository::save_report(const gov::GovernanceReport& r) {
  // Starts as an array and not as a default value, so a report without issues stores [] and not
  // null.
  Json issues = Json::array();
  for (const auto& issue : r.issues) issues.push_back(issue.to_dict());
  // Both statements share one transaction, so the old reports go only if the new one is stored.
  // With R1 open and R2 reviewed on chapter 5, saving R3 for that chapter deletes R1 and keeps R2
  // and R3.
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    // Saving the same report_id again overwrites review_status as well, so a caller that re-saves
    // a reviewed report must pass the status it wants kept.
    executor.execute(
        "INSERT INTO governance_reports (report_id, novel_id, chapter_number, severity, "
        "promise_hit_rate, "
        "issues_json, budget_patch_json, should_pause_autopilot, review_status, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(report_id) DO UPDATE SET severity = "
        "excluded.severity, "
        "promise_hit_rate = excluded.promise_hit_rate, issues_json = excluded.issues_json, "
        "budget_patch_json = excluded.budget_patch_json, should_pause_autopilot = "
        "excluded.should_pause_autopilot, "
        "review_status = excluded.review_status",
        json::array({r.report_id, r.novel_id, r.chapter_number, r.severity, r.promise_hit_rate,
                     json_column(issues), json_column(r.budget_patch),
                     r.should_pause_autopilot ? 1 : 0, r.review_status, r.created_at}));
    // A chapter keeps its newest report and those the author reviewed: each
    // save of the chapter added one for good.
    executor.execute(
        "DELETE FROM governance_reports WHERE novel_id = ? AND chapter_number = ? AND report_id != "
        "? "
        "AND review_status = 'open'",
        json::array({r.novel_id, r.chapter_number, r.report_id}));
  });
  // Comes after the transaction has returned, when the pages emptied by the delete are committed
  // as free.
  release_free_pages(db_.get_connection());
}

std::optional<gov::GovernanceReport> SqliteGovernanceRepository::latest_report(
    std::string_view novel_id) {
  // The chapter outranks the time: a report on chapter 7 wins over one on chapter 3 that was
  // created later. Reviewed reports count like open ones, as the status is not filtered.
  const auto row = db_.fetch_one(
      "SELECT * FROM governance_reports WHERE novel_id = ? ORDER BY chapter_number DESC, "
      "created_at DESC LIMIT 1",
      json::array({novel_id}));
  if (!row) return std::nullopt;
  return report_of(*row);
}

void SqliteGovernanceRepository::update_report_status(std::string_view novel_id,
                                                      std::string_view report_id,
                                                      std::string_view status) {
  // Both ids must match, so a report id paired with the wrong novel changes no row and raises no
  // error. Any status other than 'open' also keeps the report from being deleted by later calls of
  // save_report for its chapter.
  db_.execute_and_wait(
      "UPDATE governance_reports SET review_status = ? WHERE novel_id = ? AND report_id = ?",
      json::array({status, novel_id, report_id}));
}

void SqliteGovernanceRepository::append_event(std::string_view event_id, std::string_view novel_id,
                                              std::string_view event_type,
                                              std::optional<int> chapter_number,
                                              const json& payload) {
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    // A payload that is no object, such as null or an array, is stored as {}, so the column holds
    // an object for every event written here.
    executor.execute(
        "INSERT INTO governance_events (event_id, novel_id, event_type, chapter_number, "
        "payload_json) "
        "VALUES (?, ?, ?, ?, ?)",
        json::array({event_id, novel_id, event_type, col::nullable(chapter_number),
                     json_text::dump_unescaped(payload.is_object() ? payload : json::object())}));
    // The events every save of a chapter repeats keep the newest of their
    // kind for that chapter; a pause, the contract's changes, merges and
    // reviews are each kept.
    if (chapter_number &&
        (event_type == "ChapterPreparedEvent" || event_type == "ChapterCommittedEvent" ||
         event_type == "GovernanceEvaluatedEvent")) {
      // The event just inserted is spared by its id. A second ChapterCommittedEvent for chapter 4
      // removes the first one, while chapter 5's event and chapter 4's ChapterPreparedEvent stay.
      // Without a chapter number nothing is deleted, which also makes the dereference valid.
      executor.execute(
          "DELETE FROM governance_events WHERE novel_id = ? AND event_type = ? AND chapter_number "
          "= ? "
          "AND event_id != ?",
          json::array({novel_id, event_type, *chapter_number, event_id}));
    }
  });
  release_free_pages(db_.get_connection());
}

std::vector<json> SqliteGovernanceRepository::list_open_debts(std::string_view novel_id,
                                                              int limit) {
  // The debt store marks a paid or abandoned debt by its resolved chapter and
  // keeps no status column: its own rule of an open debt is the one read here.
  try {
    // The limit's placeholder stands in the tail of the query, so it binds after novel_id. Debts
    // without a due chapter sort as chapter 999999: due chapters 10, none and 3 come back as 3,
    // 10, none, and a limit of 2 drops the undated one.
    return col::read_all(
        db_, select_open_debts("", "ORDER BY COALESCE(due_chapter, 999999), rowid DESC LIMIT ?"),
        json::array({novel_id, limit}), &whole_row);
  } catch (const std::exception& error) {
    // The caller can't tell a failed query from a novel without open debts; this warning is the
    // only sign of the difference.
    VLOG_WARN(sqlite_governance_repository_log(), "list_open_debts failed: {}", error.what());
    return {};
  }
}

}  // namespace vellumor::persistence
