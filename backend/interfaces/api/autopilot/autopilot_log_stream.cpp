/*
 * Streams one novel's activity to a page as server-sent events: log lines, audit events, stage
 * changes, beats, errors and progress. run_log_stream first sends a connected frame and the
 * replay, then loops in ticks. Each tick reads on the SSE thread pool into a LogTick, which the
 * loop compares with what it sent last to decide on new frames. A file offset, a ring sequence, an
 * event cursor and the last shown audit number carry over between ticks and prevent gaps and
 * repeats. The sources must have their three functions set, which with_default_log_sources
 * ensures, as the loop calls them unchecked.
 */
#include "interfaces/api/autopilot/autopilot_log_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <regex>
#include <utility>
#include <vector>

#include "common/text/unicode.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/log_format.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/autopilot_reads.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/runtime/resources/thread_pool_resource.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"
#include "interfaces/api/autopilot/autopilot_module.h"
#include "interfaces/api/autopilot/autopilot_record_fields.h"
#include "interfaces/api/streaming/sse_writer.h"

namespace vellumor::interfaces::autopilot {

namespace {

using ordered_json = nlohmann::ordered_json;

// Bounds the ring lines replayed to a new page; the limit below bounds the ring read of one live
// tick.
constexpr std::size_t kLogReplayLimit = 400;
constexpr std::size_t kLogRingReadLimit = 200;
constexpr std::size_t kLogEventsLimit = 200;
// A new stage must be seen on this many ticks in a row before it is announced. With the 2 s pause
// at pace 1, that is roughly 2 to 4 s after the change.
constexpr int kStageDebounceTicks = 2;

auto log_stream_log() {
  static auto log = logging::get_logger(logging::kAutopilotRoutesLogger);
  return log;
}

// Gives a plain number for every field, so the beat and progress code can calculate without
// checking for missing values.
long long log_integer(const std::optional<ordered_json>& record, const char* key,
                      long long fallback = 0) {
  return record_integer(record, key).value_or(fallback);
}

// Writes numbers as the messages show them: 12 gives "12", 80.0 gives "80.0" and 7.25 gives
// "7.25". Text passes unchanged, and other kinds, such as a boolean or a list, become "?".
std::string json_number_text(const nlohmann::json& value) {
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (number == std::floor(number)) return fmt::format("{:.1f}", number);
    return fmt::format("{}", number);
  }
  if (value.is_string()) return value.get<std::string>();
  return "?";
}

// The novel as one tick sees it: the shared record when live, else the row.
struct LogNovelView {
  std::string stage;
  std::string status;
  ordered_json current_act;  // may be null
  // Counted from zero; the frames carry this value and, beside it, one that is higher by one for
  // display.
  long long beat_index = 0;
  // Zero means no target is known; the progress frame then calculates with 1.
  long long target_chapters = 0;
  long long error_count = 0;
};

// All that one tick read, handed from the pool task to the loop as a single value, so the two
// share no changing state. After a timeout the loop fills one itself with the streams only,
// leaving record, view and figures empty.
struct LogTick {
  std::optional<ordered_json> record;  // the cached shared record this tick read
  std::optional<LogNovelView> view;
  // Set only when the stage is "writing" and the read succeeded; otherwise the loop uses the
  // cached fields of the shared record.
  std::optional<LogChapterFigures> figures;
  bool figures_read = false;
  std::vector<ordered_json> file_lines;
  // Where the next tick's file read begins.
  std::uint64_t file_offset = 0;
  std::vector<logging::AutopilotLogEntry> ring;
  runtime::BookRead events;
};

// A live shared record wins over the stored novel, and the two are not mixed: a field missing from
// the record gets a default, not the row's value. Returns nullopt when there is neither.
std::optional<LogNovelView> log_view(const std::optional<ordered_json>& record,
                                     const std::optional<domain::Novel>& novel) {
  if (shared_record_present(record)) {
    LogNovelView view;
    view.stage = record_text(record, "current_stage", "writing");
    // A live record without a status is taken as stopped, which also makes the loop send its
    // completion frame.
    view.status = record_text(record, "autopilot_status", "stopped");
    const ordered_json* act = record_field(record, "current_act");
    view.current_act = act != nullptr ? *act : ordered_json(nullptr);
    view.beat_index = log_integer(record, "current_beat_index");
    view.target_chapters = log_integer(record, "target_chapters");
    view.error_count = log_integer(record, "consecutive_error_count");
    return view;
  }
  if (!novel) return std::nullopt;
  LogNovelView view;
  view.stage = std::string(domain::to_text(novel->current_stage));
  view.status = std::string(domain::to_text(novel->autopilot_status));
  view.current_act = novel->current_act;
  view.beat_index = novel->current_beat_index;
  view.target_chapters = novel->target_chapters;
  view.error_count = novel->consecutive_error_count;
  return view;
}

// Turns the zero-based act into the number shown: 0 gives 1 and 2 gives 3. A null act counts as 0
// and so shows as act 1.
long long act_display_of(const ordered_json& act) {
  return (act.is_number() ? act.get<long long>() : 0) + 1;
}

// Keeps the time and number the entry got when it was logged, so a replayed line shows when it
// happened. The replay key is present only on replayed lines.
ordered_json ring_line_frame(const logging::AutopilotLogEntry& entry, bool replay) {
  ordered_json metadata{{"seq", entry.seq}, {"level", entry.level}, {"logger", entry.logger_name}};
  if (replay) metadata["replay"] = true;
  return ordered_json{{"type", "log_line"},
                      {"message", mask_secret_values(entry.shown_message)},
                      {"timestamp", entry.timestamp_iso},
                      {"metadata", std::move(metadata)}};
}

// For frames the stream makes up itself. They are stamped with the current time and carry no
// sequence number, so a page cannot resume from one.
ordered_json log_frame(const std::string& type, const std::string& message, ordered_json metadata) {
  return ordered_json{{"type", type},
                      {"message", message},
                      {"timestamp", timestamps::iso_local_naive()},
                      {"metadata", std::move(metadata)}};
}

// An audit event as it happened: stamped with the time the worker published
// it and numbered in the log's sequence, which a reconnecting page passes back
// as `after_seq`.
ordered_json audit_event_frame(const runtime::BookMessage& event, bool replay) {
  ordered_json metadata{
      {"event_type", event.event_type}, {"data", event.data}, {"seq", event.log_seq}};
  if (replay) metadata["replay"] = true;
  // The published time is in seconds with a fraction, so 1.5 becomes 1500 ms in the clock's own
  // unit. An event with no time, zero or below, is stamped with the present.
  const auto at = event.timestamp > 0
                      ? std::chrono::system_clock::time_point(
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                std::chrono::duration<double>(event.timestamp)))
                      : std::chrono::system_clock::now();
  return ordered_json{
      {"type", "audit_event"},
      {"message", mask_secret_values(audit_event_message(event.event_type, event.data))},
      {"timestamp", timestamps::iso_local_naive(at)},
      {"metadata", std::move(metadata)}};
}

// From the third failure on the text speaks of the book being suspended; for one or two it only
// warns. The caller sends this for counts above zero.
std::string beat_error_text(long long count) {
  if (count >= 3) {
    return fmt::format(
        "连续失败已达 {} "
        "次，本书可能被标为异常并停止；请在驾驶舱「解除挂起并清零计数」后重试，并确认守护进程与 "
        "LLM 可用。",
        count);
  }
  return fmt::format(
      "记录到连续失败 {} 次（满 3 次将挂起）。若持续出现，请检查模型/API 与守护进程日志。", count);
}

// The tick's reads that need no database: file tail, ring and audit events.
// The events are read first and the file last: a number the page is shown is
// then never smaller than that of an event still unsent, and a resume after
// it loses none.
void read_log_streams(LogTick& tick, const std::string& log_file, const std::string& novel_id,
                      std::uint64_t offset, std::int64_t seq, std::uint64_t events) {
  tick.events = runtime::streaming_bus().read_book(novel_id, events, kLogEventsLimit);
  tick.ring = logging::iter_new_for_novel(novel_id, seq, kLogRingReadLimit);
  auto [lines, next] = logging::read_incremental_log_file_lines(log_file, novel_id, offset);
  tick.file_lines = std::move(lines);
  tick.file_offset = next;
}

// A quick test that comes before the search of the ring. It matches the name anywhere in the line,
// so a hit alone is not enough to skip the line; the caller also requires the ring to hold the
// message.
bool mentions_ring_logger(const std::string& line) {
  // The log file shows a logger's name cut to its column, as the file
  // formatter writes it: both ring loggers' names are longer than that.
  static const std::string daemon = logging::short_logger_name(logging::kAutopilotDaemonLogger, 4);
  static const std::string routes = logging::short_logger_name(logging::kAutopilotRoutesLogger, 4);
  return line.find(daemon) != std::string::npos || line.find(routes) != std::string::npos;
}

}  // namespace

// Fills in only the functions the caller left empty, so a single source can be replaced while the
// others use the database and cache. The other settings pass through unchanged.
LogStreamSources with_default_log_sources(LogStreamSources sources) {
  if (!sources.load_novel) {
    // The database is looked up when the function is called, not when the sources are set up.
    sources.load_novel = [](const std::string& novel_id) {
      return persistence::SqliteNovelRepository(persistence::get_database())
          .get_by_id(domain::NovelId(novel_id));
    };
  }
  if (!sources.shared_record) sources.shared_record = _get_shared_state_for_novel_cached;
  if (!sources.chapter_figures) {
    sources.chapter_figures = [](const std::string& novel_id) -> std::optional<LogChapterFigures> {
      // A failed read becomes nullopt, so the tick goes on with the cached figures. A failure in
      // load_novel is not caught here and ends the stream.
      try {
        persistence::AutopilotReads reads(persistence::get_database());
        const auto stats = reads.chapter_stats(novel_id);
        LogChapterFigures figures;
        figures.completed_chapters = stats.completed_chapters;
        figures.total_words = stats.total_words;
        if (const auto drafted = reads.highest_written_draft_chapter_number(novel_id))
          figures.current_chapter = *drafted;
        return figures;
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
  }
  return sources;
}

// An unknown stage is returned as it is, so a new one still shows up, only without a translation.
// Several stages share a label, which is why the loop compares the raw names and uses labels only
// for display.
std::string autopilot_stage_label(const std::string& stage) {
  static const std::map<std::string, std::string, std::less<>> labels{
      {"planning", "宏观规划"},
      {"macro_planning", "宏观规划"},
      {"act_planning", "幕级规划"},
      {"writing", "正文撰写"},
      {"auditing", "章节审计"},
      {"reviewing", "待审阅确认"},
      {"paused_for_review", "待审阅确认"},
      {"completed", "全书完成"}};
  auto found = labels.find(stage);
  return found == labels.end() ? stage : found->second;
}

std::string autopilot_status_label(const std::string& status) {
  static const std::map<std::string, std::string, std::less<>> labels{
      {"stopped", "已停止"}, {"running", "运行中"}, {"error", "异常挂起"}, {"completed", "已完成"}};
  auto found = labels.find(status);
  return found == labels.end() ? status : found->second;
}

// Builds the text from whatever fields the event has. Each missing or null field has a fallback,
// and an unknown event type is shown by its name, so no shape of data makes an event disappear.
std::string audit_event_message(const std::string& event_type, const nlohmann::json& data) {
  // Returns a pointer into data, or null when data is not an object or the field is missing or
  // null. Checking the pointer is therefore enough before using the value.
  auto field = [&](const char* key) -> const nlohmann::json* {
    if (!data.is_object()) return nullptr;
    auto found = data.find(key);
    return found == data.end() || found->is_null() ? nullptr : &*found;
  };
  // Accepts true and non-zero numbers, so a flag stored as 1 works like true. Text does not count,
  // not even "true".
  auto truthy = [&](const char* key) {
    const nlohmann::json* value = field(key);
    return value != nullptr && ((value->is_boolean() && value->get<bool>()) ||
                                (value->is_number() && value->get<double>() != 0));
  };
  if (event_type == "audit_start") {
    const nlohmann::json* chapter = field("chapter_number");
    const nlohmann::json* words = field("word_count");
    return fmt::format("开始审计第 {} 章（{} 字）", chapter ? json_number_text(*chapter) : "?",
                       words ? json_number_text(*words) : "0");
  }
  if (event_type == "audit_voice_check") return "文风预检中...";
  if (event_type == "audit_voice_result") {
    // The score is a fraction and is shown as a percentage: 0.8234 becomes 82.3%. Without a
    // numeric score the text says there are too few samples.
    const nlohmann::json* score = field("similarity_score");
    if (score == nullptr || !score->is_number())
      return "文风相似度: 指纹样本不足（需 ≥10 个采血样本）";
    return fmt::format("文风相似度: {:.1f}%{}", score->get<double>() * 100.0,
                       truthy("drift_alert") ? "，偏离告警" : "");
  }
  if (event_type == "audit_aftermath") {
    // Checked first, so an event with both flags set is described as reused.
    if (truthy("reused")) return "复用写作管线章后结果";
    if (truthy("rebuilt")) return "正文改写后重建章后结果";
    return "章后结果校准中...";
  }
  if (event_type == "audit_tension") return "张力打分中...";
  if (event_type == "audit_tension_result") {
    // The audit scores tension 0..100, so the scale shown is 100.
    const nlohmann::json* tension = field("tension");
    return fmt::format("张力值: {}/100", tension ? json_number_text(*tension) : "N/A");
  }
  if (event_type == "audit_complete") {
    const nlohmann::json* chapter = field("chapter_number");
    return fmt::format("第 {} 章审计完成{}", chapter ? json_number_text(*chapter) : "?",
                       truthy("is_completed") ? "，全书完成" : "");
  }
  return "审计事件: " + event_type;
}

// Replaces the value and keeps its label, so a reader still sees what kind of value stood there:
// "api_key=abc123" becomes "api_key=***". Log lines and audit messages go through here before they
// are sent.
std::string mask_secret_values(const std::string& text) {
  static const std::regex bearer(R"((Bearer\s+)[A-Za-z0-9._~+/=\-]+)", std::regex::icase);
  // Case matters here, and at least four characters must follow the dash: "sk-abc" stays as it is,
  // "sk-abcd" becomes "sk-***".
  static const std::regex sk_key(R"(sk-[A-Za-z0-9_\-]{4,})");
  static const std::regex named(
      R"(((?:api[_-]?key|access[_-]?token|secret)\s*[=:]\s*)["']?[^\s"'&,;]+)", std::regex::icase);
  // Every line sent passes here: a pattern runs only where its cue appears,
  // as the patterns cost far more than the search for a cue.
  const std::string lower = text::ascii_lower(text);
  const bool has_bearer = lower.find("bearer") != std::string::npos;
  const bool has_sk = text.find("sk-") != std::string::npos;
  // These cues must cover every alternative in the named pattern. A new alternative containing
  // none of the three words would need a cue of its own, or its pattern would not run.
  const bool has_named = lower.find("key") != std::string::npos ||
                         lower.find("token") != std::string::npos ||
                         lower.find("secret") != std::string::npos;
  if (!has_bearer && !has_sk && !has_named) return text;
  // Each replacement works on the result of the one before: "api_key=sk-abcdef" first becomes
  // "api_key=sk-***", and the last pattern then makes it "api_key=***".
  std::string out = has_bearer ? std::regex_replace(text, bearer, "$1***") : text;
  if (has_sk) out = std::regex_replace(out, sk_key, "sk-***");
  return has_named ? std::regex_replace(out, named, "$1***") : out;
}

// Occupies the calling thread until the lifetime ends, the page disconnects, the novel is gone or
// a read throws. An after_seq of 0 means a new page; any other value is the last number the page
// was shown.
void run_log_stream(streaming::SseWriter& out, const std::string& novel_id, long long after_seq,
                    const LogStreamSources& sources) {
  auto log = log_stream_log();
  logging::install_autopilot_log_ring_handler();
  try {
    // Waited for without a time limit, unlike the reads of the loop. An exception in the task
    // comes out of get() and ends the stream in the catch below.
    auto opened =
        sse_thread_pool().submit([sources, novel_id] { return sources.load_novel(novel_id); });
    const auto stored = opened.get();
    ordered_json connected = ordered_json::object();
    // An unknown novel still gets its connected frame, with empty metadata. The first tick decides
    // whether to close, since the shared record may know the novel.
    if (stored) {
      const std::string stage(domain::to_text(stored->current_stage));
      const std::string status(domain::to_text(stored->autopilot_status));
      connected = ordered_json{{"stage", stage},
                               {"stage_label", autopilot_stage_label(stage)},
                               {"autopilot_status", status},
                               {"autopilot_status_label", autopilot_status_label(status)}};
    }
    if (!out.data(log_frame("connected", "日志流已连接（含守护进程实时日志；阶段变更约 4s 去抖）",
                            connected)))
      return;

    // Before the opening reads: an event that comes between them is read live.
    std::uint64_t events_cursor = runtime::streaming_bus().open_book_cursor(novel_id);
    // The ring number up to which lines have been sent. A resuming page keeps after_seq here, so
    // the ring lines it missed come with the first live tick.
    std::int64_t cursor = after_seq;
    // Audit events already shown on this page: those numbered up to here.
    std::int64_t events_seq = after_seq;
    {
      // A new page gets the ring's lines and the audit events the book still
      // holds; a resuming one the events it has not been shown (they may lie
      // before the chapter snapshot where the live reads begin). Each once,
      // in the order they happened, with its own time.
      const bool fresh = after_seq == 0;
      std::vector<std::pair<std::int64_t, ordered_json>> opening;
      if (fresh) {
        for (const auto& entry : logging::snapshot_for_novel(novel_id, kLogReplayLimit)) {
          opening.emplace_back(entry.seq, ring_line_frame(entry, /*replay=*/true));
          // Moves past each replayed line, so the live reads do not send it again.
          cursor = std::max(cursor, entry.seq);
        }
      }
      for (const auto& event : runtime::streaming_bus().held_audit_events(novel_id)) {
        // Resuming after 40 skips event 40 and sends 41.
        if (event->log_seq <= events_seq) continue;
        opening.emplace_back(event->log_seq, audit_event_frame(*event, /*replay=*/fresh));
      }
      // The two kinds were appended one after the other and must be merged by number. The stable
      // sort keeps a ring line ahead of an audit event with an equal number.
      std::stable_sort(opening.begin(), opening.end(), [](const auto& left, const auto& right) {
        return left.first < right.first;
      });
      for (auto& [seq, frame] : opening) {
        if (!out.data(frame)) return;
        // The live cursor was opened before this replay, so the same event can turn up again. If
        // the replay ends with event 57, the live read drops 57 and sends 58.
        if (frame["type"] == "audit_event") events_seq = std::max(events_seq, seq);
      }
    }
    // A resuming page starts at the current end of the file; its ring lines and audit events
    // continue from after_seq instead.
    std::uint64_t file_offset = after_seq == 0 ? logging::initial_snapshot_offset(sources.log_file)
                                               : logging::file_end_offset(sources.log_file);

    // Empty until the first full tick, so a page that joins at beat 5 gets no frames for beats
    // already under way.
    std::optional<long long> last_beat;
    int heartbeat_ticks = 0;
    // Matches no real count, so the first count above zero is reported, even on a page that joins
    // late.
    long long last_error_count = -1;
    // Not reset during the stream: the completion frame is sent once per connection, even if the
    // novel runs again and stops again.
    bool complete_sent = false;
    std::optional<std::string> last_stage;
    std::optional<std::string> pending_stage;
    int pending_count = 0;

    // Sends the tick's file lines, ring lines and audit events, and moves the ring and event
    // positions on. Returns false once a write fails, and the caller must then end the stream. The
    // file offset is left to the caller.
    auto send_lines = [&](LogTick& tick) {
      for (auto& line : tick.file_lines) {
        const std::string message = line["message"].get<std::string>();
        // Each record once: a worker record relogged here reaches the ring and
        // the log file both. A file line of the ring's loggers is skipped while
        // the ring still holds a record with its message.
        if (mentions_ring_logger(message) && logging::ring_holds_line_ending(novel_id, message))
          continue;
        ordered_json metadata{
            {"seq", line["seq"]}, {"level", "INFO"}, {"logger", "file"}, {"source", "file"}};
        if (!out.data(ordered_json{{"type", "log_line"},
                                   {"message", mask_secret_values(message)},
                                   {"timestamp", line["timestamp"]},
                                   {"metadata", std::move(metadata)}})) {
          return false;
        }
      }
      for (const auto& entry : tick.ring) {
        if (!out.data(ring_line_frame(entry, /*replay=*/false))) return false;
        // The maximum keeps the position from moving back, whatever order the entries come in.
        cursor = std::max(cursor, entry.seq);
      }
      for (const auto& message : tick.events.messages) {
        // The book's messages include other kinds, which are not meant for this stream, and events
        // the replay has already shown.
        if (message->kind != runtime::StreamKind::kAuditEvent || message->log_seq <= events_seq)
          continue;
        if (!out.data(audit_event_frame(*message, /*replay=*/false))) return false;
        events_seq = message->log_seq;
      }
      // Moves on past the skipped messages too; otherwise each tick would read them again and they
      // would use up its limit.
      events_cursor = tick.events.cursor;
      return true;
    };
    while (true) {
      // Both checks come before the task is submitted, so a stream that is over takes no further
      // place in the pool.
      if (out.expired()) {
        VLOG_INFO(log, "SSE log stream reached max lifetime, closing: novel={}", novel_id);
        return;
      }
      if (!out.open()) {
        VLOG_DEBUG(log, "SSE log stream client disconnected: novel={}", novel_id);
        return;
      }
      // Everything is captured by value. After a timeout the loop goes on while this task may
      // still be running, and references would let it read positions that the loop is changing.
      auto future =
          sse_thread_pool().submit([sources, novel_id, file_offset, cursor, events_cursor] {
            LogTick tick;
            tick.record = sources.shared_record(novel_id);
            std::optional<domain::Novel> novel;
            // The database is asked for the novel only when there is no live shared record.
            if (!shared_record_present(tick.record)) novel = sources.load_novel(novel_id);
            tick.view = log_view(tick.record, novel);
            if (tick.view && tick.view->stage == "writing") {
              tick.figures_read = true;
              tick.figures = sources.chapter_figures(novel_id);
            }
            read_log_streams(tick, sources.log_file, novel_id, file_offset, cursor, events_cursor);
            return tick;
          });
      // A late result is dropped. Its task moved none of the loop's positions, so the same stretch
      // is read again here, without the database, and log lines keep flowing while the database is
      // slow.
      if (future.wait_for(sources.tick_limit) != std::future_status::ready) {
        VLOG_DEBUG(log, "SSE log stream tick 超时 novel={}，跳过本轮 DB 查询", novel_id);
        LogTick tick;
        read_log_streams(tick, sources.log_file, novel_id, file_offset, cursor, events_cursor);
        file_offset = tick.file_offset;
        if (!send_lines(tick)) return;
        if (!out.pause(std::chrono::milliseconds(static_cast<long long>(2000 * sources.pace))))
          return;
        // Stage, beat and error state stay as they were, so the next full tick is compared with
        // the last one that completed.
        continue;
      }
      // Rethrows what the task threw, which ends the stream in the catch below.
      LogTick tick = future.get();
      if (!tick.view) {
        // The record did not count as live, or there would be a view, yet it still says running.
        // The stream waits 3 s at pace 1 and tries again. No position has moved, so the lines this
        // tick read are read again.
        if (record_text(tick.record, "autopilot_status") == "running") {
          VLOG_DEBUG(log,
                     "SSE log stream novel=None but shared shows running, keep alive: novel={}",
                     novel_id);
          if (!out.pause(std::chrono::milliseconds(static_cast<long long>(3000 * sources.pace))))
            return;
          continue;
        }
        VLOG_INFO(log, "SSE log stream novel not found, closing: novel={}", novel_id);
        return;
      }
      file_offset = tick.file_offset;
      if (!send_lines(tick)) return;
      // Both references point into tick and hold only for this round of the loop.
      const LogNovelView& view = *tick.view;
      const std::optional<ordered_json>& record = tick.record;

      std::optional<long long> chapter;
      // Figures read in this tick win over the number cached in the shared record. With neither,
      // the label is empty and the beat messages begin with the act.
      if (tick.figures) {
        chapter = tick.figures->current_chapter;
      } else if (const ordered_json* cached =
                     record_field(record, "_cached_current_chapter_number");
                 cached != nullptr && cached->is_number()) {
        chapter = cached->get<long long>();
      }
      const std::string chapter_label = chapter ? fmt::format("第 {} 章 · ", *chapter) : "";
      const long long act_display = act_display_of(view.current_act);

      // The first full tick only notes the stage: there is nothing earlier to compare it with.
      if (!last_stage) {
        last_stage = view.stage;
      } else if (view.stage == *last_stage) {
        // Back at the announced stage, so a short flicker is forgotten and its count starts over.
        pending_stage.reset();
        pending_count = 0;
      } else {
        // With "writing" announced, ticks that see auditing, writing, auditing, auditing count 1,
        // 0, 1, 2, so one frame goes out on the fourth. A different new stage starts again at 1.
        if (pending_stage == view.stage) {
          ++pending_count;
        } else {
          pending_stage = view.stage;
          pending_count = 1;
        }
        if (pending_count >= kStageDebounceTicks) {
          const std::string from = *last_stage;
          if (!out.data(log_frame("stage_change",
                                  "阶段变更：" + autopilot_stage_label(from) + " → " +
                                      autopilot_stage_label(view.stage),
                                  ordered_json{{"from_stage", from},
                                               {"to_stage", view.stage},
                                               {"from_label", autopilot_stage_label(from)},
                                               {"to_label", autopilot_stage_label(view.stage)}}))) {
            return;
          }
          last_stage = view.stage;
          pending_stage.reset();
          pending_count = 0;
        }
      }

      const long long total_beats = log_integer(record, "total_beats");
      // Only a rising index sends frames, so the fall back to 0 for a new chapter is silent. A
      // jump from 2 to 5 between ticks reports 2 as finished and 5 as started, shown as 3 and 6,
      // with nothing for those between.
      if (total_beats > 0 && last_beat && view.beat_index > *last_beat) {
        const long long done = *last_beat;
        ordered_json chapter_json = chapter ? ordered_json(*chapter) : ordered_json(nullptr);
        if (!out.data(log_frame("beat_complete",
                                fmt::format("{}第 {} 幕 · 片段 {} 已生成完毕", chapter_label,
                                            act_display, done + 1),
                                ordered_json{{"beat_index", done},
                                             {"beat_index_1based", done + 1},
                                             {"act", view.current_act},
                                             {"act_display", act_display},
                                             {"chapter_number", chapter_json}}))) {
          return;
        }
        if (!out.data(log_frame(
                "beat_start",
                fmt::format("{}第 {} 幕 · 正在生成片段 {}", chapter_label, act_display,
                            view.beat_index + 1),
                ordered_json{
                    {"beat_index", view.beat_index},
                    {"beat_index_1based", view.beat_index + 1},
                    {"act", view.current_act},
                    {"act_display", act_display},
                    {"chapter_number", chapter_json},
                    {"beat_active_action", record_text(record, "beat_active_action")},
                    {"beat_emotion_gap", record_text(record, "beat_emotion_gap")},
                    {"beat_forbidden_drift", record_text(record, "beat_forbidden_drift")}}))) {
          return;
        }
      }
      // Set on every full tick, also after a fall, so the next rise is measured from the new,
      // lower index.
      last_beat = view.beat_index;

      // Reports a count when it changes, not on each tick. Counts of 1, 1, 2, 0, 2 send frames for
      // 1, 2 and 2, as the zero clears the memory.
      if (view.error_count > 0 && view.error_count != last_error_count) {
        if (!out.data(log_frame("beat_error", beat_error_text(view.error_count),
                                ordered_json{{"error_count", view.error_count}}))) {
          return;
        }
        last_error_count = view.error_count;
      } else if (view.error_count == 0) {
        last_error_count = -1;
      }

      // The stream stays open after this frame, so log lines that arrive later still reach the
      // page; the tail flag goes with it.
      if ((view.status == "error" || view.status == "stopped" || view.status == "completed") &&
          !complete_sent) {
        complete_sent = true;
        const std::string label = autopilot_status_label(view.status);
        if (!out.data(log_frame(
                "autopilot_complete", "自动驾驶" + label,
                ordered_json{{"status", view.status}, {"status_label", label}, {"tail", true}}))) {
          return;
        }
      }

      // Sent on each full tick while the novel runs, with no comparison to the one before, so a
      // page that missed one is soon up to date.
      if (view.status == "running") {
        const long long completed = tick.figures
                                        ? tick.figures->completed_chapters
                                        : log_integer(record, "_cached_completed_chapters");
        const long long words =
            tick.figures ? tick.figures->total_words : log_integer(record, "_cached_total_words");
        std::optional<long long> progress_chapter = chapter;
        if (!tick.figures) {
          const ordered_json* cached = record_field(record, "_cached_current_chapter_number");
          progress_chapter = cached != nullptr && cached->is_number()
                                 ? std::optional<long long>(cached->get<long long>())
                                 : std::nullopt;
        }
        // Keeps the percentage below from dividing by zero when no target is set.
        const long long target = view.target_chapters == 0 ? 1 : view.target_chapters;
        const std::string substep_label = record_text(record, "writing_substep_label");
        const std::string beat_progress =
            total_beats != 0 ? fmt::format("整章写作（{}/{}）", view.beat_index + 1, total_beats)
                             : "整章写作";
        const std::string message =
            fmt::format("全书 {}/{} 章 · 约 {} 字 · 第 {} 幕 · {} · {}{}", completed, target, words,
                        act_display, beat_progress, autopilot_stage_label(view.stage),
                        substep_label.empty() ? "" : " · " + substep_label);
        // The percentage has one decimal: 7 of 30 chapters gives 7 * 1000 / 30 = 233.3, rounded to
        // 233, then 23.3. The minimum holds it at 100 when more chapters are done than planned.
        ordered_json metadata{
            {"completed_chapters", completed},
            {"target_chapters", target},
            {"progress_pct",
             std::round(static_cast<double>(std::min<long long>(completed, target)) * 1000.0 /
                        static_cast<double>(target)) /
                 10.0},
            {"total_words", words},
            {"current_act", view.current_act},
            {"act_display", act_display},
            {"current_beat_index", view.beat_index},
            {"current_beat_index_1based", view.beat_index + 1},
            {"stage", view.stage},
            {"stage_label", autopilot_stage_label(view.stage)},
            {"chapter_number",
             progress_chapter ? ordered_json(*progress_chapter) : ordered_json(nullptr)},
            {"autopilot_status", view.status},
            {"autopilot_status_label", autopilot_status_label(view.status)},
            {"writing_substep", record_text(record, "writing_substep")},
            {"writing_substep_label", substep_label},
            {"total_beats", total_beats},
            {"beat_focus", record_text(record, "beat_focus")},
            {"beat_target_words", log_integer(record, "beat_target_words")},
            {"accumulated_words", log_integer(record, "accumulated_words")},
            {"chapter_target_words", log_integer(record, "chapter_target_words")},
            {"context_tokens", log_integer(record, "context_tokens")},
            {"beat_active_action", record_text(record, "beat_active_action")},
            {"beat_emotion_gap", record_text(record, "beat_emotion_gap")},
            {"beat_forbidden_drift", record_text(record, "beat_forbidden_drift")}};
        if (!out.data(log_frame("progress", message, std::move(metadata)))) return;
      }

      // Every tenth full tick, so about every 20 s at pace 1, a frame goes out even if nothing
      // else has happened.
      if (++heartbeat_ticks >= 10) {
        heartbeat_ticks = 0;
        if (!out.data(ordered_json{{"type", "heartbeat"},
                                   {"message", "keepalive"},
                                   {"timestamp", timestamps::iso_local_naive()}})) {
          return;
        }
      }
      // The pace scales the pauses: 1 gives 2000 ms, 0.01 gives 20 ms. A false result means the
      // stream is to end.
      if (!out.pause(std::chrono::milliseconds(static_cast<long long>(2000 * sources.pace))))
        return;
    }
  } catch (const std::exception& error) {
    // The failure is only logged: the page gets no error frame and just sees the stream end.
    VLOG_ERROR(log, "SSE log stream error: {}", error.what());
  }
}

}  // namespace vellumor::interfaces::autopilot
