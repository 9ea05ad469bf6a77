/*
 * Carries out queued persistence commands as SQL on the writer's database connection. Registration
 * builds a table of command types and factories, binds each factory to the connection, and gives
 * the queue the handlers together with the rule for which commands may share a transaction. The
 * two raw SQL handlers let their exceptions reach the caller; the chapter, novel and foreshadow
 * handlers roll back, log and return normally, so their caller sees no failure. Handlers and write
 * group refer to the connection without owning it, so it must outlive them.
 */
#include "infrastructure/persistence/queue/persistence_handlers.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/word_count.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sql_text.h"
#include "infrastructure/persistence/database/sqlite_error.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

auto& persistence_handlers_log() {
  static auto logger = logging::get_logger("persistence.handlers");
  return logger;
}

// Strings come back without quotes, other values as their JSON text: the number 7 gives "7". An
// explicit null counts as missing and gives the fallback.
std::string payload_text(const json& payload, const char* key, const std::string& fallback) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Returns a copy, in which a missing key and an explicit null look the same.
json value_or_null(const json& payload, const char* key) {
  auto it = payload.find(key);
  return it == payload.end() ? json(nullptr) : *it;
}

// The value under `key` in place (a statement's parameters hold whole
// chapters: they are read where they are, never copied); null when missing.
const json& member_or_null(const json& payload, const char* key) {
  // Static, because the function returns a reference that must stay valid after the call.
  static const json kNull;
  const auto it = payload.find(key);
  return it == payload.end() ? kNull : *it;
}

// A statement's parameters as execute() takes them: missing or null is none.
const json& params_of(const json& operation) {
  // Shared empty list, also the answer for an operation that is not an object.
  static const json kNone = json::array();
  const json& params = operation.is_object() ? member_or_null(operation, "params") : kNone;
  return params.is_null() ? kNone : params;
}

// A value as the database stores it: booleans as 1/0, maps and lists as JSON text.
json storable(const json& value) {
  // For example, true becomes 1 and a list becomes one text value; strings, numbers and null pass
  // unchanged.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_object() || value.is_array()) return json_text::dump_escaped(value);
  return value;
}

// Called from catch blocks: an exception leaving this function would take the place of the one
// being handled and skip the log line or rethrow that follows.
void rollback_quietly(DatabaseConnection& db) {
  try {
    db.get_connection().rollback();
  } catch (const std::exception&) {
    // The connection's own failure was already reported by the caller.
  }
}

// Does not roll back when the statement or the commit throws; each caller does that in its own
// catch block.
Cursor run_and_commit(DatabaseConnection& db, std::string_view sql, const json& params) {
  Cursor cursor = db.get_connection().execute(sql, params);
  db.commit_on_writer();
  return cursor;
}

// The chapter writes that catch their own failures: one more attempt after a
// second when the database was locked, with a longer busy wait from then on.
void with_lock_retry(DatabaseConnection& db, const std::function<void()>& write,
                     const std::string& fail_tag, const std::string& retry_ok,
                     const std::string& retry_fail_tag) {
  // `write` can run twice, so it has to hold the whole transaction, commit included, and must not
  // depend on anything a failed first run did.
  try {
    write();
    return;
  } catch (const std::exception& e) {
    // Comes before the retry, so the second attempt does not build on statements left over from
    // the first.
    rollback_quietly(db);
    VLOG_ERROR(persistence_handlers_log(), "[PersistenceQueue] {}: {}", fail_tag, e.what());
    // The lock is recognised by the message text alone. Any other error ends here, logged but not
    // thrown on.
    if (std::string(e.what()).find("database is locked") == std::string::npos) return;
  }
  // Blocks the calling thread, so no other command runs on it during this second.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  try {
    // Stands inside the try, so a failure to change the timeout is handled like a failed second
    // write.
    db.get_connection().set_busy_timeout(15000);
    write();
    VLOG_INFO(persistence_handlers_log(), "[PersistenceQueue] {}", retry_ok);
  } catch (const std::exception& e2) {
    rollback_quietly(db);
    // There is no third attempt: the error is logged and the function returns as after a success.
    VLOG_ERROR(persistence_handlers_log(), "[PersistenceQueue] {}: {}", retry_fail_tag, e2.what());
  }
}

// Runs one statement, and optionally a second one from `then`, under a single commit. Unlike the
// chapter handlers it rethrows, so the caller learns of the failure and decides what follows.
void handle_execute_sql(DatabaseConnection& db, const json& payload) {
  const json& sql_value = member_or_null(payload, "sql");
  const std::string sql_text =
      sql_value.is_string() ? std::string() : payload_text(payload, "sql", "");
  // Refers to the text inside the payload when it is a string, which avoids copying a long
  // statement. Only another kind of value is first turned into text, and sql_text keeps that text
  // alive for as long as the reference is used.
  const std::string& sql =
      sql_value.is_string() ? sql_value.get_ref<const std::string&>() : sql_text;
  // A missing or blank statement ends the command without an error and without a commit.
  if (text::is_blank(sql)) return;
  const json& params = params_of(payload);
  const json& returning = member_or_null(payload, "returning");
  const json& then = member_or_null(payload, "then");
  try {
    Cursor cursor = db.get_connection().execute(sql, params);
    // A statement that goes with the first, on the same parameters and in its transaction.
    if (then.is_string() && !then.get_ref<const std::string&>().empty()) {
      db.get_connection().execute(then.get_ref<const std::string&>(), params);
    }
    db.commit_on_writer();
    // Comes after the commit, so a command whose statement or commit fails keeps no rows. Only the
    // JSON value true asks for rows; 1 or "true" does not.
    if (returning.is_boolean() && returning.get<bool>()) keep_returned_rows(cursor.fetchall());
    VLOG_DEBUG(persistence_handlers_log(), "[PersistenceQueue] EXECUTE_SQL 已执行: {}",
               text::head(sql, 120));
  } catch (const SqliteError& e) {
    // A failed statement must not leave its implicit transaction open, or the
    // next command's commit would carry it.
    rollback_quietly(db);
    // Operational errors are passed on without a log line here; the others are logged first.
    if (!e.is_operational()) {
      VLOG_ERROR(persistence_handlers_log(), "[PersistenceQueue] EXECUTE_SQL 失败: {} | SQL: {}",
                 e.what(), text::head(sql, 120));
    }
    // Rethrows the same exception object, so the caller can still catch it as a SqliteError.
    throw;
  } catch (const std::exception& e) {
    rollback_quietly(db);
    VLOG_ERROR(persistence_handlers_log(), "[PersistenceQueue] EXECUTE_SQL 失败: {} | SQL: {}",
               e.what(), text::head(sql, 120));
    throw;
  }
}

// Runs the operations in list order inside one transaction, with a single commit after the last. A
// missing, empty or non-list `operations` does nothing and is no error.
void handle_execute_sql_txn_batch(DatabaseConnection& db, const json& payload) {
  const json& operations = member_or_null(payload, "operations");
  if (!operations.is_array() || operations.empty()) return;
  SqliteConnection& connection = db.get_connection();
  {
    // In SQLite an immediate transaction takes the write lock at its start, so a competing writer
    // is met before the first operation and not halfway through. An operation that throws leaves
    // the loop before commit() is reached.
    Transaction transaction(connection, Transaction::Mode::kImmediate);
    for (const json& operation : operations) {
      connection.execute(operation.is_object() ? payload_text(operation, "sql", "") : "",
                         params_of(operation));
    }
    transaction.commit();
  }
  // The rows are already committed by the transaction above; this call is for the writer's own
  // bookkeeping, as after a group in DatabaseWriteGroup::commit().
  db.commit_on_writer();
}

// Reads the payload once and puts both statements and their commit into `write`, so that
// with_lock_retry() can repeat them as a unit.
void handle_upsert_chapter(DatabaseConnection& db, const json& payload) {
  const json novel_id = value_or_null(payload, "novel_id");
  const json number = value_or_null(payload, "chapter_number");
  // A payload without content writes an empty text; it does not keep the stored one.
  const std::string content = payload_text(payload, "content", "");
  const std::string status = payload_text(payload, "status", "draft");
  // The stored count is always the content's words, whatever the pusher sent.
  const auto word_count = text::count_words(content);
  // Only the autopilot's unfinished chapter says so; any other text written
  // here is no longer one the autopilot may take up again.
  const json autopilot_draft = member_or_null(payload, "autopilot_draft") == true ? 1 : 0;
  // Captures by reference, which holds because with_lock_retry() runs it before this handler
  // returns. The parameters are built inside, so a retry uses a new id.
  const auto write = [&] {
    // The chapter of that number is updated, or inserted when there is none
    // (a chapter's row and text take no upsert through their view).
    const json params =
        json::array({ids::uuid4(), novel_id, number, content, status, word_count, autopilot_draft});
    SqliteConnection& connection = db.get_connection();
    // Numbered parameters let both statements share one list: ?1, the new id, is used only by the
    // INSERT, and ?6 fills both word count columns.
    connection.execute(
        "UPDATE chapters SET content = ?4, status = ?5, word_count = ?6, content_words = ?6, "
        "content_words_turn = content_words_turn + 1, autopilot_draft = ?7, "
        "updated_at = CURRENT_TIMESTAMP WHERE novel_id = ?2 AND number = ?3",
        params);
    // Has to follow the UPDATE. For a stored chapter 3 the UPDATE changes its row and this selects
    // nothing; for a new chapter 3 the UPDATE matches nothing and this adds the row with a tension
    // of 50.0. In the other order the UPDATE would also hit the row just inserted and raise its
    // content_words_turn.
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, content, status, word_count, content_words, "
        "autopilot_draft, tension_score, updated_at) "
        "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, 50.0, CURRENT_TIMESTAMP "
        "WHERE NOT EXISTS (SELECT 1 FROM chapter_rows WHERE novel_id = ?2 AND number = ?3)",
        params);
    // One commit covers both statements, so other connections never see the step between them.
    db.commit_on_writer();
    VLOG_DEBUG(persistence_handlers_log(), "[PersistenceQueue] 章节已持久化: novel={} ch={}",
               payload_text(payload, "novel_id", ""), payload_text(payload, "chapter_number", ""));
  };
  const std::string where = fmt::format("novel={} ch={}", payload_text(payload, "novel_id", ""),
                                        payload_text(payload, "chapter_number", ""));
  with_lock_retry(db, write, "章节持久化失败", "章节持久化重试成功: " + where,
                  "章节持久化重试仍失败");
}

// Changes an existing chapter only: when no row has that novel and number, nothing is inserted and
// no error is raised. A locked database gets the same second attempt as in
// handle_upsert_chapter().
void handle_update_chapter_status(DatabaseConnection& db, const json& payload) {
  const auto write = [&] {
    run_and_commit(
        db,
        "UPDATE chapters SET status = ?, updated_at = CURRENT_TIMESTAMP WHERE novel_id = ? AND "
        "number = ?",
        json::array({value_or_null(payload, "status"), value_or_null(payload, "novel_id"),
                     value_or_null(payload, "chapter_number")}));
    VLOG_DEBUG(persistence_handlers_log(), "[PersistenceQueue] 章节状态已持久化: novel={} ch={}",
               payload_text(payload, "novel_id", ""), payload_text(payload, "chapter_number", ""));
  };
  const std::string where = fmt::format("novel={} ch={}", payload_text(payload, "novel_id", ""),
                                        payload_text(payload, "chapter_number", ""));
  with_lock_retry(db, write, "章节状态持久化失败", "章节状态持久化重试成功: " + where,
                  "章节状态持久化重试仍失败");
}

// Sets one column of one chapter. `column` becomes part of the SQL text and must therefore come
// from the code, as the literals given to bind_chapter_column() do; the value itself is bound as a
// parameter. There is a single attempt, without the retry that the status update has.
void update_chapter_column(DatabaseConnection& db, const json& payload, const char* column,
                           const char* value_key, const char* done_text, const char* fail_text) {
  try {
    run_and_commit(
        db,
        fmt::format("UPDATE chapters SET {} = ?, updated_at = CURRENT_TIMESTAMP "
                    "WHERE novel_id = ? AND number = ?",
                    column),
        json::array({value_or_null(payload, value_key), value_or_null(payload, "novel_id"),
                     value_or_null(payload, "chapter_number")}));
    VLOG_DEBUG(persistence_handlers_log(), "[PersistenceQueue] {}: novel={} ch={}", done_text,
               payload_text(payload, "novel_id", ""), payload_text(payload, "chapter_number", ""));
  } catch (const std::exception& e) {
    // Ends the failed statement's transaction, so that the next command does not commit what was
    // left of it.
    rollback_quietly(db);
    VLOG_ERROR(persistence_handlers_log(), "[PersistenceQueue] {}: {}", fail_text, e.what());
  }
}

// Column names come from the database's own catalogue, never from the payload.
std::set<std::string> novel_columns(DatabaseConnection& db) {
  // Read afresh on each call, so a column added while the process runs is accepted without a
  // restart.
  std::set<std::string> columns;
  for (const auto& row : db.get_connection().execute("PRAGMA table_info(novels)").fetchall()) {
    columns.insert(row["name"].get<std::string>());
  }
  return columns;
}

// Writes the given columns in one UPDATE. The names must already be checked by the caller, which
// also has to roll back when this throws.
void update_novel_columns(DatabaseConnection& db, const std::string& novel_id,
                          const std::vector<std::pair<std::string, json>>& fields) {
  std::string assignments;
  json params = json::array();
  for (const auto& [column, value] : fields) {
    // Text and parameters grow in the same loop, so each placeholder meets its own value. Fields a
    // and b give "a = ?, b = ?, " and two parameters; the updated_at assignment then takes up the
    // trailing comma, and novel_id, pushed last, fills the placeholder of the WHERE clause.
    assignments += quote_identifier(column) + " = ?, ";
    params.push_back(storable(value));
  }
  params.push_back(novel_id);
  run_and_commit(db,
                 "UPDATE novels SET " + assignments + "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                 params);
}

// Applies a free choice of columns, all or none: every key is checked before the one UPDATE is
// run. A null value is written as null, unlike in handle_update_novel_state().
void handle_patch_novel(DatabaseConnection& db, const json& payload) {
  const std::string novel_id = payload_text(payload, "novel_id", "");
  try {
    const json fields = value_or_null(payload, "fields");
    if (!fields.is_object() || fields.empty()) return;
    const std::set<std::string> allowed = novel_columns(db);
    std::vector<std::pair<std::string, json>> updates;
    for (const auto& [key, value] : fields.items()) {
      if (key == "updated_at") continue;  // always set to the database's time
      // The id is refused although it is a real column, since it is the key by which the row is
      // found. The exception is caught below in this function, so one bad key drops the whole
      // patch with a log line.
      if (key == "id" || allowed.count(key) == 0)
        throw std::invalid_argument("unknown novels column: " + key);
      updates.emplace_back(key, value);
    }
    // A patch that names only updated_at ends here, so it does not touch the row's time either.
    if (updates.empty()) return;
    update_novel_columns(db, novel_id, updates);
    VLOG_DEBUG(persistence_handlers_log(), "[PersistenceQueue] 小说已持久化: {}", novel_id);
  } catch (const std::exception& e) {
    rollback_quietly(db);
    VLOG_ERROR(persistence_handlers_log(), "[PersistenceQueue] 小说持久化失败: {}", e.what());
  }
}

// Takes a fixed set of columns from the top level of the payload. Other keys are ignored, not
// refused, so no look at the table's columns is needed.
void handle_update_novel_state(DatabaseConnection& db, const json& payload) {
  static constexpr const char* kFields[] = {
      "autopilot_status",        "current_stage",        "current_act",
      "current_chapter_in_act",  "current_beat_index",   "current_auto_chapters",
      "consecutive_error_count", "last_chapter_tension", "auto_approve_mode"};
  const std::string novel_id = payload_text(payload, "novel_id", "");
  try {
    std::vector<std::pair<std::string, json>> updates;
    for (const char* field : kFields) {
      const json value = value_or_null(payload, field);
      // Null means "leave as it is", so this command cannot clear a column. False and 0 are not
      // null and are written: auto_approve_mode false is stored as 0.
      if (!value.is_null()) updates.emplace_back(field, value);
    }
    if (updates.empty()) return;
    update_novel_columns(db, novel_id, updates);
    VLOG_DEBUG(persistence_handlers_log(), "[PersistenceQueue] 小说状态已持久化: {}", novel_id);
  } catch (const std::exception& e) {
    rollback_quietly(db);
    VLOG_ERROR(persistence_handlers_log(), "[PersistenceQueue] 小说状态持久化失败: {}", e.what());
  }
}

void handle_update_foreshadows(DatabaseConnection& db, const json& payload) {
  const std::string novel_id = payload_text(payload, "novel_id", "");
  try {
    json entries = value_or_null(payload, "entries");
    // Missing entries count as an empty list, which replaces the stored entries with none.
    if (entries.is_null()) entries = json::array();
    // Wrapped as a whole document, because it is stored as it stands when the novel has no row or
    // its stored payload is not a JSON object. Otherwise only the one key is taken from it: stored
    // {"subtext_entries":[1],"x":2} with entries [3] becomes {"subtext_entries":[3],"x":2}.
    const std::string document = json_text::dump_unescaped(json{{"subtext_entries", entries}});
    // An existing registry document also holds the novel's foreshadowings:
    // only its subtext entries are replaced, so the rest survives.
    run_and_commit(
        db,
        "INSERT INTO novel_foreshadow_registry (novel_id, payload, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(novel_id) DO UPDATE SET "
        "payload = CASE WHEN json_valid(novel_foreshadow_registry.payload) "
        "AND json_type(novel_foreshadow_registry.payload) = 'object' "
        "THEN json_set(novel_foreshadow_registry.payload, '$.subtext_entries', "
        "json_extract(excluded.payload, '$.subtext_entries')) "
        "ELSE excluded.payload END, "
        "updated_at = excluded.updated_at",
        json::array({novel_id, document, timestamps::iso_utc_naive()}));
    VLOG_DEBUG(persistence_handlers_log(), "[PersistenceQueue] 伏笔已持久化: {}", novel_id);
  } catch (const std::exception& e) {
    rollback_quietly(db);
    VLOG_ERROR(persistence_handlers_log(), "[PersistenceQueue] 伏笔持久化失败: {}", e.what());
  }
}

// Binds in two steps: the function now, the connection when registration calls the factory. The
// resulting handler holds the connection by reference.
HandlerFactory bind_handler(void (*handler)(DatabaseConnection&, const json&)) {
  return [handler](DatabaseConnection& db) -> PersistenceQueue::Handler {
    return [handler, &db](const json& payload) { handler(db, payload); };
  };
}

// Copies the pointers, not the texts, so the arguments must live as long as the handlers; the
// table passes string literals.
HandlerFactory bind_chapter_column(const char* column, const char* value_key, const char* done_text,
                                   const char* fail_text) {
  return [=](DatabaseConnection& db) -> PersistenceQueue::Handler {
    return [=, &db](const json& payload) {
      update_chapter_column(db, payload, column, value_key, done_text, fail_text);
    };
  };
}

// A statement that is not a string is answered with false, so such a command runs on its own.
bool is_dml(const json& sql) {
  return sql.is_string() && is_dml_statement(sql.get_ref<const std::string&>());
}

// Commands whose handlers only run row statements and frame them with
// commit/rollback or a Transaction may share the writer's group transaction.
// Anything else (a script, a pragma that must change outside a transaction,
// a handler added by another subsystem) runs on its own.
bool groupable(std::string_view type, const json& payload,
               const std::set<std::string, std::less<>>& replaced) {
  // Has to come before the names below: a replaced upsert_chapter would otherwise be grouped on
  // account of the handler it no longer has.
  if (replaced.find(type) != replaced.end()) return false;
  static constexpr std::string_view kRowCommands[] = {"upsert_chapter",
                                                      "update_chapter_status",
                                                      "update_chapter_tension",
                                                      "update_chapter_word_count",
                                                      "patch_novel",
                                                      "update_novel_state",
                                                      "update_foreshadows"};
  // These types are accepted by name alone, whatever their payload holds.
  for (std::string_view name : kRowCommands) {
    if (type == name) return true;
  }
  if (!payload.is_object()) return false;
  if (type == "execute_sql") return is_dml(member_or_null(payload, "sql"));
  if (type == "execute_sql_txn_batch") {
    const json& operations = member_or_null(payload, "operations");
    if (!operations.is_array()) return false;
    // One operation that is not an object or not a row statement keeps the whole batch out of the
    // group. An empty list is accepted, as its handler does nothing.
    for (const json& operation : operations) {
      if (!operation.is_object() || !is_dml(member_or_null(operation, "sql"))) return false;
    }
    return true;
  }
  if (type == "batch") {
    const json& commands = member_or_null(payload, "commands");
    if (!commands.is_array()) return false;
    // The commands inside are judged by these same rules, nested batches and replaced types
    // included, and one refusal refuses the whole batch.
    for (const json& command : commands) {
      if (!command.is_object() || !groupable(command.value("command_type", std::string()),
                                             member_or_null(command, "payload"), replaced)) {
        return false;
      }
    }
    return true;
  }
  // Unknown types are refused, so a new command runs on its own until it is listed here.
  return false;
}

// The group transaction on the writer's own connection.
class DatabaseWriteGroup final : public WriteGroup {
 public:
  // `replaced`: built-in command types whose handler another subsystem replaced.
  DatabaseWriteGroup(DatabaseConnection& db, std::set<std::string, std::less<>> replaced)
      : db_(db), replaced_(std::move(replaced)) {}

  bool accepts(const PersistenceCommand& command) const override {
    return groupable(command.command_type, command.payload, replaced_);
  }
  // The state of the group is kept by the connection; this and the member calls only pass the step
  // on.
  void begin() override { db_.get_connection().begin_group(); }
  void begin_member() override { db_.get_connection().begin_group_member(); }
  void end_member(bool keep) override { db_.get_connection().end_group_member(keep); }
  void commit() override {
    // Goes first: when it throws, the line below is not reached and the failed group is not
    // counted.
    db_.get_connection().commit_group();
    db_.commit_on_writer();  // counts the group as one write towards the next checkpoint
  }
  // Catches everything, because an exception leaving a noexcept function would end the process.
  void abandon() noexcept override {
    try {
      db_.get_connection().abandon_group();
    } catch (...) {
      // The connection is gone; nothing of the group was kept.
    }
  }

 private:
  DatabaseConnection& db_;
  // A copy made at registration; handlers added later do not change it.
  const std::set<std::string, std::less<>> replaced_;
};

// Handlers added by other subsystems, at most one entry for each command type.
struct ExtraHandlers {
  std::mutex mu;
  std::vector<HandlerEntry> entries;  // Guarded by mu.
};

// Created on first use, so handlers can be added while other static objects are still being
// initialised. It is never deleted, which keeps it usable during shutdown too.
ExtraHandlers& extra_handlers() {
  static auto* instance = new ExtraHandlers();
  return *instance;
}

}  // namespace

// Builds a new table on each call: the built-in rows first, then the added handlers merged in. An
// added patch_novel takes over the existing row and the table stays at nine rows; an added type
// without a row is appended as the tenth.
std::vector<HandlerEntry> persistence_handler_table() {
  std::vector<HandlerEntry> table = {
      {"execute_sql", bind_handler(&handle_execute_sql)},
      {"execute_sql_txn_batch", bind_handler(&handle_execute_sql_txn_batch)},
      {"upsert_chapter", bind_handler(&handle_upsert_chapter)},
      {"update_chapter_status", bind_handler(&handle_update_chapter_status)},
      {"update_chapter_tension",
       bind_chapter_column("tension_score", "tension_score", "张力值已持久化", "张力值持久化失败")},
      {"update_chapter_word_count",
       bind_chapter_column("word_count", "word_count", "章节字数已持久化", "章节字数持久化失败")},
      {"patch_novel", bind_handler(&handle_patch_novel)},
      {"update_novel_state", bind_handler(&handle_update_novel_state)},
      {"update_foreshadows", bind_handler(&handle_update_foreshadows)},
  };
  ExtraHandlers& extra = extra_handlers();
  std::lock_guard lock(extra.mu);
  for (const HandlerEntry& entry : extra.entries) {
    auto same = std::find_if(table.begin(), table.end(), [&](const HandlerEntry& row) {
      return row.command_type == entry.command_type;
    });
    if (same != table.end()) {
      same->factory = entry.factory;
    } else {
      table.push_back(entry);
    }
  }
  return table;
}

// The last call for a type wins. It has to come before register_persistence_handlers(), which
// reads the entries once and does not pass later ones on to the queue.
void add_persistence_handler(std::string command_type, HandlerFactory factory) {
  ExtraHandlers& extra = extra_handlers();
  std::lock_guard lock(extra.mu);
  for (HandlerEntry& entry : extra.entries) {
    if (entry.command_type == command_type) {
      entry.factory = std::move(factory);
      return;
    }
  }
  extra.entries.push_back(HandlerEntry{std::move(command_type), std::move(factory)});
}

void register_persistence_handlers(PersistenceQueue& queue, DatabaseConnection& db) {
  std::vector<std::string> names;
  for (const HandlerEntry& entry : persistence_handler_table()) {
    // The table is a copy and the lock is free again by now, so a factory may itself add a handler
    // without a deadlock.
    queue.register_handler(entry.command_type, entry.factory(db));
    names.push_back(entry.command_type);
  }
  std::set<std::string, std::less<>> replaced;
  {
    ExtraHandlers& extra = extra_handlers();
    std::lock_guard lock(extra.mu);
    // Holds every added type, not just those that replace a built-in one. It is read after the
    // table on purpose of order: a handler added in between is merely kept out of groups, whereas
    // a set read first could miss a replacement that the table already contains.
    for (const HandlerEntry& entry : extra.entries) replaced.insert(entry.command_type);
  }
  queue.set_write_group(std::make_shared<DatabaseWriteGroup>(db, std::move(replaced)));
  VLOG_INFO(persistence_handlers_log(), "[PersistenceQueue] 已注册持久化处理器: {}",
            text::join(names, ", "));
}

}  // namespace vellumor::persistence
