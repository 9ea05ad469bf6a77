#include "infrastructure/persistence/repositories/invocation_retention.h"

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/json/canonical_text.h"
#include "common/json/json_fields.h"
#include "common/text/code_points.h"
#include "infrastructure/config/env.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/book_scaled_budget.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/free_pages.h"
#include "infrastructure/persistence/database/row_rewrite.h"
#include "infrastructure/persistence/repositories/invocation_session_totals.h"
#include "infrastructure/persistence/repositories/invocation_storage_support.h"
#include "infrastructure/persistence/repositories/invocation_texts.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

auto retention_log() {
  static auto instance = logging::get_logger("persistence.invocation_retention");
  return instance;
}

constexpr long long kDefaultFullSnapshots = 8;
// The sessions of a book's newest chapters written, and of those ahead of
// them, stay whole besides: the author reviews and redoes the newest work.
constexpr long long kFullChapters = 2;
// A fixed 8 MiB of texts was on its own twenty times a hundred-chapter book.
constexpr ScaledBudget kSnapshotBudget{"AI_SESSION_SNAPSHOT_BYTES", 256LL << 10, 1, 8LL << 20};
// Sessions trimmed in one write turn: each is a handful of updates, and the
// pages their texts free go to the log with them.
constexpr std::size_t kTrimBatch = 4;
// Sessions from before books were noted, named (and trimmed where due) on
// each save until none is left.
constexpr int kLegacyBatch = 32;
// A trim at the byte budget leaves this share of it free, so that the next
// calls add texts without trimming again at once.
constexpr long long kSlackParts = 4;
// A commit or step result above this many bytes keeps only its keys, size
// and digest once its session is trimmed.
constexpr std::size_t kKeptResultBytes = 512;
// A book's trimmed sessions that keep their attempts', decisions' and
// commits' rows (AI_SESSION_DETAILED_RECORDS); older ones fold into their
// own row.
constexpr long long kDefaultDetailedSessions = 16;
constexpr std::size_t kKeptErrorChars = 200;

bool is_finished(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

bool is_failure(std::string_view status) { return status == "failed" || status == "cancelled"; }

long long number_of(const json& row, const char* column) {
  const auto found = row.find(column);
  return found != row.end() && found->is_number_integer() ? found->get<long long>() : 0;
}

// The book of a stored row's metadata and context, by the sessions' own rule.
std::string book_of(const json& metadata, const json& context) {
  domain::InvocationSession session;
  session.metadata = metadata;
  session.context = context;
  return domain::session_member(session, "novel_id");
}

// A long text's place: its length and digest, said in Chinese.
json kept_text(const json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().size() < kSharedTextMin)
    return value;
  const auto& text = value.get_ref<const std::string&>();
  return fmt::format("（完整内容未保留：共 {} 字，SHA-256 {}）", text::code_point_length(text),
                     ids::sha256_hex(text));
}

json prompt_chars(const json& prompt) {
  json chars = json::object();
  for (const char* part : {"system", "user"}) {
    const json& text = prompt.is_object() && prompt.contains(part) ? prompt[part] : json();
    chars[part] =
        text.is_string() ? text::code_point_length(text.get_ref<const std::string&>()) : 0;
  }
  return chars;
}

constexpr std::string_view kSnapshotFigures[] = {
    "node_key",
    "node_version_id",
    "asset_link_set_id",
    "input_binding_set_id",
    "output_binding_set_id",
    "variable_snapshot_hash",
    "template_hash",
    "composition_hash",
    "rendered_prompt_hash",
    "missing_variables",
    "asset_version_ids",
    "diagnostics",
};

json trimmed_snapshot(const json& snapshot) {
  if (is_trimmed_snapshot(snapshot)) return snapshot;
  json kept = json{{"snapshot_kept", false}};
  if (!snapshot.is_object() || snapshot.empty()) return kept;
  for (std::string_view key : kSnapshotFigures) {
    const auto found = snapshot.find(std::string(key));
    if (found != snapshot.end()) kept[std::string(key)] = *found;
  }
  kept["prompt_chars"] = prompt_chars(snapshot.value("prompt", json::object()));
  const json& draft = snapshot.value("draft_prompt", json::object());
  kept["draft_edited"] = draft.is_object() && !draft.empty();
  return kept;
}

json trimmed_plan(const json& plan) {
  if (plan.is_object() && plan.value("snapshot_kept", true) == false) return plan;
  json kept = json{{"snapshot_kept", false}};
  if (!plan.is_object() || plan.empty()) return kept;
  kept["snapshot_hash"] = plan.value("snapshot_hash", "");
  kept["required_missing"] = plan.value("required_missing", json::array());
  kept["diagnostics"] = plan.value("diagnostics", json::array());
  const auto count = [&](const char* key) {
    const auto found = plan.find(key);
    return found != plan.end() && found->is_structured() ? found->size() : 0;
  };
  kept["alias_count"] = count("aliases");
  kept["binding_count"] = count("bindings");
  kept["snapshot_item_count"] = count("snapshot_items");
  return kept;
}

// Every long text inside `value` in its place's words.
void keep_texts(json& value) {
  if (value.is_string()) {
    value = kept_text(value);
  } else if (value.is_structured()) {
    for (auto& item : value) keep_texts(item);
  }
}

json trimmed_result(const json& result) {
  if (result.is_object() && result.value("snapshot_kept", true) == false) return result;
  json kept = result;
  keep_texts(kept);
  const std::string text = json_dumps(kept);
  if (text.size() <= kKeptResultBytes) return kept;
  json keys = json::array();
  if (result.is_object()) {
    for (const auto& item : result.items()) keys.push_back(item.key());
  }
  return json{{"snapshot_kept", false},
              {"note", "完整结果未保留"},
              {"keys", std::move(keys)},
              {"bytes", text.size()},
              {"sha256", json_text::stable_hash(result)}};
}

// The stored JSON of a column with its quoted texts back in place.
json restored(DatabaseConnection& db, const json& row, const char* column) {
  json value = json_loads_column(row.value(column, json(nullptr)), json::object());
  if (!value.is_object()) value = json::object();
  restore_shared_texts(db, {&value});
  return value;
}

// One session's trimmed rows, made before the write turn is taken.
struct SessionTrim {
  std::string id;
  json status;  // as read: the trim is skipped when it changed since
  json updated_at;
  std::string novel_id;            // set for a session from before books were noted
  std::vector<RowRewrite> family;  // its attempts', decisions', commits' and steps' new columns, a
                                   // commit before its steps
  std::string snapshot;
  std::string plan;
  std::vector<std::string> hashes;  // the texts it quoted
  long long steps = 0;              // its commits' steps, as read
};

SessionTrim prepare_trim(DatabaseConnection& db, const std::string& id,
                         const std::string& legacy_novel_id) {
  SessionTrim trim;
  trim.id = id;
  trim.novel_id = legacy_novel_id;
  const auto row = db.fetch_one(
      "SELECT status, updated_at, prompt_snapshot_json, variables_snapshot_json FROM "
      "ai_invocation_sessions "
      "WHERE id = ?",
      json::array({id}));
  if (!row) return trim;
  trim.status = row->value("status", json(nullptr));
  trim.updated_at = row->value("updated_at", json(nullptr));
  trim.snapshot = json_dumps(trimmed_snapshot(restored(db, *row, "prompt_snapshot_json")));
  trim.plan = json_dumps(trimmed_plan(restored(db, *row, "variables_snapshot_json")));
  for (const auto& attempt : db.fetch_all("SELECT id, prompt_snapshot_json, content FROM "
                                          "ai_invocation_attempts WHERE session_id = ?",
                                          json::array({id}))) {
    json snapshot = trimmed_snapshot(restored(db, attempt, "prompt_snapshot_json"));
    snapshot.erase("diagnostics");
    snapshot.erase("missing_variables");
    trim.family.push_back({"ai_invocation_attempts", json_fields::string_field(attempt, "id"),
                           json{{"prompt_snapshot_json", json_dumps(snapshot)},
                                {"content", kept_text(attempt.value("content", json("")))}}});
  }
  for (const auto& decision :
       db.fetch_all("SELECT id, accepted_content FROM ai_adoption_decisions WHERE session_id = ?",
                    json::array({id}))) {
    trim.family.push_back(
        {"ai_adoption_decisions", json_fields::string_field(decision, "id"),
         json{{"accepted_content", kept_text(decision.value("accepted_content", json("")))}}});
  }
  for (const auto& commit :
       db.fetch_all("SELECT id, result_json FROM ai_adoption_commits WHERE session_id = ?",
                    json::array({id}))) {
    const std::string commit_id = json_fields::string_field(commit, "id");
    trim.family.push_back(
        {"ai_adoption_commits", commit_id,
         json{{"result_json", json_dumps(trimmed_result(restored(db, commit, "result_json")))}}});
    for (const auto& step :
         db.fetch_all("SELECT id, result_json FROM ai_adoption_commit_steps WHERE commit_id = ?",
                      json::array({commit_id}))) {
      ++trim.steps;
      trim.family.push_back(
          {"ai_adoption_commit_steps", json_fields::string_field(step, "id"),
           json{{"result_json", json_dumps(trimmed_result(restored(db, step, "result_json")))}}});
    }
  }
  for (const auto& use : db.fetch_all(
           "SELECT hash FROM ai_invocation_text_uses WHERE session_id = ?", json::array({id}))) {
    trim.hashes.push_back(json_fields::string_field(use, "hash"));
  }
  return trim;
}

// Writes the trims in one transaction of the write turn, then drops the
// texts no session quotes any more and hands the file's free pages back.
// A session that changed since it was read is left as it is.
void write_trims(DatabaseConnection& db, const std::vector<SessionTrim>& trims) {
  if (trims.empty()) return;
  SqliteConnection& connection = db.get_connection();
  write_in_turn(connection, [&] {
    for (const SessionTrim& trim : trims) {
      if (trim.snapshot.empty()) continue;  // gone since it was chosen
      const auto unchanged =
          connection
              .execute(
                  "SELECT novel_id FROM ai_invocation_sessions WHERE id = ? AND status IS ? "
                  "AND updated_at IS ?",
                  json::array({trim.id, trim.status, trim.updated_at}))
              .fetchone();
      if (!unchanged) continue;
      // A commit is written again with its steps, which its deletion takes
      // along: a step added since the read would be lost with it.
      const auto steps =
          connection
              .execute(
                  "SELECT count(*) AS n FROM ai_adoption_commit_steps WHERE commit_id IN "
                  "(SELECT id FROM ai_adoption_commits WHERE session_id = ?)",
                  json::array({trim.id}))
              .fetchone();
      if (!steps || number_of(*steps, "n") != trim.steps) continue;
      const json stored_novel = unchanged->value("novel_id", json(nullptr));
      std::vector<RowRewrite> rows{
          {"ai_invocation_sessions", trim.id,
           json{{"prompt_snapshot_json", trim.snapshot},
                {"variables_snapshot_json", trim.plan},
                {"snapshot_kept", 0},
                {"novel_id", stored_novel.is_null() ? json(trim.novel_id) : stored_novel}}}};
      rows.insert(rows.end(), trim.family.begin(), trim.family.end());
      rewrite_rows(connection, rows);
      connection.execute("DELETE FROM ai_invocation_text_uses WHERE session_id = ?",
                         json::array({trim.id}));
      for (const std::string& hash : trim.hashes) {
        connection.execute(
            "DELETE FROM ai_invocation_texts WHERE hash = ? AND NOT EXISTS "
            "(SELECT 1 FROM ai_invocation_text_uses u WHERE u.hash = ?)",
            json::array({hash, hash}));
      }
    }
    connection.commit();
  });
  release_free_pages(connection);
}

void trim_sessions(DatabaseConnection& db,
                   const std::vector<std::pair<std::string, std::string>>& ids) {
  for (std::size_t start = 0; start < ids.size(); start += kTrimBatch) {
    std::vector<SessionTrim> trims;
    for (std::size_t i = start; i < std::min(ids.size(), start + kTrimBatch); ++i) {
      trims.push_back(prepare_trim(db, ids[i].first, ids[i].second));
    }
    write_trims(db, trims);
  }
}

bool later_call_made(DatabaseConnection& db, const std::string& novel_id,
                     const std::string& operation, long long rowid) {
  return db
      .fetch_one(
          "SELECT 1 AS later FROM ai_invocation_sessions WHERE novel_id = ? AND operation = ? AND "
          "rowid > ? "
          "LIMIT 1",
          json::array({novel_id, operation, rowid}))
      .has_value();
}

// The newest chapter of the book with text; 0 for none.
long long newest_written_chapter(DatabaseConnection& db, const std::string& novel_id) {
  const auto row = db.fetch_one(
      "SELECT coalesce(max(number), 0) AS newest FROM chapters WHERE novel_id = ? "
      "AND content_length > 0",
      json::array({novel_id}));
  return row ? number_of(*row, "newest") : 0;
}

// The book's sessions past its newest kept ones that hold full snapshots and
// no longer await the author or a retry.
std::vector<std::pair<std::string, std::string>> book_sessions_to_trim(
    DatabaseConnection& db, const std::string& novel_id) {
  const long long window = full_snapshot_sessions();
  // A book with no chapter written keeps no session for its chapter.
  const long long newest = newest_written_chapter(db, novel_id);
  const long long first_kept_chapter = newest > 0 ? newest - (kFullChapters - 1) : LLONG_MAX;
  std::vector<std::pair<std::string, std::string>> due;
  long long position = 0;
  // The newest sessions of a book all hold their snapshots (a session is
  // trimmed only once it left them), so the newest full ones are the newest.
  for (const auto& row : db.fetch_all(
           "SELECT rowid AS position, id, operation, status, CASE WHEN json_valid(context_json) "
           "THEN "
           "CAST(json_extract(context_json, '$.chapter_number') AS INTEGER) END AS chapter "
           "FROM ai_invocation_sessions WHERE novel_id = ? AND snapshot_kept = 1 ORDER BY rowid "
           "DESC",
           json::array({novel_id}))) {
    if (position++ < window) continue;
    const json& chapter = row["chapter"];
    if (chapter.is_number_integer() && chapter.get<long long>() > 0 &&
        chapter.get<long long>() >= first_kept_chapter) {
      continue;
    }
    const std::string status = json_fields::string_field(row, "status");
    if (!is_finished(status)) continue;
    if (is_failure(status) &&
        !later_call_made(db, novel_id, json_fields::string_field(row, "operation"),
                         number_of(row, "position"))) {
      continue;
    }
    due.emplace_back(json_fields::string_field(row, "id"), "");
  }
  return due;
}

// A trimmed session past its book's newest detailed ones, folded into its
// own row: its attempts', decision's and commit's figures (statuses, the
// answers' lengths and digests, token counts, the steps' outcomes) go into
// the trimmed prompt snapshot, and those rows go. Each trimmed session still
// kept about 6 KB of rows and index entries in five tables: a
// hundred-chapter run's 640 sessions held ten times the chapters' text.
struct SessionFold {
  std::string id;
  json updated_at;  // as read: the fold is skipped when it changed since
  std::string snapshot;
  std::string plan;
};

std::string short_error(const json& row) {
  return text::head(json_fields::string_field(row, "error"), kKeptErrorChars);
}

// The figures a folded session keeps of its prompt and plan: the hashes
// that name what was sent, the prompt's length, whether the author edited it.
constexpr std::string_view kFoldedPromptFigures[] = {
    "node_key",     "node_version_id", "rendered_prompt_hash", "variable_snapshot_hash",
    "prompt_chars", "draft_edited"};
constexpr std::string_view kFoldedPlanFigures[] = {"snapshot_hash", "alias_count", "binding_count",
                                                   "required_missing"};

json figures_of(const json& stored, std::span<const std::string_view> keys) {
  json kept = json{{"snapshot_kept", false}, {"folded", true}};
  for (std::string_view key : keys) {
    const auto found = stored.find(std::string(key));
    if (found != stored.end()) kept[std::string(key)] = *found;
  }
  return kept;
}

SessionFold prepare_fold(DatabaseConnection& db, const std::string& id) {
  SessionFold fold;
  fold.id = id;
  const auto row = db.fetch_one(
      "SELECT updated_at, prompt_snapshot_json, variables_snapshot_json FROM "
      "ai_invocation_sessions WHERE id = ?",
      json::array({id}));
  if (!row) return fold;
  fold.updated_at = row->value("updated_at", json(nullptr));
  const json stored =
      json_loads_column(row->value("prompt_snapshot_json", json(nullptr)), json::object());
  if (!is_trimmed_snapshot(stored)) return fold;
  json snapshot = figures_of(stored, kFoldedPromptFigures);
  json attempts = json::array();
  for (const auto& attempt :
       db.fetch_all("SELECT id, status, content, token_usage_json, error FROM "
                    "ai_invocation_attempts WHERE session_id = ? ORDER BY rowid",
                    json::array({id}))) {
    const json usage =
        json_loads_column(attempt.value("token_usage_json", json(nullptr)), json::object());
    json kept{{"status", json_fields::string_field(attempt, "status")},
              {"content", kept_text(attempt.value("content", json("")))},
              {"total_tokens", usage.is_object() ? usage.value("total_tokens", json(0)) : json(0)}};
    if (const std::string error = short_error(attempt); !error.empty()) kept["error"] = error;
    attempts.push_back(std::move(kept));
  }
  json decisions = json::array();
  for (const auto& decision :
       db.fetch_all("SELECT decision, accepted_by FROM ai_adoption_decisions "
                    "WHERE session_id = ? ORDER BY rowid",
                    json::array({id}))) {
    decisions.push_back(json{{"decision", json_fields::string_field(decision, "decision")},
                             {"accepted_by", json_fields::string_field(decision, "accepted_by")}});
  }
  json commits = json::array();
  for (const auto& commit :
       db.fetch_all("SELECT id, status, error FROM ai_adoption_commits WHERE session_id = ? "
                    "ORDER BY rowid",
                    json::array({id}))) {
    // The steps by outcome: most succeed, and a name each is most of a row.
    json steps = json::object();
    for (const auto& step :
         db.fetch_all("SELECT step_name, status FROM ai_adoption_commit_steps WHERE commit_id = ? "
                      "ORDER BY rowid",
                      json::array({json_fields::string_field(commit, "id")}))) {
      const std::string status = json_fields::string_field(step, "status");
      if (status == "succeeded") {
        steps["succeeded"] = steps.value("succeeded", 0) + 1;
      } else {
        steps[json_fields::string_field(step, "step_name")] = status;
      }
    }
    json kept{{"status", json_fields::string_field(commit, "status")}, {"steps", std::move(steps)}};
    if (const std::string error = short_error(commit); !error.empty()) kept["error"] = error;
    commits.push_back(std::move(kept));
  }
  snapshot["attempts"] = std::move(attempts);
  snapshot["decisions"] = std::move(decisions);
  snapshot["commits"] = std::move(commits);
  fold.snapshot = json_dumps(snapshot);
  fold.plan = json_dumps(figures_of(
      json_loads_column(row->value("variables_snapshot_json", json(nullptr)), json::object()),
      kFoldedPlanFigures));
  return fold;
}

void write_folds(DatabaseConnection& db, const std::vector<SessionFold>& folds) {
  SqliteConnection& connection = db.get_connection();
  write_in_turn(connection, [&] {
    for (const SessionFold& fold : folds) {
      if (fold.snapshot.empty()) continue;
      const auto unchanged =
          connection
              .execute(
                  "SELECT 1 AS n FROM ai_invocation_sessions WHERE id = ? AND updated_at IS ? "
                  "AND snapshot_kept = 0",
                  json::array({fold.id, fold.updated_at}))
              .fetchone();
      if (!unchanged) continue;
      const json id = json::array({fold.id});
      connection.execute(
          "DELETE FROM ai_adoption_commit_steps WHERE commit_id IN (SELECT id FROM "
          "ai_adoption_commits "
          "WHERE session_id = ?)",
          id);
      connection.execute("DELETE FROM ai_adoption_commits WHERE session_id = ?", id);
      connection.execute("DELETE FROM ai_adoption_decisions WHERE session_id = ?", id);
      connection.execute("DELETE FROM ai_invocation_attempts WHERE session_id = ?", id);
      rewrite_rows(connection, {{"ai_invocation_sessions", fold.id,
                                 json{{"prompt_snapshot_json", fold.snapshot},
                                      {"variables_snapshot_json", fold.plan},
                                      {"attempts_json", "[]"}}}});
    }
    connection.commit();
  });
  release_free_pages(connection);
}

// The trimmed sessions that still hold their rows are the book's newest
// trimmed ones (the oldest fold first), so those past the window are the
// ones to fold; the index holds only them.
void fold_old_sessions(DatabaseConnection& db, const std::string& novel_id) {
  std::vector<std::string> due;
  for (const auto& row : db.fetch_all(
           "SELECT id FROM ai_invocation_sessions WHERE novel_id = ? "
           "AND snapshot_kept = 0 AND attempts_json <> '[]' ORDER BY rowid DESC LIMIT -1 OFFSET ?",
           json::array({novel_id, detailed_sessions()}))) {
    due.push_back(json_fields::string_field(row, "id"));
  }
  for (std::size_t start = 0; start < due.size(); start += kTrimBatch * 4) {
    std::vector<SessionFold> folds;
    for (std::size_t i = start; i < std::min(due.size(), start + kTrimBatch * 4); ++i) {
      folds.push_back(prepare_fold(db, due[i]));
    }
    write_folds(db, folds);
  }
}

long long stored_text_bytes(DatabaseConnection& db) {
  const auto row = db.fetch_one("SELECT coalesce(sum(size), 0) AS bytes FROM ai_invocation_texts");
  return row ? number_of(*row, "bytes") : 0;
}

// Past the byte budget, the oldest finished sessions that still hold their
// texts give them up, whatever their book, until a quarter of it is free:
// as many at a time as the texts they quote would free (fewer are freed
// when a text is shared, and the next round takes more).
void trim_to_byte_budget(DatabaseConnection& db) {
  const long long budget = session_snapshot_bytes(db);
  long long total = stored_text_bytes(db);
  if (total <= budget) return;
  const long long keep = budget - budget / kSlackParts;
  while (total > keep) {
    std::vector<std::pair<std::string, std::string>> due;
    long long freed = 0;
    db.get_connection().for_each_row(
        "SELECT id, (SELECT coalesce(sum(t.size), 0) FROM ai_invocation_text_uses u JOIN "
        "ai_invocation_texts t "
        "ON t.hash = u.hash WHERE u.session_id = s.id) AS bytes FROM ai_invocation_sessions s "
        "WHERE snapshot_kept = 1 AND novel_id IS NOT NULL AND (status = 'completed' OR (status IN "
        "('failed', "
        "'cancelled') AND EXISTS (SELECT 1 FROM ai_invocation_sessions l WHERE l.novel_id = "
        "s.novel_id AND "
        "l.operation = s.operation AND l.rowid > s.rowid))) ORDER BY rowid",
        json::array(), [&](const RowView& row) {
          if (freed >= total - keep || due.size() >= kTrimBatch * 4) return;
          due.emplace_back(std::string(row.text(0)), "");
          freed += row.integer(1);
        });
    if (due.empty()) return;
    trim_sessions(db, due);
    total = stored_text_bytes(db);
  }
}

// Files whose sessions from before books were noted are all named.
std::mutex legacy_mu;
std::set<std::string>& legacy_done() {
  static std::set<std::string> done;  // Guarded by legacy_mu.
  return done;
}

// Names the book of a batch of sessions stored before books were noted,
// newest first, and trims those the rules above would have trimmed: every
// session named before them is newer, so a book's count of them says
// whether they fall in its newest.
void sweep_legacy_sessions(DatabaseConnection& db) {
  {
    std::lock_guard lock(legacy_mu);
    if (legacy_done().count(db.db_path()) != 0) return;
  }
  const auto rows = db.fetch_all(
      "SELECT rowid AS position, id, operation, status, context_json, metadata_json FROM "
      "ai_invocation_sessions "
      "WHERE novel_id IS NULL ORDER BY rowid DESC LIMIT ?",
      json::array({kLegacyBatch}));
  if (rows.empty()) {
    std::lock_guard lock(legacy_mu);
    legacy_done().insert(db.db_path());
    return;
  }
  const long long window = full_snapshot_sessions();
  std::map<std::string, long long> newer;  // book → sessions newer than the row (up to the window)
  std::set<std::pair<std::string, std::string>>
      later_calls;  // (book, operation) made by the batch's newer rows
  std::vector<std::pair<std::string, std::string>> due;
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& row : rows) {
    const std::string id = json_fields::string_field(row, "id");
    const std::string status = json_fields::string_field(row, "status");
    const std::string operation = json_fields::string_field(row, "operation");
    const std::string novel_id =
        book_of(json_loads_column(row.value("metadata_json", json(nullptr)), json::object()),
                json_loads_column(row.value("context_json", json(nullptr)), json::object()));
    auto count = newer.find(novel_id);
    if (count == newer.end()) {
      const auto named_count = db.fetch_one(
          "SELECT count(*) AS n FROM (SELECT 1 FROM ai_invocation_sessions WHERE novel_id = ? "
          "LIMIT ?)",
          json::array({novel_id, window}));
      count = newer.emplace(novel_id, named_count ? number_of(*named_count, "n") : 0).first;
    }
    bool trim = count->second >= window && is_finished(status);
    if (trim && is_failure(status)) {
      trim = later_calls.count({novel_id, operation}) != 0 ||
             later_call_made(db, novel_id, operation, number_of(row, "position"));
    }
    ++count->second;
    later_calls.emplace(novel_id, operation);
    (trim ? due : named).emplace_back(id, novel_id);
  }
  trim_sessions(db, due);
  SqliteConnection& connection = db.get_connection();
  write_in_turn(connection, [&] {
    for (const auto& [id, novel_id] : named) {
      connection.execute(
          "UPDATE ai_invocation_sessions SET novel_id = ? WHERE id = ? AND novel_id IS NULL",
          json::array({novel_id, id}));
    }
    // A trimmed one whose trim was skipped (it changed since it was read)
    // is named here too, so that the sweep goes on past it.
    for (const auto& [id, novel_id] : due) {
      connection.execute(
          "UPDATE ai_invocation_sessions SET novel_id = ? WHERE id = ? AND novel_id IS NULL",
          json::array({novel_id, id}));
    }
    connection.commit();
  });
}

}  // namespace

long long detailed_sessions() {
  return env::non_negative_or("AI_SESSION_DETAILED_RECORDS", kDefaultDetailedSessions);
}

long long full_snapshot_sessions() {
  return env::non_negative_or("AI_SESSION_FULL_SNAPSHOTS", kDefaultFullSnapshots);
}

long long session_snapshot_bytes(DatabaseConnection& db) {
  return scaled_budget(db.get_connection(), kSnapshotBudget);
}

std::string invocation_session_novel_id(const domain::InvocationSession& session) {
  return domain::session_member(session, "novel_id");
}

bool is_trimmed_snapshot(const json& stored) {
  if (!stored.is_object()) return false;
  const auto found = stored.find("snapshot_kept");
  return found != stored.end() && found->is_boolean() && !found->get<bool>();
}

domain::PromptSnapshot trimmed_attempt_snapshot(const json& stored) {
  domain::PromptSnapshot snapshot{.prompt = domain::Prompt(kSnapshotNotKept, kSnapshotNotKept)};
  snapshot.node_key = text_member(stored, "node_key");
  snapshot.node_version_id = text_member(stored, "node_version_id");
  snapshot.asset_link_set_id = text_member(stored, "asset_link_set_id");
  snapshot.input_binding_set_id = text_member(stored, "input_binding_set_id");
  snapshot.output_binding_set_id = text_member(stored, "output_binding_set_id");
  snapshot.variable_snapshot_hash = text_member(stored, "variable_snapshot_hash");
  snapshot.template_hash = text_member(stored, "template_hash");
  snapshot.composition_hash = text_member(stored, "composition_hash");
  snapshot.rendered_prompt_hash = text_member(stored, "rendered_prompt_hash");
  return snapshot;
}

void trim_invocation_sessions(DatabaseConnection& db, const std::string& novel_id) {
  try {
    if (WriteTurn::held_by_this_thread() || db.get_connection().in_transaction()) return;
    sweep_legacy_sessions(db);
    trim_sessions(db, book_sessions_to_trim(db, novel_id));
    trim_to_byte_budget(db);
    if (!novel_id.empty()) {
      fold_old_sessions(db, novel_id);
      retire_folded_sessions(db, novel_id);
    }
  } catch (const std::exception& error) {
    try {
      auto& connection = db.get_connection();
      if (connection.in_transaction()) connection.rollback();
    } catch (const std::exception& rollback_error) {
      VLOG_WARN(retention_log(), "AI 会话快照清理失败后回滚也失败: {}", rollback_error.what());
    }
    VLOG_WARN(retention_log(), "AI 会话快照清理失败（留待下次保存再清理）: novel={} {}", novel_id,
              error.what());
  }
}

}  // namespace vellumor::persistence
