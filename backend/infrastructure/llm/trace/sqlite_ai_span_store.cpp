/*
 * Writes span records into a SQLite table that it creates or extends on construction. One column
 * list drives both the insert text and the bound values, so the two stay aligned. Each value is
 * turned into its column's form on the way: required text gets a fallback, structured parts become
 * JSON text, and the rest is bound as it is. Errors end here in the log, so callers learn nothing
 * of a lost span.
 */
#include "infrastructure/llm/trace/sqlite_ai_span_store.h"

#include <set>

#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "infrastructure/llm/trace/ai_trace_span.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::llm {

namespace {

auto logger() {
  static auto instance = logging::get_logger("llm.trace");
  return instance;
}

// `id` is left to SQLite and is not in `kColumns`. Tables extended later may hold their columns in
// another order, which does no harm because the insert names its columns.
constexpr const char* kCreateTable = R"(CREATE TABLE IF NOT EXISTS ai_trace_spans (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id TEXT NOT NULL,
    span_id TEXT NOT NULL,
    parent_span_id TEXT,
    novel_id TEXT NOT NULL DEFAULT '',
    operation TEXT NOT NULL DEFAULT 'ai_call',
    phase TEXT NOT NULL,
    node_id TEXT, node_type TEXT, contract_key TEXT, contract_version TEXT, source TEXT,
    model TEXT, generation_profile TEXT,
    variables_hash TEXT, variables_preview TEXT, variables_full TEXT, variable_sources TEXT,
    prompt_hash TEXT, prompt_preview TEXT, prompt_full TEXT,
    response_hash TEXT, response_preview TEXT, response_full TEXT,
    token_input INTEGER, token_output INTEGER, latency_ms INTEGER,
    error TEXT,
    metadata TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    stage TEXT NOT NULL DEFAULT '',
    stage_label TEXT NOT NULL DEFAULT ''
))";

// Columns an older table may lack, with their definitions.
constexpr std::pair<const char*, const char*> kLateColumns[] = {
    {"stage", "TEXT NOT NULL DEFAULT ''"}, {"stage_label", "TEXT NOT NULL DEFAULT ''"},
    {"variables_full", "TEXT"},            {"variable_sources", "TEXT"},
    {"prompt_full", "TEXT"},               {"response_full", "TEXT"},
};

// Each index pairs an equality key with the time order wanted under it: newest first for a novel
// or contract, oldest first within a trace.
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_ai_trace_spans_novel_created ON ai_trace_spans(novel_id, created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_ai_trace_spans_trace_created ON ai_trace_spans(trace_id, created_at ASC)",
    "CREATE INDEX IF NOT EXISTS idx_ai_trace_spans_contract_created ON ai_trace_spans(contract_key, created_at DESC)",
};

// The order here is the order of the placeholders. A new column must also be in `kCreateTable` and
// `kLateColumns`, and in `json_columns` if it holds JSON; a name the table lacks makes every
// insert fail.
constexpr const char* kColumns[] = {
    "trace_id",         "span_id",         "parent_span_id", "novel_id",          "operation",
    "phase",            "stage",           "stage_label",    "node_id",           "node_type",
    "contract_key",     "contract_version", "source",        "model",             "generation_profile",
    "variables_hash",   "variables_preview", "variables_full", "variable_sources", "prompt_hash",
    "prompt_preview",   "prompt_full",     "response_hash",  "response_preview",  "response_full",
    "token_input",      "token_output",    "latency_ms",     "error",             "metadata",
    "created_at",
};

// `metadata` is left out on purpose: its column falls back to "{}", while these fall back to
// "null".
const std::set<std::string>& json_columns() {
  static const std::set<std::string> columns = {"variables_preview", "variables_full", "variable_sources",
                                                "prompt_preview",    "prompt_full",    "response_preview",
                                                "response_full"};
  return columns;
}

// For two columns a and b this gives "(a, b) VALUES (?, ?)". Only constant names are joined into
// the text; span values go through the placeholders.
std::string insert_sql() {
  std::string columns;
  std::string marks;
  for (const char* column : kColumns) {
    if (!columns.empty()) {
      columns += ", ";
      marks += ", ";
    }
    columns += column;
    marks += "?";
  }
  return "INSERT INTO ai_trace_spans (" + columns + ") VALUES (" + marks + ")";
}

// JSON text of a stored value; an absent value is the literal null.
std::string json_column_text(const nlohmann::ordered_json& value) {
  try {
    return json_text::dump_unescaped(value);
  } catch (const std::exception&) {
    // A value that cannot be dumped loses its own column only, and the rest of the span is still
    // stored.
    return "null";
  }
}

// An empty string counts as absent, as does a value of another type, so the fallback covers all
// three cases.
std::string text_or(const nlohmann::ordered_json& record, const char* key, const std::string& fallback) {
  auto found = record.find(key);
  if (found == record.end() || !found->is_string() || found->get<std::string>().empty()) return fallback;
  return found->get<std::string>();
}

}  // namespace

SqliteAiSpanStore::SqliteAiSpanStore(persistence::DatabaseConnection& database) : database_(database) {
  try {
    auto& connection = database_.get_connection();
    connection.execute(kCreateTable);
    std::set<std::string> present;
    // Read after the CREATE, so a fresh table already lists the late columns and no ALTER runs for
    // it.
    for (const auto& row : connection.execute("PRAGMA table_info(ai_trace_spans)").fetchall()) {
      present.insert(row.value("name", ""));
    }
    for (const auto& [column, definition] : kLateColumns) {
      // SQLite has no "IF NOT EXISTS" for added columns, and adding one twice is an error. It also
      // accepts a NOT NULL addition only with a non-null default, which is why the `stage`
      // definitions carry ''.
      if (!present.count(column)) {
        connection.execute(std::string("ALTER TABLE ai_trace_spans ADD COLUMN ") + column + " " + definition);
      }
    }
    for (const char* index : kIndexes) connection.execute(index);
    connection.commit();
  } catch (const std::exception& error) {
    // The store stays usable as an object after this; if the table is missing, later inserts fail
    // too, but log at debug level only.
    VLOG_ERROR(logger(), "Trace 表创建失败: {}", error.what());
  }
}

void SqliteAiSpanStore::record_ai_span(const nlohmann::ordered_json& record) {
  try {
    nlohmann::json params = nlohmann::json::array();
    for (const char* column : kColumns) {
      const std::string name = column;
      auto found = record.find(name);
      // A missing key becomes JSON null, so every column still pushes exactly one parameter and
      // later ones do not shift.
      const nlohmann::ordered_json value = found == record.end() ? nlohmann::ordered_json() : *found;
      if (name == "trace_id" || name == "span_id") {
        // A record without an id gets a fresh UUID to satisfy NOT NULL; with a made-up trace id
        // the span stands in a trace of its own.
        params.push_back(text_or(record, column, ids::uuid4()));
      } else if (name == "novel_id" || name == "stage" || name == "stage_label") {
        params.push_back(text_or(record, column, ""));
      } else if (name == "operation") {
        params.push_back(text_or(record, column, "ai_call"));
      } else if (name == "phase") {
        params.push_back(text_or(record, column, "event"));
      } else if (name == "created_at") {
        params.push_back(text_or(record, column, span_time_now()));
      } else if (name == "metadata") {
        params.push_back(value.is_object() ? json_column_text(value) : std::string("{}"));
      } else if (json_columns().count(name)) {
        // An absent part is stored as the text "null", not as SQL NULL, so an IS NULL test does
        // not find it.
        params.push_back(json_column_text(value));
      } else {
        // Keeps the JSON type: a token count of 42 is bound as a number, not as "42".
        params.push_back(nlohmann::json(value));
      }
    }
    // Asked for at each span because every thread has its own connection; one kept from the
    // constructor would be shared across threads.
    auto& connection = database_.get_connection();
    connection.execute(insert_sql(), params);
    connection.commit();
  } catch (const std::exception& error) {
    VLOG_DEBUG(logger(), "AI Trace span 写入失败: {}", error.what());
  }
}

// Each call builds a new store and so repeats the table check.
std::shared_ptr<AiSpanStore> make_default_ai_span_store() {
  return std::make_shared<SqliteAiSpanStore>(persistence::get_database());
}

}  // namespace vellumor::llm
