#include "engine/runtime/autopilot/daemon_host.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "application/novels/chapter_draft_store.h"
#include "common/text/unicode.h"
#include "common/text/word_count.h"
#include "common/time/timestamps.h"
#include "domain/novel/novel.h"
#include "engine/runtime/autopilot/daemon_settings.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/queue/persistence_queue.h"
#include "infrastructure/persistence/repositories/novel_mapper.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"

// The host's durable side: queued commands, saves and status reads.

namespace vellumor::engine::autopilot {

namespace {

using ordered_json = nlohmann::ordered_json;

auto daemon_host_log() {
  static auto log = logging::get_logger(logging::kAutopilotDaemonLogger);
  return log;
}

constexpr std::array<std::string_view, 8> kChapterColumns = {
    "content",           "status",         "word_count",     "tension_score", "plot_tension",
    "emotional_tension", "pacing_tension", "autopilot_draft"};

// The `novels` columns a patch may name, as the novel store knows them. Names
// are spliced into the statement, so nothing outside that list reaches it;
// the creation time is never patched.
bool is_patchable(std::string_view name) {
  return name != "created_at" && persistence::is_novel_patch_column(name);
}

// Booleans as 1 / 0, maps and lists as JSON text, the rest unchanged.
nlohmann::json column_value(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_object() || value.is_array()) return value.dump();
  return nlohmann::json::parse(value.dump());
}

nlohmann::json optional_value(const std::optional<int>& value) {
  return value ? nlohmann::json(*value) : nullptr;
}

// The worker's verdict on a run, as a column assignment: it holds only while
// the row still reads running (SQLite reads the row as it was before the
// UPDATE), so a write queued by a pass finishing never replaces an author's
// stop or lifted suspension written since the pass last read the row.
std::string run_verdict_assignment(std::string_view column) {
  return fmt::format("{0} = CASE WHEN autopilot_status = 'running' THEN ? ELSE {0} END, ", column);
}

bool is_run_verdict(std::string_view column) {
  return column == "autopilot_status" || column == "consecutive_error_count";
}

// The UPDATE of the given chapter columns as a `sql` / `params` operation;
// nullopt when none is given.
std::optional<nlohmann::json> chapter_update(const std::string& novel_id, int chapter_number,
                                             const ordered_json& fields) {
  std::string assignments;
  nlohmann::json params = nlohmann::json::array();
  for (std::string_view column : kChapterColumns) {
    auto found = fields.find(std::string(column));
    if (found == fields.end()) continue;
    assignments += std::string(column) + " = ?, ";
    params.push_back(column_value(*found));
  }
  if (params.empty()) return std::nullopt;
  // A new text keeps its word count with it, as the chapter store writes it:
  // the figures that sum the counts then never read the text again.
  if (const auto content = fields.find("content");
      content != fields.end() && content->is_string()) {
    assignments += "content_words = ?, content_words_turn = content_words_turn + 1, ";
    params.push_back(text::count_words(content->get<std::string>()));
  }
  params.push_back(novel_id);
  params.push_back(chapter_number);
  return nlohmann::json{
      {"sql", "UPDATE chapters SET " + assignments +
                  "updated_at = CURRENT_TIMESTAMP WHERE novel_id = ? AND number = ?"},
      {"params", std::move(params)}};
}

}  // namespace

DaemonHost::DaemonHost(DaemonDependencies dependencies, DaemonHostIo io)
    : deps_(std::move(dependencies)),
      use_story_pipeline_(
          deps_.use_story_pipeline_for_writing.value_or(is_story_pipeline_writing_enabled())),
      io_(std::move(io)) {}

DaemonHost::~DaemonHost() = default;

persistence::DatabaseConnection& DaemonHost::database() {
  return io_.database != nullptr ? *io_.database : persistence::get_database();
}

persistence::AutopilotReads DaemonHost::reads() { return persistence::AutopilotReads(database()); }

bool DaemonHost::push_persistence_command(std::string_view command_type,
                                          const nlohmann::json& payload) {
  try {
    if (io_.push_command) return io_.push_command(command_type, payload);
    return persistence::get_persistence_queue().push(command_type, payload);
  } catch (const std::exception& error) {
    VLOG_DEBUG(daemon_host_log(), "推入持久化队列失败: {}", error.what());
    return false;
  }
}

bool DaemonHost::queue_sql(std::string_view sql, nlohmann::json params) {
  if (!params.is_array()) params = nlohmann::json::array({params});
  return push_persistence_command("execute_sql",
                                  {{"sql", std::string(sql)}, {"params", std::move(params)}});
}

bool DaemonHost::await_queued_writes(std::chrono::milliseconds timeout) {
  std::string failure = "写入端未答复";
  if (io_.await_writes) {
    if (io_.await_writes(timeout)) return true;
  } else {
    if (io_.push_command) return true;
    auto& queue = persistence::get_persistence_queue();
    const std::uint64_t queued = persistence::commands_queued_by_this_thread();
    // Without a channel every push was refused (and logged): nothing is on its way.
    if (queued == writes_confirmed_ || !queue.get_queue()) return true;
    const persistence::CommandResult result = queue.await_queued(timeout);
    if (result.ok) {
      // The wait queued a command of its own in the worker process.
      writes_confirmed_ = persistence::commands_queued_by_this_thread();
      return true;
    }
    failure = result.error;
  }
  VLOG_WARN(daemon_host_log(),
            "已排队的写入未在 {} 毫秒内得到确认（{}），本轮不读取小说状态，下一轮再试",
            timeout.count(), failure);
  return false;
}

bool DaemonHost::save_novel_ephemeral(const domain::Novel& novel) {
  auto json_or_null = [](const ordered_json& value) -> nlohmann::json {
    return value.is_null() || value.empty() ? nlohmann::json(nullptr)
                                            : nlohmann::json(value.dump());
  };
  nlohmann::json params = nlohmann::json::array({
      std::string(domain::to_text(novel.autopilot_status)),
      std::string(domain::to_text(novel.current_stage)),
      novel.current_act,
      novel.current_chapter_in_act,
      novel.current_beat_index,
      novel.current_auto_chapters,
      novel.target_chapters,
      novel.target_words_per_chapter == 0 ? 2500 : novel.target_words_per_chapter,
      novel.consecutive_error_count,
      novel.last_chapter_tension,
      novel.beats_completed ? 1 : 0,
      novel.auto_approve_mode ? 1 : 0,
      optional_value(novel.last_audit_chapter_number),
      novel.last_audit_similarity ? nlohmann::json(*novel.last_audit_similarity)
                                  : nlohmann::json(nullptr),
      novel.last_audit_drift_alert ? 1 : 0,
      novel.last_audit_narrative_ok ? 1 : 0,
      novel.last_audit_at ? nlohmann::json(*novel.last_audit_at) : nlohmann::json(nullptr),
      novel.last_audit_vector_stored ? 1 : 0,
      novel.last_audit_foreshadow_stored ? 1 : 0,
      novel.last_audit_triples_extracted ? 1 : 0,
      json_or_null(novel.last_audit_quality_scores),
      json_or_null(novel.last_audit_issues),
      novel.audit_progress ? nlohmann::json(*novel.audit_progress) : nlohmann::json(nullptr),
      novel.novel_id.value(),
  });
  const bool queued = queue_sql(
      "UPDATE novels SET " + run_verdict_assignment("autopilot_status") +
          "current_stage = ?, current_act = ?, current_chapter_in_act = ?, "
          "current_beat_index = ?, current_auto_chapters = ?, target_chapters = ?, "
          "target_words_per_chapter = ?, " +
          run_verdict_assignment("consecutive_error_count") +
          "last_chapter_tension = ?, beats_completed = ?, auto_approve_mode = ?, "
          "last_audit_chapter_number = ?, last_audit_similarity = ?, last_audit_drift_alert = ?, "
          "last_audit_narrative_ok = ?, last_audit_at = ?, last_audit_vector_stored = ?, "
          "last_audit_foreshadow_stored = ?, last_audit_triples_extracted = ?, "
          "last_audit_quality_scores = ?, "
          "last_audit_issues = ?, audit_progress = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
      std::move(params));
  if (!queued)
    VLOG_WARN(daemon_host_log(), "持久化队列写入失败 novel={}（无短连接兜底）",
              novel.novel_id.value());
  return queued;
}

namespace {

// The pause of a book that waits on an AI request (the first parameter),
// kept out while an accepted commit of that request is claimed: the commit's
// continuation moves the book on, whichever of the two writes lands first.
constexpr char kPauseUnlessCommittedAssignment[] =
    "current_stage = CASE WHEN EXISTS (SELECT 1 FROM ai_adoption_commits c JOIN "
    "ai_adoption_decisions d ON "
    "d.id = c.decision_id WHERE c.session_id = ? AND c.status != 'failed' AND d.decision = "
    "'accepted' AND "
    "d.accept_content = 1) THEN current_stage ELSE ? END, ";

// The UPDATE of the whitelisted fields; nullopt when none is left and
// `allow_empty` is false. `pause_session`: the AI request a pause in
// `current_stage` waits on, or "".
std::optional<std::pair<std::string, nlohmann::json>> novel_patch_statement(
    const std::string& novel_id, const ordered_json& fields, bool allow_empty,
    const std::string& pause_session = {}) {
  std::string assignments;
  nlohmann::json params = nlohmann::json::array();
  if (fields.is_object()) {
    for (const auto& [name, value] : fields.items()) {
      if (name == "updated_at") continue;
      if (!is_patchable(name)) {
        VLOG_WARN(daemon_host_log(), "[{}] 增量更新忽略未知列: {}", novel_id, name);
        continue;
      }
      if (name == "current_stage" && !pause_session.empty() && value == "paused_for_review") {
        assignments += kPauseUnlessCommittedAssignment;
        params.push_back(pause_session);
      } else {
        assignments += is_run_verdict(name) ? run_verdict_assignment(name) : name + " = ?, ";
      }
      params.push_back(column_value(value));
    }
  }
  if (params.empty() && !allow_empty) return std::nullopt;
  params.push_back(timestamps::iso_utc_with_offset());
  params.push_back(novel_id);
  return std::make_pair("UPDATE novels SET " + assignments + "updated_at = ? WHERE id = ?",
                        std::move(params));
}

}  // namespace

bool DaemonHost::patch_novel_ephemeral(const std::string& novel_id, const ordered_json& fields) {
  if (!fields.is_object() || fields.empty()) return true;
  auto statement = novel_patch_statement(novel_id, fields, /*allow_empty=*/false);
  // Every name was dropped: nothing left to write.
  if (!statement) return true;
  return queue_sql(statement->first, std::move(statement->second));
}

void DaemonHost::push_patch_to_queue(const std::string& novel_id, const ordered_json& fields) {
  auto statement = novel_patch_statement(novel_id, fields, /*allow_empty=*/true);
  if (statement && queue_sql(statement->first, std::move(statement->second))) {
    VLOG_DEBUG(daemon_host_log(), "[novel-{}] 增量更新已推队列", novel_id);
  } else {
    VLOG_WARN(daemon_host_log(), "[novel-{}] 推队列失败，数据可能丢失", novel_id);
  }
}

bool DaemonHost::save_chapter_ephemeral(const std::string& novel_id, int chapter_number,
                                        const ordered_json& fields) {
  const std::optional<nlohmann::json> update = chapter_update(novel_id, chapter_number, fields);
  if (!update) return true;
  return push_persistence_command("execute_sql", *update);
}

bool DaemonHost::replace_chapter_text_keeping_version(const std::string& novel_id,
                                                      int chapter_number,
                                                      const std::string& replaced,
                                                      const ordered_json& fields) {
  nlohmann::json operations = nlohmann::json::array();
  if (!text::is_blank(replaced)) {
    const auto row =
        database().fetch_one("SELECT id, outline FROM chapters WHERE novel_id = ? AND number = ?",
                             nlohmann::json::array({novel_id, chapter_number}));
    const auto text_of = [&row](const char* column) {
      return row && (*row)[column].is_string() ? (*row)[column].get<std::string>() : std::string();
    };
    const application::ChapterDraft draft = application::ChapterDraftStore::make_draft(
        novel_id, text_of("id"), chapter_number, replaced, text_of("outline"),
        application::ChapterDraftStore::kAutopilotRewriteSource);
    for (const nlohmann::json& operation :
         application::ChapterDraftStore::staged_operations(draft)) {
      operations.push_back(operation);
    }
  }
  if (const std::optional<nlohmann::json> update =
          chapter_update(novel_id, chapter_number, fields)) {
    operations.push_back(*update);
  }
  if (operations.empty()) return true;
  return push_persistence_command("execute_sql_txn_batch", {{"operations", std::move(operations)}});
}

std::optional<domain::AutopilotStatus> DaemonHost::read_autopilot_status_ephemeral(
    const std::string& novel_id) {
  auto stored = reads().autopilot_status(novel_id);
  if (!stored) return std::nullopt;
  try {
    return domain::autopilot_status_from_text(*stored);
  } catch (const std::invalid_argument&) {
    return domain::AutopilotStatus::kStopped;
  }
}

void DaemonHost::merge_autopilot_status_from_db(domain::Novel& novel) {
  auto stored = read_autopilot_status_ephemeral(novel.novel_id.value());
  if (!stored) return;
  // Novels are loaded fresh every pass: an in-memory stop or error was set
  // during this pass and outranks the row that has not seen it yet.
  if (*stored == domain::AutopilotStatus::kRunning &&
      novel.autopilot_status != domain::AutopilotStatus::kRunning) {
    return;
  }
  novel.autopilot_status = *stored;
}

namespace {

bool stop_flagged(const domain::Novel& novel) {
  try {
    return runtime::is_novel_stopped(novel.novel_id.value()) ||
           runtime::is_novel_stopped(runtime::kAllNovels);
  } catch (const std::exception&) {
    return false;  // unreadable flags: the stored status alone decides
  }
}

}  // namespace

bool DaemonHost::is_still_running(domain::Novel& novel) {
  if (stop_flagged(novel)) {
    novel.autopilot_status = domain::AutopilotStatus::kStopped;
    return false;
  }
  merge_autopilot_status_from_db(novel);
  return novel.autopilot_status == domain::AutopilotStatus::kRunning;
}

bool DaemonHost::clear_stale_stop_signal(const std::string& novel_id) {
  try {
    if (!runtime::is_novel_stopped(novel_id)) return false;
    auto stored = read_autopilot_status_ephemeral(novel_id);
    if (stored != domain::AutopilotStatus::kRunning) return false;
    // The stop route marks the live record stopped before it sends the
    // signal and before the row is written: a fresh stop whose row is not
    // written yet is not stale.
    const auto record = shared_record(novel_id);
    const auto live = record.find("autopilot_status");
    if (live != record.end() && live->is_string() && live->get<std::string>() != "running")
      return false;
    runtime::clear_local_novel_stop(novel_id);
    return true;
  } catch (const std::exception& error) {
    VLOG_DEBUG(daemon_host_log(), "[{}] 清除残留停止信号失败: {}", novel_id, error.what());
    return false;
  }
}

void DaemonHost::flush_novel(domain::Novel& novel) {
  // The stop route's row write may still be on its way: a flush that wrote
  // the running status of this pass over it would revive the book.
  if (novel.autopilot_status == domain::AutopilotStatus::kRunning && stop_flagged(novel)) {
    novel.autopilot_status = domain::AutopilotStatus::kStopped;
  }
  merge_autopilot_status_from_db(novel);
  ordered_json fields = {
      {"autopilot_status", std::string(domain::to_text(novel.autopilot_status))},
      {"current_stage", std::string(domain::to_text(novel.current_stage))},
      {"current_act", novel.current_act},
      {"current_chapter_in_act", novel.current_chapter_in_act},
      {"current_beat_index", novel.current_beat_index},
      {"beats_completed", novel.beats_completed},
      {"consecutive_error_count", novel.consecutive_error_count},
      {"current_auto_chapters", novel.current_auto_chapters},
  };
  if (novel.last_audit_chapter_number) {
    fields["last_audit_chapter_number"] = *novel.last_audit_chapter_number;
    fields["last_audit_similarity"] = novel.last_audit_similarity
                                          ? ordered_json(*novel.last_audit_similarity)
                                          : ordered_json(nullptr);
    fields["last_audit_drift_alert"] = novel.last_audit_drift_alert;
    fields["last_audit_narrative_ok"] = novel.last_audit_narrative_ok;
    fields["last_audit_vector_stored"] = novel.last_audit_vector_stored;
    fields["last_audit_foreshadow_stored"] = novel.last_audit_foreshadow_stored;
    fields["last_audit_triples_extracted"] = novel.last_audit_triples_extracted;
    fields["last_audit_at"] =
        novel.last_audit_at ? ordered_json(*novel.last_audit_at) : ordered_json(nullptr);
  }
  fields["last_chapter_tension"] = novel.last_chapter_tension;
  const auto paused_for = pause_sessions_.find(novel.novel_id.value());
  const std::string pause_session =
      paused_for != pause_sessions_.end() ? paused_for->second : std::string();
  if (auto statement = novel_patch_statement(novel.novel_id.value(), fields, /*allow_empty=*/false,
                                             pause_session)) {
    queue_sql(statement->first, std::move(statement->second));
  }
  cache_stats_to_shared_memory(novel);
}

std::string novel_phase(domain::NovelStage stage) {
  switch (stage) {
    case domain::NovelStage::kMacroPlanning:
    case domain::NovelStage::kActPlanning:
      return "opening";
    case domain::NovelStage::kWriting:
    case domain::NovelStage::kAuditing:
    case domain::NovelStage::kPausedForReview:
      return "development";
    case domain::NovelStage::kCompleted:
      return "finale";
    default:
      return "opening";
  }
}

}  // namespace vellumor::engine::autopilot
