/*
 * Builds the status of one novel and the larger status map made from it. The typed status comes
 * from the shared record, from a raw record that is parsed with defaults, or from the database,
 * and database sums replace older cached figures where they can be read. The map then takes the
 * record's loose runtime fields, a waiting AI session, a fresh structure flag and the mark of an
 * interrupted run, and passes through the review gate last. These steps share one JSON map and
 * read what earlier ones wrote, so their order matters. Failed database reads are logged and do
 * not reach the caller as exceptions.
 */
#include "infrastructure/runtime/query/query_service.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/autopilot_reads.h"
#include "infrastructure/runtime/query/review_gate.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"

// The status side of the query service: the three paths of the status record
// and the status map with its runtime fields and review gate.

namespace vellumor::runtime {

namespace {

// Uses the same logger name as the other half of the service, so both halves log under one
// heading.
auto query_service_status_log() {
  static auto log = logging::get_logger("infrastructure.runtime.query_service");
  return log;
}

// Loose fields of the runtime record copied into the status map, in order.
constexpr const char* kRuntimeKeys[] = {
    "writing_substep",
    "writing_substep_label",
    "total_beats",
    "beat_focus",
    "beat_target_words",
    "accumulated_words",
    "chapter_target_words",
    "context_tokens",
    "beat_hard_cap",
    "beat_phase",
    "beat_max_words_hint",
    "beat_remaining_budget",
    "last_smart_truncate",
    "planned_micro_beats",
    "outline_plan_mode",
    "current_act_title",
    "current_act_description",
    "story_pipeline_wave_index",
    "story_pipeline_wave_total",
    "story_pipeline_wave_id",
    "story_pipeline_wave_label",
    "story_pipeline_wave_entered_at",
    "story_pipeline_events",
    "active_invocation_session_id",
    "active_invocation_operation",
    "active_invocation_node_key",
    "active_invocation_status",
    "active_invocation_policy",
    "has_active_invocation",
    "requires_ai_review",
    "autopilot_pause_reason",
    "autopilot_pending_chapter_number",
    "autopilot_pending_chapter_plan",
    "autopilot_pending_macro_plan",
    "autopilot_pending_macro_target_chapters",
    "autopilot_pending_act_plan_id",
    "autopilot_pending_act_chapters",
    "macro_structure_ready",
    "last_autopilot_invocation_payload",
    "autopilot_last_error",
    "autopilot_retry_at",
    "autopilot_first_chapter",
    "autopilot_kept_chapters",
    "autopilot_kept_chapter_count",
    "autopilot_chapter_outlook",
    // Why the worker stopped the book by itself (its protection limit).
    "autopilot_stop_reason",
};

// Goes to the client as `autopilot_stop_reason`, replacing a reason the record may carry.
constexpr const char* kInterruptedRunReason = "程序重启，自动驾驶已暂停";

// Stages in which a waiting AI session is searched for. They are compared with the stage after
// lower-casing, so a new entry must be lower case.
constexpr const char* kHydrationStages[] = {"planning", "reviewing", "act_planning",
                                            "macro_planning", "paused_for_review"};

Json optional_json(const std::optional<long long>& value) { return value ? Json(*value) : Json(); }

// Never above 100: a book written past its target is done, not 108 % done.
double percent(long long part, long long whole) {
  // Guards the division: a book without a target shows 0 %, however many chapters it has. With a
  // target, 1 of 3 gives 33.3 and 108 of 100 gives 100.0.
  if (whole <= 0) return 0.0;
  return text::round_half_even(
      static_cast<double>(std::min(part, whole)) / static_cast<double>(whole) * 100.0, 1);
}

// Reads a loosely typed number. Fractions are cut toward zero (3.9 gives 3), while booleans, null,
// lists and maps count as absent.
std::optional<long long> integer_of(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_float()) return static_cast<long long>(value.get<double>());
  if (value.is_string()) {
    try {
      std::size_t used = 0;
      const std::string text = text::strip(value.get<std::string>());
      long long number = std::stoll(text, &used);
      // `stoll` stops at the first character it can't use, so the whole text must have been
      // consumed: "12" gives 12, but "12a" uses 2 of 3 characters and is refused. Empty text and
      // numbers out of range throw and end up as absent too.
      if (used == text.size()) return number;
    } catch (const std::exception&) {
      // Not a whole number: read as absent below.
    }
  }
  return std::nullopt;
}

// The `_cached_*` count when non-zero, else `fallback`.
long long cached_or(const Json& record, const char* key, long long fallback) {
  // Zero is treated as "not cached yet". With a cached 0 and a list that adds up to 5200 words,
  // the result is 5200.
  auto it = record.find(key);
  if (it == record.end()) return fallback;
  auto value = integer_of(*it);
  return value && *value != 0 ? *value : fallback;
}

// Does `value` hold, at any depth, a map whose `novel_id` reads as `novel_id`?
bool names_novel(const nlohmann::json& value, const std::string& novel_id) {
  // A map whose own `novel_id` differs is still searched further down, since the matching id may
  // sit in a nested map. The search ends at the first match.
  if (value.is_object()) {
    if (auto id = value.find("novel_id"); id != value.end()) {
      const std::string text = id->is_string() ? id->get<std::string>() : text::str(*id);
      if (text == novel_id) return true;
    }
    for (const auto& [key, child] : value.items()) {
      if (names_novel(child, novel_id)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& child : value) {
      if (names_novel(child, novel_id)) return true;
    }
  }
  return false;
}

// A NULL column or text that is not JSON simply does not match. Catching the parse error here
// keeps one broken row from ending the search through the remaining sessions.
bool json_text_names_novel(const nlohmann::json& column, const std::string& novel_id) {
  if (!column.is_string()) return false;
  try {
    return names_novel(nlohmann::json::parse(column.get<std::string>()), novel_id);
  } catch (const std::exception&) {
    return false;
  }
}

// The last audit as the worker left it in the record's `last_audit_*`
// fields; a record that never saw an audit gives null.
Json last_chapter_audit_of(const Json& record) {
  // The chapter number decides whether there was an audit at all. Without it the defaults below
  // would make up an audit that never took place.
  auto number = record.find("last_audit_chapter_number");
  if (number == record.end() || number->is_null()) return Json();
  // Both helpers treat a null field like a missing one, so a cleared field falls back to its
  // default.
  auto field = [&](const char* key, Json fallback) {
    auto found = record.find(key);
    return found == record.end() || found->is_null() ? fallback : *found;
  };
  auto flag = [&](const char* key, bool fallback) {
    auto found = record.find(key);
    return found == record.end() || found->is_null() ? fallback : is_truthy(*found);
  };
  Json audit = Json::object();
  // A number that is present but not readable gives a null `chapter_number`; the rest of the audit
  // is still reported.
  audit["chapter_number"] = integer_of(*number) ? Json(*integer_of(*number)) : Json();
  auto tension = record.find("last_chapter_tension");
  // No tension recorded is no tension at all, not a flat 0.
  audit["tension"] =
      tension != record.end() && integer_of(*tension) ? Json(*integer_of(*tension)) : Json();
  audit["drift_alert"] = flag("last_audit_drift_alert", false);
  audit["anti_ai"] = field("last_audit_anti_ai", Json());
  audit["similarity_score"] = field("last_audit_similarity", Json());
  // The default is true here, unlike the storage flags below: a record that says nothing about the
  // sync is not shown as a failed one.
  audit["narrative_sync_ok"] = flag("last_audit_narrative_ok", true);
  // Only a record that says so: an older one is not shown as a failed
  // extraction.
  if (const auto extracted = record.find("last_audit_bundle_extracted");
      extracted != record.end() && !extracted->is_null()) {
    audit["bundle_extracted"] = is_truthy(*extracted);
  }
  audit["at"] = field("last_audit_at", Json());
  audit["vector_stored"] = flag("last_audit_vector_stored", false);
  audit["foreshadow_stored"] = flag("last_audit_foreshadow_stored", false);
  audit["triples_extracted"] = flag("last_audit_triples_extracted", false);
  audit["causal_edges_stored"] = flag("last_audit_causal_edges_stored", false);
  audit["character_mutations_stored"] = flag("last_audit_character_mutations_stored", false);
  audit["debt_updated"] = flag("last_audit_debt_updated", false);
  // Empty containers stand in for null, so a reader can walk through scores and issues without a
  // check.
  audit["quality_scores"] = field("last_audit_quality_scores", Json::object());
  audit["issues"] = field("last_audit_issues", Json::array());
  return audit;
}

}  // namespace

// A failed read looks the same as a book without chapters: both give no number, and the status is
// still served.
std::optional<long long> QueryService::current_chapter_from_database(const std::string& novel_id) {
  try {
    return persistence::AutopilotReads(database()).current_chapter_number(novel_id);
  } catch (const std::exception& error) {
    VLOG_DEBUG(query_service_status_log(), "读取当前章节失败 novel={}: {}", novel_id, error.what());
    return std::nullopt;
  }
}

std::optional<persistence::ChapterStats> QueryService::chapter_stats_from_database(
    const std::string& novel_id) {
  // The book must be looked up before its sums: `get_novel_status` overwrites its own figures with
  // whatever comes back, so zeros for an unknown book would wipe out what the record knows.
  try {
    persistence::AutopilotReads reads(database());
    // A record the database has no book for keeps the record's own figures.
    if (!reads.autopilot_status(novel_id)) return std::nullopt;
    return reads.chapter_stats(novel_id);
  } catch (const std::exception& error) {
    VLOG_DEBUG(query_service_status_log(), "读取章节统计失败 novel={}: {}", novel_id, error.what());
    return std::nullopt;
  }
}

// Absent optionals are written as null and not left out. `get_novel_status_dict` starts from this
// map and overwrites some of these keys in place.
Json NovelStatusResponse::to_dict() const {
  Json map = Json::object();
  map["novel_id"] = novel_id;
  map["title"] = title;
  map["autopilot_status"] = autopilot_status;
  map["current_stage"] = current_stage;
  map["current_act"] = optional_json(current_act);
  map["current_chapter_in_act"] = optional_json(current_chapter_in_act);
  map["current_beat_index"] = current_beat_index;
  map["current_auto_chapters"] = current_auto_chapters;
  map["max_auto_chapters"] = max_auto_chapters;
  map["target_chapters"] = target_chapters;
  map["target_words_per_chapter"] = target_words_per_chapter;
  map["target_plan_total_words"] = target_plan_total_words;
  map["last_chapter_tension"] = last_chapter_tension;
  map["consecutive_error_count"] = consecutive_error_count;
  map["total_words"] = total_words;
  map["completed_chapters"] = completed_chapters;
  map["progress_pct"] = progress_pct;
  map["manuscript_chapters"] = manuscript_chapters;
  map["progress_pct_manuscript"] = progress_pct_manuscript;
  map["current_chapter_number"] = optional_json(current_chapter_number);
  map["needs_review"] = needs_review;
  map["auto_approve_mode"] = auto_approve_mode;
  map["last_chapter_audit"] = last_chapter_audit;
  map["audit_progress"] = audit_progress;
  map["daemon_alive"] = daemon_alive;
  map["daemon_heartbeat_at"] = daemon_heartbeat_at ? Json(*daemon_heartbeat_at) : Json();
  map["_from_shared_memory"] = _from_shared_memory;
  return map;
}

// Each figure has an order of trust. For the chapter counts and the length it is database sums,
// then `_cached_*` values, then the shared chapter list: with 2 completed in the list, 5 cached
// and 6 stored, the status says 6. The current chapter number goes the other way, and the database
// is asked only when the record has none.
std::optional<NovelStatusResponse> QueryService::get_novel_status(const std::string& novel_id) {
  SharedStateRepository& repo = repository();
  std::optional<NovelState> state = repo.get_novel_state(novel_id);
  std::optional<Json> raw;
  // A record that can't be read as the typed state may still be a usable map, so the raw form is
  // tried before the database.
  if (!state) {
    raw = repo.get_raw_state(novel_id);
    if (!raw || !raw->is_object()) {
      VLOG_DEBUG(query_service_status_log(), "共享内存中没有小说 {} 的数据，尝试从数据库加载",
                 novel_id);
      return status_from_database(novel_id);
    }
    // The record's own fields with the typed defaults; the requested id.
    Json map = *raw;
    // Set before parsing, so the status carries the id that was asked for even when the raw record
    // has none or a different one.
    map["novel_id"] = novel_id;
    state = NovelState::from_dict(map);
  }

  long long total_words = 0;
  long long completed = 0;
  // Words are added up over all listed chapters, but only those with status "completed" count as
  // done.
  for (const auto& chapter : repo.get_chapters(novel_id)) {
    total_words += chapter.word_count;
    if (chapter.status == "completed") ++completed;
  }
  NovelStatusResponse status;
  status.novel_id = state->novel_id;
  status.title = state->title;
  status.autopilot_status = state->autopilot_status;
  status.current_stage = state->current_stage;
  status.current_act = state->current_act;
  status.current_chapter_in_act = state->current_chapter_in_act;
  status.current_beat_index = state->current_beat_index;
  status.current_auto_chapters = state->current_auto_chapters;
  status.target_chapters = state->target_chapters;
  status.target_words_per_chapter = state->target_words_per_chapter;
  status.last_chapter_tension = state->last_chapter_tension;
  status.consecutive_error_count = state->consecutive_error_count;
  status.auto_approve_mode = state->auto_approve_mode;
  // The worker writes the `_cached_*` aggregates after each stored chapter
  // and audit; the chapter list of the dictionary is only filled at start-up,
  // so counting it alone would freeze the progress of a running book.
  if (!raw) raw = repo.get_raw_state(novel_id);
  long long manuscript = completed;
  bool numbered = false;
  if (raw && raw->is_object()) {
    // The order of these three lines matters: the manuscript count falls back to `completed` after
    // that has taken its cached value. With 12 cached as completed and no manuscript figure, both
    // are 12.
    total_words = cached_or(*raw, "_cached_total_words", total_words);
    completed = cached_or(*raw, "_cached_completed_chapters", completed);
    manuscript = cached_or(*raw, "_cached_manuscript_chapters", completed);
    // The record's own number comes before the cached one. A null or unreadable value moves on to
    // the next key and does not end the search.
    for (const char* key : {"current_chapter_number", "_cached_current_chapter_number"}) {
      auto found = raw->find(key);
      if (found == raw->end() || found->is_null()) continue;
      if (auto number = integer_of(*found)) {
        status.current_chapter_number = number;
        numbered = true;
        break;
      }
    }
    // A missing or unreadable limit keeps the default of the response struct, 9999.
    if (auto cap = raw->find("max_auto_chapters"); cap != raw->end()) {
      if (auto value = integer_of(*cap)) status.max_auto_chapters = *value;
    }
    status.audit_progress = raw->value("audit_progress", Json());
    status.last_chapter_audit = last_chapter_audit_of(*raw);
  }
  // The act counter is 0-based and acts differ in length: without a number
  // in the record, the chapters themselves say which one is being written.
  if (!numbered) status.current_chapter_number = current_chapter_from_database(novel_id);
  // The cached figures are as old as the last audit: the author's own
  // chapters, written or deleted since, would be missing from them. The
  // sums the database keeps per book and status read the book as it is.
  if (auto stats = chapter_stats_from_database(novel_id)) {
    // The three figures are replaced together, so the counts and the length come from the same
    // source.
    completed = stats->completed_chapters;
    manuscript = stats->manuscript_chapters;
    total_words = stats->total_words;
  }
  // For example, 100 chapters of 2500 words give a plan of 250000 words.
  status.target_plan_total_words = status.target_chapters * status.target_words_per_chapter;
  status.total_words = total_words;
  status.completed_chapters = completed;
  status.manuscript_chapters = manuscript;
  // Worked out last, after the cached and stored figures have had their say; computed earlier, the
  // percentage would not match the count shown beside it.
  status.progress_pct = percent(completed, status.target_chapters);
  status.progress_pct_manuscript = percent(manuscript, status.target_chapters);
  status.needs_review = stage_needs_human_review(Json(status.current_stage));
  status.daemon_alive = repo.is_daemon_alive();
  status.daemon_heartbeat_at = repo.get_daemon_heartbeat();
  status._from_shared_memory = true;
  return status;
}

// Used when the shared state has no usable record. No result means either that the book does not
// exist or that a read failed; only the error log tells these apart.
std::optional<NovelStatusResponse> QueryService::status_from_database(const std::string& novel_id) {
  try {
    persistence::DatabaseConnection& db = database();
    const nlohmann::json id_param = nlohmann::json::array({novel_id});
    auto row = db.fetch_one(
        "SELECT id, title, autopilot_status, current_stage, current_act, current_chapter_in_act, "
        "current_beat_index, "
        "current_auto_chapters, target_chapters, target_words_per_chapter, "
        "consecutive_error_count, "
        "last_chapter_tension, auto_approve_mode, max_auto_chapters FROM novels WHERE id = ?",
        id_param);
    if (!row) return std::nullopt;
    Json map = Json(*row);
    // The row calls its key `id`, while the state parser is given `novel_id`, as in a shared
    // record.
    map.erase("id");
    map["novel_id"] = novel_id;
    // NULL columns take the stored defaults' places; a stored 0 target means
    // "not planned yet", shown as one chapter of the default length.
    const NovelState state = NovelState::from_dict(map);

    persistence::AutopilotReads reads(db);
    const persistence::ChapterStats stats = reads.chapter_stats(novel_id);
    // Taken from the highest-numbered completed chapter, not from the `last_chapter_tension`
    // column of the book's row. No completed chapter, or one without a score, gives 0.
    double tension = 0.0;
    if (auto last = db.fetch_one(
            "SELECT tension_score FROM chapters WHERE novel_id = ? AND status = 'completed' "
            "ORDER BY number DESC LIMIT 1",
            id_param)) {
      tension = (*last)["tension_score"].is_number() ? (*last)["tension_score"].get<double>() : 0.0;
    }
    std::optional<long long> current_chapter = reads.current_chapter_number(novel_id);

    NovelStatusResponse status;
    status.novel_id = novel_id;
    status.title = state.title;
    status.autopilot_status = state.autopilot_status;
    status.current_stage = state.current_stage;
    status.current_act = state.current_act;
    status.current_chapter_in_act = state.current_chapter_in_act;
    status.current_beat_index = state.current_beat_index;
    status.current_auto_chapters = state.current_auto_chapters;
    if (auto cap = integer_of(map.value("max_auto_chapters", Json())))
      status.max_auto_chapters = *cap;
    // The adjusted values must be used from here on: a stored target of 0 chapters and 0 words
    // gives a plan of 1 × 2500 = 2500 words, and the percentages divide by 1.
    status.target_chapters = state.target_chapters == 0 ? 1 : state.target_chapters;
    status.target_words_per_chapter =
        state.target_words_per_chapter == 0 ? 2500 : state.target_words_per_chapter;
    status.target_plan_total_words = status.target_chapters * status.target_words_per_chapter;
    status.last_chapter_tension = tension;
    status.consecutive_error_count = state.consecutive_error_count;
    status.total_words = stats.total_words;
    status.completed_chapters = stats.completed_chapters;
    status.manuscript_chapters = stats.manuscript_chapters;
    status.progress_pct = percent(stats.completed_chapters, status.target_chapters);
    status.progress_pct_manuscript = percent(status.manuscript_chapters, status.target_chapters);
    status.current_chapter_number = current_chapter;
    status.needs_review = stage_needs_human_review(Json(status.current_stage));
    status.auto_approve_mode = state.auto_approve_mode;
    status.daemon_alive = repository().is_daemon_alive();
    status.daemon_heartbeat_at = repository().get_daemon_heartbeat();
    // Tells the client that the figures come from the database, although the daemon's heartbeat
    // above is still read from shared memory.
    status._from_shared_memory = false;
    return status;
  } catch (const std::exception& error) {
    VLOG_ERROR(query_service_status_log(), "从数据库加载小说状态失败: {}, {}", novel_id,
               error.what());
    return std::nullopt;
  }
}

// Widens the typed status step by step on one map. The record is read a second time here, so its
// loose fields may be newer than the typed ones.
std::optional<Json> QueryService::get_novel_status_dict(const std::string& novel_id) {
  auto response = get_novel_status(novel_id);
  if (!response) return std::nullopt;
  Json status = response->to_dict();
  auto raw = repository().get_raw_state(novel_id);
  // Without a record there are no runtime fields to merge, so the search for a waiting session and
  // the review gate are skipped. Only the interrupted run is added, since it is kept in the book's
  // row and not in shared memory.
  if (!raw || !raw->is_object() || raw->empty()) {
    mark_interrupted_run(status);
    return status;
  }

  // Must come before the steps below: the search for a session reads the session id, the pending
  // plan, the structure flag and the writing step copied here. A key the record lacks stays out of
  // the map, while a null is copied as null.
  for (const char* key : kRuntimeKeys) {
    if (auto it = raw->find(key); it != raw->end()) status[key] = *it;
  }
  Json chapter_number;
  if (auto it = raw->find("current_chapter_number"); it != raw->end() && !it->is_null()) {
    chapter_number = *it;
  } else if (auto cached = raw->find("_cached_current_chapter_number"); cached != raw->end()) {
    chapter_number = *cached;
  }
  if (!chapter_number.is_null()) {
    // An unreadable number leaves the value `get_novel_status` found, which may come from the
    // database.
    if (auto number = integer_of(chapter_number)) status["current_chapter_number"] = *number;
  }
  // A complete audit in the record takes the place of the one put together from the `last_audit_*`
  // fields.
  if (auto audit = raw->find("last_chapter_audit"); audit != raw->end() && !audit->is_null()) {
    status["last_chapter_audit"] = *audit;
  }

  // Runs before the structure flag is refreshed, because it may set that flag to false for a
  // waiting macro plan; the refresh then has the last word while the book is under review.
  hydrate_pending_invocation(status);
  // Set again from the map's stage before the refresh, which does nothing unless `needs_review` is
  // true.
  status["needs_review"] = stage_needs_human_review(status.value("current_stage", Json()));
  refresh_macro_structure_ready(status);
  mark_interrupted_run(status);
  // The gate gets the finished map, so it judges the waiting session and the refreshed flag and
  // not the record's older values.
  return with_review_gate(std::move(status));
}

void QueryService::mark_interrupted_run(Json& status) {
  // A running book has gone past any interruption, so the database is not asked for it.
  if (status.value("autopilot_status", std::string()) == "running") return;
  const std::string novel_id = status.value("novel_id", std::string());
  try {
    const auto at = persistence::AutopilotReads(database()).interrupted_at(novel_id);
    if (!at) return;
    // Both keys are set together and only when the row has a mark. This runs after the runtime
    // fields are copied, otherwise the record's own stop reason would overwrite this one.
    status["autopilot_interrupted_at"] = *at;
    status["autopilot_stop_reason"] = kInterruptedRunReason;
  } catch (const std::exception& error) {
    VLOG_DEBUG(query_service_status_log(), "读取中断记录失败 novel={}: {}", novel_id, error.what());
  }
}

void QueryService::refresh_macro_structure_ready(Json& status) {
  // The record's flag is only as fresh as its last writer; an author who
  // builds the tree by hand while the book waits at the gate changes only
  // the database. A read only: the record is left as it is.
  auto ready = status.find("macro_structure_ready");
  // The flag is only corrected, not introduced: a status without it, or with null, stays as it is.
  // Outside a review the record's value is good enough and the query is spared.
  if (ready == status.end() || ready->is_null() || !status.value("needs_review", false)) return;
  const std::string novel_id = status.value("novel_id", std::string());
  try {
    // If this read throws, the assignment does not take place and the record's flag stays in the
    // status.
    status["macro_structure_ready"] =
        persistence::AutopilotReads(database()).has_volume_node(novel_id);
  } catch (const std::exception& error) {
    VLOG_DEBUG(query_service_status_log(), "检查宏观结构失败 novel={}: {}", novel_id, error.what());
  }
}

// Finds an AI session that waits for the author when the record does not name one, and writes it
// into the status in the same keys the record would use. The checks up front keep the query away
// from books that can't be waiting for one.
void QueryService::hydrate_pending_invocation(Json& status) {
  // Missing fields and values that are not text read as empty, so the checks below need no type
  // tests of their own.
  auto text = [&](const char* key) {
    auto it = status.find(key);
    return it != status.end() && it->is_string() ? text::strip(it->get<std::string>())
                                                 : std::string();
  };
  // A session named by the record wins; searching further could replace it with another one.
  if (!text("active_invocation_session_id").empty()) return;
  if (auto pending = status.find("autopilot_pending_macro_plan");
      pending != status.end() && pending->is_object())
    return;
  // A macro structure that is already there, like a pending macro plan above, means the planning
  // result has arrived, so there is no call left to wait for.
  if (auto ready = status.find("macro_structure_ready");
      ready != status.end() && ready->is_boolean() && ready->get<bool>()) {
    return;
  }
  const std::string autopilot_status = text::to_lower(text("autopilot_status"));
  if (autopilot_status == "stopped" || autopilot_status == "completed") return;
  const std::string novel_id = text("novel_id");
  if (novel_id.empty()) return;
  const std::string stage = text::to_lower(text("current_stage"));
  bool planning_stage = false;
  for (const char* candidate : kHydrationStages)
    planning_stage = planning_stage || stage == candidate;
  // Either sign is enough. Stage "writing" with a non-empty `writing_substep` goes on to the
  // query; the same stage without one returns here.
  if (!planning_stage && text("writing_substep").empty()) return;

  try {
    nlohmann::json statuses = nlohmann::json::array();
    // The query has seven placeholders for these values, so the waiting and failed lists must hold
    // seven together. Adding a status to either means adding a placeholder as well.
    for (const char* value : INVOCATION_WAITING_STATUSES) statuses.push_back(value);
    for (const char* value : INVOCATION_FAILED_STATUSES) statuses.push_back(value);
    // Returns sessions of any novel, latest update first, because the novel's id is inside the
    // JSON columns and can't be compared in the query. The prefix test takes 10 characters, the
    // length of "autopilot.".
    const auto rows = database().fetch_all(
        "SELECT id, operation, node_key, policy, status, context_json, metadata_json FROM "
        "ai_invocation_sessions "
        "WHERE substr(operation, 1, 10) = 'autopilot.' AND status IN (?, ?, ?, ?, ?, ?, ?) "
        "ORDER BY updated_at DESC, created_at DESC LIMIT 25",
        statuses);
    for (const auto& row : rows) {
      // One matching column is enough; a session is passed over only when neither its context nor
      // its metadata names the novel.
      if (!json_text_names_novel(row["context_json"], novel_id) &&
          !json_text_names_novel(row["metadata_json"], novel_id)) {
        continue;
      }
      auto column = [&](const char* key) {
        return row[key].is_string() ? row[key].get<std::string>() : std::string();
      };
      const std::string session_status = column("status");
      // A running book counts a failed call as a failed step and tries it
      // again itself: the stored failure is history, not a gate. Only a book
      // that waits for the author can be stuck at one.
      if (is_failed_invocation_status(session_status) && !stage_needs_human_review(Json(stage)))
        continue;
      const std::string operation = column("operation");
      // The first session that gets this far is the most recently updated one, and it fills the
      // whole group of keys, so they describe one and the same call.
      status["active_invocation_session_id"] = column("id");
      status["active_invocation_operation"] = operation;
      status["active_invocation_node_key"] = column("node_key");
      status["active_invocation_status"] = session_status;
      status["active_invocation_policy"] = column("policy");
      status["has_active_invocation"] = true;
      status["requires_ai_review"] = true;
      // Separates a call the author has to start again from a result that waits for approval.
      status["autopilot_pause_reason"] = is_failed_invocation_status(session_status)
                                             ? "ai_invocation_retry_required"
                                             : "awaiting_ai_review";
      if (operation == "autopilot.macro.plan") {
        // A step the record already reports is kept; the value here only fills a gap so that the
        // client can show where the book stands.
        if (!status.contains("writing_substep")) status["writing_substep"] = "macro_planning";
        if (!status.contains("writing_substep_label"))
          status["writing_substep_label"] = "宏观规划 · AI 请求面板";
        // While the macro plan's call is still open, the structure counts as not ready.
        status["macro_structure_ready"] = false;
      } else if (operation == "autopilot.act.plan") {
        if (!status.contains("writing_substep")) status["writing_substep"] = "act_planning";
        if (!status.contains("writing_substep_label"))
          status["writing_substep_label"] = "幕级规划 · AI 请求面板";
      }
      // Stops after one session, otherwise an older one would overwrite the newer.
      return;
    }
  } catch (const std::exception& error) {
    // The status is still delivered when the search fails; a waiting session is an addition to it,
    // not a condition for it.
    VLOG_DEBUG(query_service_status_log(), "恢复待处理 AI invocation 失败 novel={}: {}", novel_id,
               error.what());
  }
}

}  // namespace vellumor::runtime
