#include "engine/infrastructure/sqlite_trace_store.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "common/text/code_points.h"
#include "infrastructure/config/env.h"
#include "infrastructure/llm/trace/ai_trace_span.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/book_scaled_budget.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/free_pages.h"
#include "infrastructure/persistence/database/sql_text.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/database/write_turn.h"

namespace vellumor::engine {

namespace {

using Map = SqliteTraceStore::Map;

auto sqlite_trace_store_log() {
  static auto instance = logging::get_logger("engine.trace");
  return instance;
}

constexpr std::size_t kSummaryChars = 200;

// The span columns a writer fills, in insert order.
constexpr std::array<std::string_view, 31> kSpanColumns = {
    "trace_id",
    "span_id",
    "parent_span_id",
    "novel_id",
    "operation",
    "phase",
    "stage",
    "stage_label",
    "node_id",
    "node_type",
    "contract_key",
    "contract_version",
    "source",
    "model",
    "generation_profile",
    "variables_hash",
    "variables_preview",
    "variables_full",
    "variable_sources",
    "prompt_hash",
    "prompt_preview",
    "prompt_full",
    "response_hash",
    "response_preview",
    "response_full",
    "token_input",
    "token_output",
    "latency_ms",
    "error",
    "metadata",
    "created_at",
};

constexpr std::size_t kNovelColumn = 3;
constexpr std::size_t kPhaseColumn = 5;

constexpr std::array<std::string_view, 7> kJsonColumns = {
    "variables_preview", "variables_full",   "variable_sources", "prompt_preview",
    "prompt_full",       "response_preview", "response_full",
};

bool is_json_column(std::string_view column) {
  for (std::string_view name : kJsonColumns) {
    if (name == column) return true;
  }
  return false;
}

std::string joined_columns(std::string_view lead) {
  std::string columns(lead);
  for (std::string_view column : kSpanColumns) {
    if (!columns.empty()) columns += ", ";
    columns += column;
  }
  return columns;
}

const std::string& span_insert_sql() {
  static const std::string sql = [] {
    std::string marks;
    for (std::size_t i = 0; i < kSpanColumns.size(); ++i) marks += i == 0 ? "?" : ", ?";
    return "INSERT INTO ai_trace_spans (" + joined_columns("") + ") VALUES (" + marks + ")";
  }();
  return sql;
}

const std::string& span_select() {
  static const std::string sql = "SELECT " + joined_columns("id") + " FROM ai_trace_spans ";
  return sql;
}

// The stored JSON text of a field. JSON has every value a map can carry,
// except text that is not UTF-8: that is kept in its replaced text form.
std::string encode_json(const Map* value, const Map& fallback) {
  const Map& chosen = value == nullptr || value->is_null() ? fallback : *value;
  try {
    return json_text::dump_unescaped(chosen);
  } catch (const std::exception&) {
    // Text that is not UTF-8: stored in its replaced form below.
  }
  try {
    return chosen.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    return fallback.dump();
  }
}

Map decode_json(const nlohmann::json& column, const Map& fallback) {
  if (!column.is_string() || column.get_ref<const std::string&>().empty()) return fallback;
  Map parsed =
      Map::parse(column.get_ref<const std::string&>(), nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? fallback : parsed;
}

const Map* find(const Map& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  auto found = map.find(std::string(key));
  return found == map.end() ? nullptr : &*found;
}

// The map's text under `key`, or `fallback` where it is missing, empty or null.
std::string text_or(const Map& map, std::string_view key, const std::string& fallback) {
  const Map* value = find(map, key);
  if (value == nullptr || value->is_null()) return fallback;
  std::string text = value->is_string() ? value->get<std::string>() : value->dump();
  return text.empty() ? fallback : text;
}

// Strings of a full body from this length on are stored once in
// ai_trace_texts and referred to by their hash; shorter ones stay inline.
constexpr std::size_t kSharedTextMin = 256;
constexpr const char* kTextRef = "$trace_text";

bool is_text_ref(const Map& value) {
  return value.is_object() && value.size() == 1 && value.begin().key() == kTextRef &&
         value.begin()->is_string();
}

// Replaces every long string inside `value` by {"$trace_text": hash}, adding
// hash and text to `texts` (each hash once).
void share_long_texts(Map& value, std::vector<std::pair<std::string, std::string>>& texts) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() < kSharedTextMin) return;
    std::string hash = ids::sha256_hex(text);
    bool known = false;
    for (const auto& [seen, body] : texts) known = known || seen == hash;
    if (!known) texts.emplace_back(hash, text);
    value = Map{{kTextRef, std::move(hash)}};
  } else if (value.is_structured()) {
    for (auto& item : value) share_long_texts(item, texts);
  }
}

// Puts the stored texts back in place of their references; a reference
// whose text is gone reads as null.
void restore_shared_texts(Map& value, persistence::SqliteConnection& connection,
                          std::map<std::string, Map>& cache) {
  if (is_text_ref(value)) {
    const std::string hash = value.begin()->get<std::string>();
    auto found = cache.find(hash);
    if (found == cache.end()) {
      const auto row = connection
                           .execute("SELECT body FROM ai_trace_texts WHERE hash = ?",
                                    nlohmann::json::array({hash}))
                           .fetchone();
      Map text = row && row->contains("body") && (*row)["body"].is_string()
                     ? Map((*row)["body"].get<std::string>())
                     : Map();
      found = cache.emplace(hash, std::move(text)).first;
    }
    value = found->second;
  } else if (value.is_structured()) {
    for (auto& item : value) restore_shared_texts(item, connection, cache);
  }
}

Map decode_span(const persistence::Row& row, persistence::SqliteConnection& connection,
                std::map<std::string, Map>& texts) {
  Map span = Map::object();
  span["id"] = row.value("id", nlohmann::json());
  for (std::string_view name : kSpanColumns) {
    const std::string column(name);
    const nlohmann::json& value = row.contains(column) ? row[column] : nlohmann::json();
    if (is_json_column(name)) {
      span[column] = decode_json(value, nullptr);
      if (name == "variables_full" || name == "prompt_full" || name == "response_full") {
        restore_shared_texts(span[column], connection, texts);
      }
    } else if (name == "metadata") {
      span[column] = decode_json(value, Map::object());
    } else if (name == "stage" || name == "stage_label") {
      span[column] = value.is_string() ? value.get<std::string>() : std::string();
    } else {
      span[column] = Map(value);
    }
  }
  return span;
}

std::vector<Map> decode_spans(const persistence::Rows& rows,
                              persistence::SqliteConnection& connection) {
  std::vector<Map> spans;
  spans.reserve(rows.size());
  std::map<std::string, Map> texts;
  for (const auto& row : rows) spans.push_back(decode_span(row, connection, texts));
  return spans;
}

std::string json_text_of(const Map& value) {
  try {
    return json_text::dump_unescaped(value);
  } catch (const std::exception&) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  }
}

// A trim's writes run in this process's write turn; its reads come before,
// outside it, so that the digests' inserts do not wait behind them.
using persistence::write_in_turn;

// Texts that no span quotes any more, and then the file pages past the
// kept free ones: a few megabytes at a time, so that the file shrinks as
// bodies are dropped without one long write.
void drop_unused_texts(persistence::SqliteConnection& connection) {
  write_in_turn(connection, [&] {
    connection.execute(
        "DELETE FROM ai_trace_texts WHERE NOT EXISTS "
        "(SELECT 1 FROM ai_trace_text_uses u WHERE u.hash = ai_trace_texts.hash)",
        nlohmann::json::array());
    connection.commit();
  });
  persistence::release_free_pages(connection);
}

// AI_TRACE_MAX_BYTES: how many bytes the traces keep in all, their span rows
// and stored texts together; the oldest spans go first. Unset, as many as
// the chapters' text, at least 256 KiB and at most 4 MiB. The traces are a
// record for looking into recent calls, like the log files: an evening of
// saves made thousands of spans of a few kilobytes each, which outgrew the
// book they traced, and a fixed 4 MiB was on its own ten times a
// hundred-chapter book.
constexpr persistence::ScaledBudget kTraceBudget{"AI_TRACE_MAX_BYTES", 256LL << 10, 1, 4LL << 20};

long long trace_bytes(persistence::SqliteConnection& connection) {
  return persistence::scaled_budget(connection, kTraceBudget);
}

// AI_TRACE_FULL_BODY_BYTES: how many bytes of full texts the traces keep
// (default 2 MiB, and never more than half of AI_TRACE_MAX_BYTES, so that
// the spans that point to them keep room); the newest calls keep theirs,
// older ones give them up, whatever their count. A long book's calls each
// carry chapters: a count alone let them fill hundreds of megabytes.
constexpr long long kDefaultFullBodyBytes = 2LL << 20;

long long full_body_bytes(persistence::SqliteConnection& connection) {
  return std::min(env::non_negative_or("AI_TRACE_FULL_BODY_BYTES", kDefaultFullBodyBytes),
                  trace_bytes(connection) / 2);
}

// Clears the full texts of every span up to `last_span` that quotes a stored
// text, and forgets those quotes.
void clear_bodies_up_to(persistence::SqliteConnection& connection, long long last_span) {
  write_in_turn(connection, [&] {
    connection.execute(
        "UPDATE ai_trace_spans SET variables_full = 'null', prompt_full = 'null', response_full = "
        "'null' "
        "WHERE id IN (SELECT DISTINCT span_id FROM ai_trace_text_uses WHERE span_id <= ?)",
        nlohmann::json::array({last_span}));
    connection.execute("DELETE FROM ai_trace_text_uses WHERE span_id <= ?",
                       nlohmann::json::array({last_span}));
    connection.commit();
  });
}

// The bytes one span row holds: its values' lengths as stored.
std::string span_row_bytes() {
  std::string sum = "0";
  for (std::string_view column : kSpanColumns) {
    sum += " + ifnull(length(CAST(" + std::string(column) + " AS BLOB)), 0)";
  }
  return sum;
}

const std::string& span_row_bytes_sql() {
  static const std::string sql =
      "SELECT id, " + span_row_bytes() + " FROM ai_trace_spans ORDER BY id DESC";
  return sql;
}

// The newest id and the bytes of the rows after a given id (bound twice).
const std::string& span_bytes_after_sql() {
  static const std::string sql = "SELECT coalesce(max(id), ?) AS last, coalesce(sum(" +
                                 span_row_bytes() +
                                 "), 0) AS bytes FROM ai_trace_spans WHERE id > ?";
  return sql;
}

long long stored_text_bytes(persistence::SqliteConnection& connection) {
  const auto texts = connection
                         .execute("SELECT coalesce(sum(size), 0) AS n FROM ai_trace_texts",
                                  nlohmann::json::array())
                         .fetchone();
  return texts ? (*texts)["n"].get<long long>() : 0;
}

// The newest span that quotes a stored text, and the bytes of the texts the
// spans after a given one quote that no span up to it quotes (bound three
// times): the texts stored since a count, each once.
constexpr const char* kTextBytesAfterSql =
    "SELECT (SELECT coalesce(max(span_id), ?) FROM ai_trace_text_uses) AS last, "
    "(SELECT coalesce(sum(size), 0) FROM ai_trace_texts t WHERE hash IN "
    "(SELECT hash FROM ai_trace_text_uses WHERE span_id > ?) AND NOT EXISTS "
    "(SELECT 1 FROM ai_trace_text_uses o WHERE o.hash = t.hash AND o.span_id <= ?)) AS bytes";

// A trim that must delete leaves this share of the room free, so that the
// calls after it add rows without a trim reading every row again. With an
// eighth, a backlog of digests read every row and text again every dozen
// digests, a fifth of the write turn the traces held.
constexpr long long kSpanTrimSlackParts = 4;

// AI_TRACE_FULL_BODY_CALLS: how many of a book's most recent model calls keep
// their full prompt, variables and answer; older spans keep their hashes,
// previews and figures. An evening of saves must not store every prompt
// of the book (each holds a chapter) for good.
constexpr long long kDefaultFullBodyCalls = 100;
// Calls past the kept ones that one trim looks at: the window a trim after
// each call must cover, with room for trims that were skipped.
constexpr long long kTrimWindowCalls = 64;

long long full_body_calls() {
  return env::non_negative_or("AI_TRACE_FULL_BODY_CALLS", kDefaultFullBodyCalls);
}

// The `created_at` of the book's `offset`-th newest model request, or nullopt
// when it has no more requests than that.
std::optional<std::string> request_time(persistence::SqliteConnection& connection,
                                        const std::string& novel_id, long long offset) {
  const auto row =
      connection
          .execute(
              "SELECT created_at FROM ai_trace_spans WHERE novel_id = ? AND phase = 'llm_request' "
              "ORDER BY created_at DESC LIMIT 1 OFFSET ?",
              nlohmann::json::array({novel_id, offset}))
          .fetchone();
  if (!row || row->empty() || !row->begin()->is_string()) return std::nullopt;
  return row->begin()->get<std::string>();
}

}  // namespace

// Clears the full texts of the book's spans older than its kept calls: all
// of them the first time the book has any, later those that just left the
// window.
void SqliteTraceStore::trim_full_bodies(persistence::SqliteConnection& connection,
                                        const std::string& novel_id) {
  const long long kept = full_body_calls();
  const auto cutoff = request_time(connection, novel_id, kept);
  if (!cutoff) return;
  const std::string floor =
      first_trim_of(novel_id)
          ? std::string()
          : request_time(connection, novel_id, kept + kTrimWindowCalls).value_or("");
  const bool unquoted = write_in_turn(connection, [&] {
    const auto deleted = connection.execute(
        "DELETE FROM ai_trace_text_uses WHERE span_id IN (SELECT id FROM ai_trace_spans "
        "WHERE novel_id = ? AND created_at < ? AND created_at >= ?)",
        nlohmann::json::array({novel_id, *cutoff, floor}));
    connection.execute(
        "UPDATE ai_trace_spans SET variables_full = 'null', prompt_full = 'null', response_full = "
        "'null' "
        "WHERE novel_id = ? AND created_at < ? AND created_at >= ? "
        "AND (coalesce(variables_full, 'null') <> 'null' OR coalesce(prompt_full, 'null') <> "
        "'null' "
        "OR coalesce(response_full, 'null') <> 'null')",
        nlohmann::json::array({novel_id, *cutoff, floor}));
    connection.commit();
    return deleted.rowcount() > 0;
  });
  // Looking for texts no span quotes reads every stored text: only when
  // some quote just went.
  if (unquoted) drop_unused_texts(connection);
}

SqliteTraceStore::SqliteTraceStore(persistence::DatabaseConnection& database)
    : database_(database) {}

void SqliteTraceStore::record(const TraceRecord& record) {
  try {
    Map violations = Map::array();
    for (const auto& violation : record.violations) violations.push_back(violation);
    const nlohmann::json params = {
        record.trace_id.empty() ? ids::uuid4() : record.trace_id,
        record.novel_id,
        record.node_type,
        record.operation,
        text::head(record.input_summary, kSummaryChars),
        text::head(record.output_summary, kSummaryChars),
        record.score ? nlohmann::json(*record.score) : nlohmann::json(),
        json_text_of(violations),
        record.duration_ms,
        record.timestamp.empty() ? llm::span_time_now() : record.timestamp,
    };
    const persistence::WriteTurn turn;
    auto& connection = database_.get_connection();
    connection.execute(
        "INSERT INTO engine_traces (trace_id, novel_id, node_type, operation, input_summary, "
        "output_summary, score, "
        "violations, duration_ms, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        params);
    connection.commit();
  } catch (const std::exception& error) {
    VLOG_ERROR(sqlite_trace_store_log(), "Trace 记录失败: {}", error.what());
  }
}

std::vector<TraceRecord> SqliteTraceStore::query(const std::string& novel_id,
                                                 const std::string& node_type,
                                                 const std::string& operation, int limit) {
  try {
    std::string sql =
        "SELECT trace_id, novel_id, node_type, operation, input_summary, output_summary, score, "
        "violations, "
        "duration_ms, timestamp FROM engine_traces WHERE novel_id = ?";
    nlohmann::json params = {novel_id};
    if (!node_type.empty()) {
      sql += " AND node_type = ?";
      params.push_back(node_type);
    }
    if (!operation.empty()) {
      sql += " AND operation = ?";
      params.push_back(operation);
    }
    sql += " ORDER BY created_at DESC, rowid DESC LIMIT ?";
    params.push_back(limit);
    std::vector<TraceRecord> records;
    for (const auto& row : database_.get_connection().execute(sql, params).fetchall()) {
      TraceRecord record;
      record.trace_id = row.value("trace_id", "");
      record.novel_id = row.value("novel_id", "");
      record.node_type = row.value("node_type", "");
      record.operation = row.value("operation", "");
      record.input_summary =
          row["input_summary"].is_string() ? row["input_summary"].get<std::string>() : "";
      record.output_summary =
          row["output_summary"].is_string() ? row["output_summary"].get<std::string>() : "";
      if (row["score"].is_number()) record.score = row["score"].get<double>();
      // A stored list that is not JSON fails the whole read, as a broken row
      // must not pass for a clean one.
      const auto violations = nlohmann::json::parse(
          row["violations"].is_string() ? row["violations"].get<std::string>() : "[]");
      for (const auto& violation : violations) {
        record.violations.push_back(violation.is_string() ? violation.get<std::string>()
                                                          : violation.dump());
      }
      record.duration_ms = row["duration_ms"].is_number() ? row["duration_ms"].get<long long>() : 0;
      record.timestamp = row["timestamp"].is_string() ? row["timestamp"].get<std::string>() : "";
      records.push_back(std::move(record));
    }
    return records;
  } catch (const std::exception& error) {
    VLOG_ERROR(sqlite_trace_store_log(), "Trace 查询失败: {}", error.what());
    return {};
  }
}

namespace {

using SharedTexts = std::vector<std::pair<std::string, std::string>>;

// The insert parameters of a span map, its long full texts moved to `texts`.
nlohmann::json span_params(const Map& span, SharedTexts& texts) {
  nlohmann::json params = nlohmann::json::array();
  for (std::string_view name : kSpanColumns) {
    const Map* value = find(span, name);
    std::optional<Map> shared;
    if (value != nullptr &&
        (name == "variables_full" || name == "prompt_full" || name == "response_full")) {
      shared = *value;
      share_long_texts(*shared, texts);
      value = &*shared;
    }
    if (name == "trace_id" || name == "span_id") {
      params.push_back(text_or(span, name, ids::uuid4()));
    } else if (name == "novel_id" || name == "stage" || name == "stage_label") {
      params.push_back(text_or(span, name, ""));
    } else if (name == "operation") {
      params.push_back(text_or(span, name, "ai_call"));
    } else if (name == "phase") {
      params.push_back(text_or(span, name, "event"));
    } else if (name == "created_at") {
      params.push_back(text_or(span, name, llm::span_time_now()));
    } else if (name == "metadata") {
      params.push_back(encode_json(value, Map::object()));
    } else if (is_json_column(name)) {
      params.push_back(encode_json(value, nullptr));
    } else if (value == nullptr || value->is_null() || value->is_primitive()) {
      params.push_back(value == nullptr ? nlohmann::json() : nlohmann::json(*value));
    } else {
      params.push_back(
          json_text_of(*value));  // a list or map in a plain column is kept as its text
    }
  }
  return params;
}

// Inserts one span and the texts it quotes within the connection's write.
void insert_span(persistence::SqliteConnection& connection, const nlohmann::json& params,
                 const SharedTexts& texts) {
  for (const auto& [hash, text] : texts) {
    connection.execute("INSERT OR IGNORE INTO ai_trace_texts (hash, size, body) VALUES (?, ?, ?)",
                       nlohmann::json::array({hash, static_cast<long long>(text.size()), text}));
  }
  const long long span_row = connection.execute(span_insert_sql(), params).lastrowid();
  for (const auto& [hash, text] : texts) {
    connection.execute("INSERT OR IGNORE INTO ai_trace_text_uses (span_id, hash) VALUES (?, ?)",
                       nlohmann::json::array({span_row, hash}));
  }
}

}  // namespace

void SqliteTraceStore::record_ai_span(const Map& span) {
  store_spans(std::span<const Map>(&span, 1));
}

void SqliteTraceStore::record_ai_spans(const std::vector<Map>& spans) { store_spans(spans); }

void SqliteTraceStore::store_spans(std::span<const Map> spans) {
  static_assert(kSpanColumns[kNovelColumn] == "novel_id" && kSpanColumns[kPhaseColumn] == "phase");
  // Books with a call that ended in the spans: each such call may push an
  // older one out of the kept window.
  std::set<std::string> answered_books;
  std::optional<persistence::WriteTurn> turn;
  try {
    std::vector<std::pair<nlohmann::json, SharedTexts>> rows;
    rows.reserve(spans.size());
    for (const Map& span : spans) {
      try {
        SharedTexts texts;
        nlohmann::json params = span_params(span, texts);
        rows.emplace_back(std::move(params), std::move(texts));
      } catch (const std::exception& error) {
        VLOG_DEBUG(sqlite_trace_store_log(), "AI Trace span 写入失败: {}", error.what());
      }
    }
    if (rows.empty()) return;
    // The rows are written in this process's write turn (they were built
    // before it); the trims after them take it for their writes only.
    turn.emplace();
    auto& connection = database_.get_connection();
    try {
      for (const auto& [params, texts] : rows) insert_span(connection, params, texts);
      connection.commit();
    } catch (...) {
      // The spans and their texts are stored together or not at all.
      if (connection.in_transaction()) connection.rollback();
      throw;
    }
    turn.reset();
    for (const auto& [params, texts] : rows) {
      if (params[kPhaseColumn] == "llm_response")
        answered_books.insert(params[kNovelColumn].get<std::string>());
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(sqlite_trace_store_log(), "AI Trace span 写入失败: {}", error.what());
    return;
  }
  if (answered_books.empty()) return;
  try {
    for (const std::string& novel_id : answered_books)
      trim_full_bodies(database_.get_connection(), novel_id);
    // A store that writes inside a turn of its own (kept over the call) must
    // not wait here: the trim under way may be waiting for that turn.
    std::unique_lock lock(trim_mu_, std::defer_lock);
    if (!persistence::WriteTurn::held_by_this_thread()) {
      lock.lock();
    } else if (!lock.try_lock()) {
      return;
    }
    trim_texts_by_size(database_.get_connection());
    trim_spans_by_size(database_.get_connection());
  } catch (const std::exception& error) {
    // A trim that failed halfway must not leave this thread's connection
    // inside its write: the thread would hold the file's write lock while it
    // goes on to wait for the writer, which waits for that lock.
    try {
      auto& connection = database_.get_connection();
      if (connection.in_transaction()) connection.rollback();
    } catch (const std::exception& rollback_error) {
      VLOG_WARN(sqlite_trace_store_log(), "AI Trace 正文清理失败后回滚也失败: {}",
                rollback_error.what());
    }
    VLOG_DEBUG(sqlite_trace_store_log(), "AI Trace 正文清理失败: {}", error.what());
  }
}

bool SqliteTraceStore::first_trim_of(const std::string& novel_id) {
  std::lock_guard lock(trimmed_mu_);
  return trimmed_novels_.emplace(novel_id).second;
}

// Summing the stored texts read every page of them after each call, and a
// trim at the budget read every quote of them again, a quarter of an
// after-save digest's work. As with the span rows, the texts stored since
// the last count are added to what it found (texts are only ever dropped
// between counts, so the sum stays an upper bound); only past the budget are
// the quotes read again, newest first, and a trim leaves part of the budget
// free for the calls after it. Keeps the stored texts within
// full_body_bytes(): the newest spans' texts are counted until the budget is
// reached; every older span gives its texts up.
void SqliteTraceStore::trim_texts_by_size(persistence::SqliteConnection& connection) {
  const long long budget = full_body_bytes(connection);
  if (text_bytes_.known) {
    const long long counted = text_bytes_.counted_to_id;
    const auto fresh =
        connection.execute(kTextBytesAfterSql, nlohmann::json::array({counted, counted, counted}))
            .fetchone();
    if (fresh) {
      text_bytes_.counted_to_id = (*fresh)["last"].get<long long>();
      text_bytes_.bytes += (*fresh)["bytes"].get<long long>();
    }
    if (text_bytes_.bytes <= budget) return;
  }
  const long long newest_quote = [&] {
    const auto row = connection
                         .execute("SELECT coalesce(max(span_id), 0) AS n FROM ai_trace_text_uses",
                                  nlohmann::json::array())
                         .fetchone();
    return row ? (*row)["n"].get<long long>() : 0LL;
  }();
  const long long total = stored_text_bytes(connection);
  if (total <= budget) {
    text_bytes_ = SpanBytes{true, newest_quote, total};
    return;
  }
  const long long keep = budget - budget / kSpanTrimSlackParts;
  long long kept = 0;
  long long cutoff = -1;
  std::set<std::string> counted;
  connection.for_each_row(
      "SELECT u.span_id, u.hash, t.size FROM ai_trace_text_uses u JOIN ai_trace_texts t ON t.hash "
      "= u.hash "
      "ORDER BY u.span_id DESC",
      nlohmann::json::array(), [&](const persistence::RowView& row) {
        if (cutoff >= 0) return;
        const long long span = row.integer(0);
        if (!counted.insert(std::string(row.text(1))).second) return;
        if (kept + row.integer(2) > keep) {
          cutoff = span;
        } else {
          kept += row.integer(2);
        }
      });
  if (cutoff >= 0) {
    clear_bodies_up_to(connection, cutoff);
    drop_unused_texts(connection);
  }
  // Only once the texts are gone: a failed trim leaves them to be counted again.
  text_bytes_ = SpanBytes{true, newest_quote, cutoff >= 0 ? kept : total};
}

// Reading every row's length reads every stored byte: done after each call,
// with the traces at their budget, it was most of an after-save digest's
// work. The rows written since the last trim are counted on top of what it
// left (clearing full texts only shrinks rows, so the sum stays an upper
// bound); only when that passes the room are all rows read again, and a
// trim that deletes leaves part of the room free for the calls after it.
void SqliteTraceStore::trim_spans_by_size(persistence::SqliteConnection& connection) {
  const long long room = trace_bytes(connection) - text_bytes_.bytes;
  if (span_bytes_.known) {
    const auto fresh =
        connection
            .execute(span_bytes_after_sql(),
                     nlohmann::json::array({span_bytes_.counted_to_id, span_bytes_.counted_to_id}))
            .fetchone();
    if (fresh) {
      span_bytes_.counted_to_id = (*fresh)["last"].get<long long>();
      span_bytes_.bytes += (*fresh)["bytes"].get<long long>();
    }
    if (span_bytes_.bytes <= room) return;
  }

  const long long keep = room - std::max(0LL, room) / kSpanTrimSlackParts;
  long long newest = -1;
  long long total = 0;
  long long kept = 0;
  long long cutoff = -1;
  connection.for_each_row(span_row_bytes_sql(), nlohmann::json::array(),
                          [&](const persistence::RowView& row) {
                            const long long id = row.integer(0);
                            const long long bytes = row.integer(1);
                            if (newest < 0) newest = id;
                            total += bytes;
                            if (cutoff >= 0) return;
                            if (kept + bytes > keep) {
                              cutoff = id;
                            } else {
                              kept += bytes;
                            }
                          });
  if (total > room) {
    write_in_turn(connection, [&] {
      connection.execute("DELETE FROM ai_trace_text_uses WHERE span_id <= ?",
                         nlohmann::json::array({cutoff}));
      connection.execute("DELETE FROM ai_trace_spans WHERE id <= ?",
                         nlohmann::json::array({cutoff}));
      connection.commit();
    });
  }
  // Only once the rows are gone: a failed delete leaves them to be counted again.
  span_bytes_.known = true;
  span_bytes_.counted_to_id = std::max(span_bytes_.counted_to_id, newest);
  span_bytes_.bytes = total > room ? kept : total;
  if (total > room) drop_unused_texts(connection);
}

void SqliteTraceStore::record_ai_artifact(const Map& artifact) {
  try {
    const Map* preview = find(artifact, "content_preview");
    const Map* content = find(artifact, "content_text");
    auto plain = [](const Map* value) {
      if (value == nullptr || value->is_null()) return nlohmann::json();
      return nlohmann::json(value->is_string() ? value->get<std::string>() : json_text_of(*value));
    };
    const nlohmann::json params = {
        text_or(artifact, "artifact_id", ids::uuid4()),
        text_or(artifact, "trace_id", ""),
        text_or(artifact, "span_id", ""),
        text_or(artifact, "novel_id", ""),
        text_or(artifact, "kind", "text"),
        text_or(artifact, "content_hash", ""),
        plain(preview),
        plain(content),
        encode_json(find(artifact, "metadata"), Map::object()),
        text_or(artifact, "created_at", llm::span_time_now()),
    };
    const persistence::WriteTurn turn;
    auto& connection = database_.get_connection();
    connection.execute(
        "INSERT INTO ai_trace_artifacts (artifact_id, trace_id, span_id, novel_id, kind, "
        "content_hash, "
        "content_preview, content_text, metadata, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?)",
        params);
    connection.commit();
  } catch (const std::exception& error) {
    VLOG_DEBUG(sqlite_trace_store_log(), "AI Trace artifact 写入失败: {}", error.what());
  }
}

std::vector<Map> SqliteTraceStore::list_ai_traces(const std::string& novel_id, int limit) {
  try {
    const auto rows =
        database_.get_connection()
            .execute(
                "SELECT trace_id, novel_id, CASE WHEN operation = '' THEN 'ai_call' ELSE operation "
                "END "
                "AS operation, MIN(created_at) AS started_at, MAX(created_at) AS last_at, "
                "COUNT(*) AS span_count, SUM(CASE WHEN phase = 'error' OR COALESCE(error, '') != "
                "'' "
                "THEN 1 ELSE 0 END) AS error_count FROM ai_trace_spans WHERE novel_id = ? "
                "GROUP BY trace_id, novel_id, ai_trace_spans.operation ORDER BY last_at DESC LIMIT "
                "?",
                nlohmann::json{novel_id, limit})
            .fetchall();
    std::vector<Map> summaries;
    summaries.reserve(rows.size());
    for (const auto& row : rows) {
      Map summary = Map::object();
      for (const char* key : {"trace_id", "novel_id", "operation", "started_at", "last_at",
                              "span_count", "error_count"}) {
        summary[key] = Map(row[key]);
      }
      summaries.push_back(std::move(summary));
    }
    return summaries;
  } catch (const std::exception& error) {
    VLOG_ERROR(sqlite_trace_store_log(), "AI Trace 列表查询失败: {}", error.what());
    return {};
  }
}

std::vector<Map> SqliteTraceStore::get_ai_timeline(const std::string& trace_id,
                                                   const std::string& novel_id) {
  try {
    std::string sql = span_select() + "WHERE trace_id = ?";
    nlohmann::json params = {trace_id};
    if (!novel_id.empty()) {
      sql += " AND novel_id = ?";
      params.push_back(novel_id);
    }
    sql += " ORDER BY created_at ASC, id ASC";
    auto& connection = database_.get_connection();
    return decode_spans(connection.execute(sql, params).fetchall(), connection);
  } catch (const std::exception& error) {
    VLOG_ERROR(sqlite_trace_store_log(), "AI Trace timeline 查询失败: {}", error.what());
    return {};
  }
}

std::vector<Map> SqliteTraceStore::list_ai_spans_by_stage(const std::string& novel_id,
                                                          const std::string& stage, int limit) {
  try {
    std::string prefix = stage;
    while (!prefix.empty() && prefix.back() == '*') prefix.pop_back();
    const std::string pattern = persistence::escape_like(prefix) + "%";
    auto& connection = database_.get_connection();
    return decode_spans(
        connection
            .execute(span_select() + "WHERE novel_id = ? AND stage LIKE ? ESCAPE '\\' "
                                     "ORDER BY created_at DESC, id DESC LIMIT ?",
                     nlohmann::json{novel_id, pattern, limit})
            .fetchall(),
        connection);
  } catch (const std::exception& error) {
    VLOG_ERROR(sqlite_trace_store_log(), "AI Trace span 按 stage 查询失败: {}", error.what());
    return {};
  }
}

std::vector<Map> SqliteTraceStore::list_ai_stages(const std::string& novel_id) {
  try {
    const auto rows =
        database_.get_connection()
            .execute(
                // Model calls, not spans: a call records its prompt, request,
                // answer and parse apart, and counting those counted each call
                // several times. A failure outside any call counts as one.
                "SELECT stage, stage_label, SUM(CASE WHEN phase = 'llm_request' OR "
                "(phase = 'error' AND parent_span_id IS NULL) THEN 1 ELSE 0 END) AS cnt "
                "FROM ai_trace_spans WHERE novel_id = ? AND stage != '' GROUP BY stage, "
                "stage_label "
                "HAVING cnt > 0 ORDER BY cnt DESC, stage ASC",
                nlohmann::json{novel_id})
            .fetchall();
    std::vector<Map> stages;
    stages.reserve(rows.size());
    for (const auto& row : rows) {
      stages.push_back(Map{
          {"stage", row["stage"]},
          {"stage_label", row["stage_label"].is_string() ? row["stage_label"] : nlohmann::json("")},
          {"cnt", row["cnt"]}});
    }
    return stages;
  } catch (const std::exception& error) {
    VLOG_ERROR(sqlite_trace_store_log(), "AI Trace stage 列表查询失败: {}", error.what());
    return {};
  }
}

std::shared_ptr<SqliteTraceStore> make_process_trace_store() {
  return std::make_shared<SqliteTraceStore>(persistence::get_database());
}

}  // namespace vellumor::engine
