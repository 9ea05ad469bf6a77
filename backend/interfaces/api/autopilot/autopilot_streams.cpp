/*
 * Two long-lived loops push a book's progress to a client over server-sent events: one sends the
 * prose as it grows, the other a whole status object. Each turn checks lifetime and client, hands
 * the blocking reads to a pool thread, waits for them no longer than the tick limit, writes its
 * frames and pauses. A turn that overruns the limit still sends from what is at hand instead of
 * stalling. Everything but the stream bus is read through the sources struct, so its functions
 * have to be set before a loop starts. The chapter loop keeps its place on the bus in a local
 * cursor, which it must carry from one read to the next.
 */
#include "interfaces/api/autopilot/autopilot_streams.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <thread>

#include "common/time/timestamps.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/autopilot_reads.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/runtime/query/review_gate.h"
#include "infrastructure/runtime/resources/thread_pool_resource.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"
#include "interfaces/api/autopilot/autopilot_module.h"
#include "interfaces/api/autopilot/autopilot_record_fields.h"
#include "interfaces/api/streaming/sse_writer.h"

namespace vellumor::interfaces::autopilot {

namespace {

using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Given to the pool's bus read and to the one made after a timeout alike, so a late tick asks for
// no more than a punctual one.
constexpr std::size_t kChapterStreamBatch = 50;

auto autopilot_streams_log() {
  static auto log = logging::get_logger(logging::kAutopilotRoutesLogger);
  return log;
}

// Only these three exact texts end a watch. Any other status, an empty text included, counts as a
// run that goes on.
bool stream_run_over(const std::string& status) {
  return status == "error" || status == "stopped" || status == "completed";
}

// Reads loosely typed record fields by truthiness: a number is true unless it is 0, a text is true
// unless it is empty, so even "0" as text is true. A missing field, a null, an array or an object
// is false.
bool stream_flag(const std::optional<ordered_json>& record, const char* key) {
  const ordered_json* value = record_field(record, key);
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  if (value->is_string()) return !value->get<std::string>().empty();
  return false;
}

// Hands the JSON value on with whatever type it has; the fallback is used only when record_field
// finds nothing.
ordered_json stream_value_or(const std::optional<ordered_json>& record, const char* key,
                             ordered_json fallback) {
  const ordered_json* value = record_field(record, key);
  return value != nullptr ? *value : fallback;
}

// Scales by 1000, rounds, then divides by 10 to keep one decimal: 7 of 30 gives 233.33, rounded to
// 233, so 23.3. A whole of zero or less counts as 1, which avoids dividing by zero; 3 of 0 then
// becomes 1 of 1, so 100.
double one_decimal_percent(long long part, long long whole) {
  if (whole <= 0) whole = 1;
  // Never above 100: a book written past its target is done.
  return std::round(static_cast<double>(std::min(part, whole)) * 1000.0 /
                    static_cast<double>(whole)) /
         10.0;
}

// The cast drops any fraction of a millisecond: 0.8 s at a pace of 0.5 is a pause of 400 ms.
std::chrono::milliseconds paced(const AutopilotStreamSources& sources, double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 * sources.pace));
}

// A watch that waits on the request loop first looks whether its client went.
bool client_still_there(streaming::SseWriter& out) { return out.open(); }

// Status, stage and act come from the novel already loaded; only the counts and the current
// chapter need queries of their own.
ordered_json database_events_snapshot(const domain::Novel& novel, const std::string& novel_id,
                                      const AutopilotStreamSources& sources) {
  // Created outside the try, so an exception here does not reach the cached fallback: it travels
  // through the future and ends the events stream.
  persistence::AutopilotReads reads(persistence::get_database());
  long long completed = 0;
  long long manuscript = 0;
  long long words = 0;
  // Starts as JSON null, so a book without a current chapter sends null and not a chapter 0.
  ordered_json current_chapter = nullptr;
  try {
    const auto stats = reads.chapter_stats(novel_id);
    completed = stats.completed_chapters;
    manuscript = stats.manuscript_chapters;
    words = stats.total_words;
    if (auto number = reads.current_chapter_number(novel_id)) current_chapter = *number;
  } catch (const std::exception&) {
    // All four values are replaced together. If the counts were read and only the chapter number
    // failed, fresh counts are therefore not mixed with a cached chapter.
    const auto record = sources.shared_record(novel_id);
    completed = record_integer(record, "_cached_completed_chapters").value_or(0);
    manuscript = record_integer(record, "_cached_manuscript_chapters").value_or(0);
    words = record_integer(record, "_cached_total_words").value_or(0);
    current_chapter = stream_value_or(record, "_cached_current_chapter_number", nullptr);
  }
  const std::string stage(domain::to_text(novel.current_stage));
  // The 1 that stands in for a zero target serves the percentages only; the target_chapters field
  // below sends the stored number.
  const long long target = novel.target_chapters == 0 ? 1 : novel.target_chapters;
  return ordered_json{{"autopilot_status", std::string(domain::to_text(novel.autopilot_status))},
                      {"current_stage", stage},
                      {"current_act", novel.current_act},
                      {"current_act_title", nullptr},
                      {"current_act_description", nullptr},
                      {"current_beat_index", novel.current_beat_index},
                      {"current_chapter_number", current_chapter},
                      {"completed_chapters", completed},
                      {"manuscript_chapters", manuscript},
                      {"progress_pct", one_decimal_percent(completed, target)},
                      {"progress_pct_manuscript", one_decimal_percent(manuscript, target)},
                      {"total_words", words},
                      {"target_chapters", novel.target_chapters},
                      {"needs_review", runtime::stage_needs_human_review(stage)},
                      {"consecutive_error_count", novel.consecutive_error_count}};
}

}  // namespace

// Members the caller has set are kept. The order of the blocks matters, since the last default is
// built from the ones before it.
AutopilotStreamSources with_default_sources(AutopilotStreamSources sources) {
  if (!sources.load_novel) {
    sources.load_novel = [](const std::string& novel_id) {
      return persistence::SqliteNovelRepository(persistence::get_database())
          .get_by_id(domain::NovelId(novel_id));
    };
  }
  if (!sources.shared_record) sources.shared_record = _get_shared_state_for_novel_cached;
  if (!sources.lowest_draft_chapter) {
    sources.lowest_draft_chapter = [](const std::string& novel_id) -> std::optional<long long> {
      try {
        return persistence::AutopilotReads(persistence::get_database())
            .lowest_draft_chapter_number(novel_id);
      } catch (const std::exception&) {
        // A failed query leaves the list empty: the shared record names the chapter.
      }
      return std::nullopt;
    };
  }
  // Has to come last: the lambda copies the sources as they are at this point, and its fallback
  // calls shared_record, which must be filled by then. The copy is taken before the assignment, so
  // its own database_snapshot is still empty and the function does not contain itself.
  if (!sources.database_snapshot) {
    auto load = sources.load_novel;
    sources.database_snapshot =
        [load, sources](const std::string& novel_id) -> std::optional<ordered_json> {
      auto novel = load(novel_id);
      if (!novel) return std::nullopt;
      return database_events_snapshot(*novel, novel_id, sources);
    };
  }
  return sources;
}

ordered_json autopilot_frame(const std::string& type, const std::string& message,
                             std::optional<ordered_json> metadata) {
  // Braced pairs that each begin with a text make a JSON object, and ordered_json sends the keys
  // in the order written here.
  ordered_json frame{
      {"type", type}, {"message", message}, {"timestamp", timestamps::iso_local_naive()}};
  // Without metadata the key is left out altogether; it is not sent as null.
  if (metadata) frame["metadata"] = std::move(*metadata);
  return frame;
}

std::optional<ordered_json> chapter_chunk_metadata(
    const std::vector<runtime::BookMessagePtr>& messages, long long beat_index) {
  // The size of the batch stands for "no snapshot". The loop runs to the end on purpose, so the
  // last snapshot wins over earlier ones.
  std::size_t snapshot_at = messages.size();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i]->kind == runtime::StreamKind::kProse && messages[i]->content) snapshot_at = i;
  }
  // An empty snapshot does not count as text: the code then falls through to the increments of the
  // whole batch, those before the snapshot as well as those after it.
  if (snapshot_at < messages.size() && !messages[snapshot_at]->content->empty()) {
    // The snapshot is the whole chapter so far; increments pushed after it
    // belong behind it, or they would vanish until the next snapshot.
    std::string content = *messages[snapshot_at]->content;
    // Increments before the snapshot are skipped because it holds them already. Chunk "a",
    // snapshot "ab", chunk "c" gives the content "abc".
    for (std::size_t i = snapshot_at + 1; i < messages.size(); ++i) {
      if (messages[i]->kind == runtime::StreamKind::kProse) content += messages[i]->chunk;
    }
    return ordered_json{{"content", std::move(content)}, {"beat_index", beat_index}};
  }
  std::string chunk;
  for (const auto& message : messages) {
    if (message->kind == runtime::StreamKind::kProse) chunk += message->chunk;
  }
  // Lets the callers skip the frame when the batch had no prose, or prose messages without text.
  if (chunk.empty()) return std::nullopt;
  return ordered_json{{"chunk", std::move(chunk)}, {"beat_index", beat_index}};
}

// Decides whether the cached record can answer without the database. It needs the
// completed-chapters field and at least one count above zero.
std::optional<ordered_json> events_snapshot_from_record(const ordered_json& record_in) {
  const std::optional<ordered_json> record = record_in;
  if (!shared_record_present(record) ||
      record_field(record, "_cached_completed_chapters") == nullptr)
    return std::nullopt;
  const long long completed = record_integer(record, "_cached_completed_chapters").value_or(0);
  const long long manuscript = record_integer(record, "_cached_manuscript_chapters").value_or(0);
  const long long words = record_integer(record, "_cached_total_words").value_or(0);
  // A new book with no chapters and no words fails this test, so its status comes from the
  // database on each tick until something is counted.
  if (completed <= 0 && manuscript <= 0 && words <= 0) return std::nullopt;
  // A missing or zero target becomes 1, and that adjusted number is also what the client receives
  // as target_chapters.
  long long target = record_integer(record, "target_chapters").value_or(1);
  if (target == 0) target = 1;
  // A record without a status is reported as "stopped", which run_events_stream takes for the end
  // of the run: it sends this snapshot and closes.
  return ordered_json{
      {"autopilot_status", record_text(record, "autopilot_status", "stopped")},
      {"current_stage", record_text(record, "current_stage", "writing")},
      {"current_act", stream_value_or(record, "current_act", nullptr)},
      {"current_act_title", stream_value_or(record, "current_act_title", nullptr)},
      {"current_act_description", stream_value_or(record, "current_act_description", nullptr)},
      {"current_beat_index", record_integer(record, "current_beat_index").value_or(0)},
      {"current_auto_chapters", record_integer(record, "current_auto_chapters").value_or(0)},
      {"target_chapters", target},
      {"progress_pct", one_decimal_percent(completed, target)},
      {"total_words", words},
      {"completed_chapters", completed},
      {"current_chapter_number",
       stream_value_or(record, "_cached_current_chapter_number", nullptr)},
      {"active_invocation_session_id", record_text(record, "active_invocation_session_id")},
      {"active_invocation_operation", record_text(record, "active_invocation_operation")},
      {"active_invocation_node_key", record_text(record, "active_invocation_node_key")},
      {"active_invocation_status", record_text(record, "active_invocation_status")},
      {"active_invocation_policy", record_text(record, "active_invocation_policy")},
      {"has_active_invocation", stream_flag(record, "has_active_invocation")},
      {"requires_ai_review", stream_flag(record, "requires_ai_review")},
      {"autopilot_pause_reason", record_text(record, "autopilot_pause_reason")},
      {"audit_progress", stream_value_or(record, "audit_progress", nullptr)},
      {"audit_aftermath_reused", stream_flag(record, "audit_aftermath_reused")},
      {"audit_aftermath_rebuilt", stream_flag(record, "audit_aftermath_rebuilt")},
      {"last_chapter_tension", stream_value_or(record, "last_chapter_tension", 0)}};
}

namespace {

// What one pool job brings back. When novel is empty the other two members keep their defaults;
// lowest_draft is looked up only in the writing stage.
struct ChapterTick {
  std::optional<domain::Novel> novel;
  std::optional<long long> lowest_draft;
  runtime::BookRead batch;
};

// Substeps that count as prose under way even when the batch holds none, so a chapter can be
// announced before its first text arrives.
const std::vector<std::string>& prose_substeps() {
  static const std::vector<std::string> steps{"persisting", "llm_calling", "chapter_persist",
                                              "continuity_check"};
  return steps;
}

// Outside auto-approve mode every AI call of the book is a reviewed session:
// the stage reads the review pause while the page lets the session run, and
// a chapter's prose is then written by the backend (published on the bus as
// the worker does). Only a session that waits for the author ends the stream.
bool session_at_work(const std::optional<ordered_json>& record) {
  if (!stream_flag(record, "has_active_invocation") || stream_flag(record, "requires_ai_review"))
    return false;
  // With any other status, an empty one included, the session counts as waiting, and the chapter
  // stream sends paused_for_review and closes.
  const std::string status = record_text(record, "active_invocation_status");
  return status == "generating" || status == "committing" || status == "prompt_compiled";
}

// Lets a chapter be announced while the stage reads as a review pause, because the reviewed
// session is the one writing the prose.
bool prose_operation(const std::optional<ordered_json>& record) {
  const std::string operation = record_text(record, "active_invocation_operation");
  return operation == "autopilot.chapter.prose" || operation == "autopilot.prose.from_script";
}

}  // namespace

// Within a tick the frames go out in a fixed order: end or review pause, plan, chapter start,
// text, heartbeat. A write or pause that returns false means the stream is finished, so each such
// result leads to a return.
void run_chapter_stream(streaming::SseWriter& out, const std::string& novel_id,
                        const AutopilotStreamSources& sources) {
  auto log = autopilot_streams_log();
  if (!out.data(autopilot_frame("connected", "章节内容流已连接"))) return;
  runtime::StreamingBus& bus = runtime::streaming_bus();
  // Each read takes this cursor and gives back the next one. Forgetting to store it would send the
  // same prose again.
  std::uint64_t cursor = bus.open_book_cursor(novel_id);
  // Empty at first, so the first chapter seen is announced on each new connection, also when a
  // client reconnects in the middle of a chapter.
  std::optional<long long> last_chapter;
  std::string last_plan_key;
  int heartbeat_ticks = 0;
  int empty_ticks = 0;
  // Stays empty until a tick has run to its end. Before that a timeout waits 0.8 s and a missing
  // novel 3 s; afterwards both reuse the last pace chosen.
  std::optional<double> poll_seconds;
  try {
    while (true) {
      if (out.expired()) {
        VLOG_INFO(log, "SSE chapter stream reached max lifetime, closing: novel={}", novel_id);
        return;
      }
      if (!client_still_there(out)) {
        VLOG_DEBUG(log, "SSE chapter stream client disconnected: novel={}", novel_id);
        return;
      }
      // Sources, id and cursor are captured by value because a job that misses the limit keeps
      // running while the loop moves on or returns. References to the loop's locals could dangle.
      auto future = sse_thread_pool().submit([sources, novel_id, cursor] {
        ChapterTick tick;
        tick.novel = sources.load_novel(novel_id);
        if (tick.novel && tick.novel->current_stage == domain::NovelStage::kWriting) {
          tick.lowest_draft = sources.lowest_draft_chapter(novel_id);
        }
        if (tick.novel)
          tick.batch = runtime::streaming_bus().read_book(novel_id, cursor, kChapterStreamBatch);
        return tick;
      });
      // The late job's result is dropped. It advanced only its own copy of the cursor, so this
      // read starts from the loop's cursor and picks up the same messages.
      if (future.wait_for(sources.tick_limit) != std::future_status::ready) {
        VLOG_DEBUG(log, "SSE chapter stream tick 超时 novel={}，跳过 DB", novel_id);
        auto batch = bus.read_book(novel_id, cursor, kChapterStreamBatch);
        cursor = batch.cursor;
        const auto record = sources.shared_record(novel_id);
        const std::string status = record_text(record, "autopilot_status");
        // The novel row did not arrive in time, so the shared record's status stands in for it. An
        // absent status does not end the stream.
        if (stream_run_over(status)) {
          out.data(autopilot_frame("autopilot_stopped", "自动驾驶已停止: " + status));
          return;
        }
        if (auto metadata = chapter_chunk_metadata(
                batch.messages, record_integer(record, "current_beat_index").value_or(0))) {
          if (!out.data(autopilot_frame("chapter_chunk", "", std::move(metadata)))) return;
        }
        if (!out.pause(paced(sources, poll_seconds.value_or(0.8)))) return;
        continue;
      }
      // An exception thrown in the pool job is rethrown here and ends the stream through the catch
      // at the bottom.
      ChapterTick tick = future.get();
      // A missing row is tolerated only while the shared record says the run is on; with any other
      // status the stream closes without a frame.
      if (!tick.novel) {
        const auto record = sources.shared_record(novel_id);
        if (record_text(record, "autopilot_status") == "running") {
          VLOG_DEBUG(log,
                     "SSE chapter stream novel=None but shared shows running, keep alive: novel={}",
                     novel_id);
          if (!out.pause(paced(sources, poll_seconds.value_or(3.0)))) return;
          continue;
        }
        VLOG_INFO(log, "SSE chapter stream novel not found, closing: novel={}", novel_id);
        return;
      }
      cursor = tick.batch.cursor;
      const domain::Novel& novel = *tick.novel;
      const std::string status(domain::to_text(novel.autopilot_status));
      const std::string stage(domain::to_text(novel.current_stage));
      if (stream_run_over(status)) {
        out.data(autopilot_frame("autopilot_stopped", "自动驾驶已停止: " + status));
        return;
      }
      const auto record = sources.shared_record(novel_id);
      const bool review_stage = runtime::stage_needs_human_review(stage);
      // True only in a review stage. The chapter announcement below relies on that to tell a
      // reviewed session from an ordinary writing tick.
      const bool at_work = review_stage && session_at_work(record);
      if (review_stage && !at_work) {
        out.data(autopilot_frame("paused_for_review", "等待审阅确认"));
        return;
      }
      const std::string substep = record_text(record, "writing_substep");
      const auto record_chapter = record_integer(record, "current_chapter_number");
      // Sends one frame per chapter and substep, not one per tick. Chapter 5 passing from
      // outline_planning to chapter_plan_ready changes the key from "plan:5:outline_planning" to
      // "plan:5:chapter_plan_ready", so two frames go out, both of the type chapter_plan_ready.
      if (record_chapter && (substep == "outline_planning" || substep == "chapter_plan_ready")) {
        const std::string key = "plan:" + std::to_string(*record_chapter) + ":" + substep;
        if (key != last_plan_key) {
          VLOG_DEBUG(log, "[SSE] chapter_plan_ready: 第 {} 章", *record_chapter);
          if (!out.data(autopilot_frame(
                  "chapter_plan_ready",
                  record_text(record, "writing_substep_label", "章节执行剧本已就绪"),
                  ordered_json{{"chapter_number", *record_chapter}}))) {
            return;
          }
          last_plan_key = key;
        }
      }
      bool has_prose = false;
      for (const auto& message : tick.batch.messages)
        has_prose |= message->kind == runtime::StreamKind::kProse;
      const bool prose_started =
          has_prose || std::find(prose_substeps().begin(), prose_substeps().end(), substep) !=
                           prose_substeps().end();
      if ((stage == "writing" || (at_work && prose_operation(record))) && prose_started) {
        // The record's chapter wins over the lowest draft. Since that draft is looked up only in
        // the writing stage, a reviewed session whose record names no chapter sends no start
        // frame.
        const std::optional<long long> chapter =
            record_chapter ? record_chapter : tick.lowest_draft;
        // Must come before the text below: chapter_chunk frames carry no chapter number, so the
        // client can place the prose only by the last chapter_start.
        if (chapter && chapter != last_chapter) {
          VLOG_DEBUG(log, "[SSE] chapter_start: 第 {} 章（正文）", *chapter);
          if (!out.data(autopilot_frame("chapter_start",
                                        "开始撰写第 " + std::to_string(*chapter) + " 章正文",
                                        ordered_json{{"chapter_number", *chapter}}))) {
            return;
          }
        }
        if (chapter) last_chapter = chapter;
      }
      if (has_prose) {
        empty_ticks = 0;
        if (auto metadata = chapter_chunk_metadata(
                tick.batch.messages, record_integer(record, "current_beat_index").value_or(0))) {
          if (!out.data(autopilot_frame("chapter_chunk", "", std::move(metadata)))) return;
        }
      } else if (++empty_ticks >= 24) {
        // Reached after 24 ticks in a row without prose, about 19 s of pauses at 0.8 s or 72 s at
        // 3 s. It catches a run that ended without the checks above seeing it.
        empty_ticks = 0;
        if (stream_run_over(record_text(record, "autopilot_status"))) return;
        // A record without an update mark is not relied on, so the novel row is read once more.
        // The wait is capped at one second; a late answer is ignored and the stream goes on.
        if (record_field(record, "_updated_at") == nullptr) {
          auto check = sse_thread_pool().submit(
              [sources, novel_id] { return sources.load_novel(novel_id); });
          if (check.wait_for(std::chrono::milliseconds(1000)) == std::future_status::ready) {
            auto again = check.get();
            if (!again || stream_run_over(std::string(domain::to_text(again->autopilot_status))))
              return;
          }
        }
      }
      // Counts finished ticks, whether or not they sent other frames: roughly every 8 s at the
      // fast pace and 30 s at the slow one. Ticks that timed out do not count.
      if (++heartbeat_ticks >= 10) {
        heartbeat_ticks = 0;
        if (!out.data(autopilot_frame("heartbeat", "keepalive"))) return;
      }
      // Auditing and the two planning stages are polled slowly; all other stages use the fast pace
      // that prose needs.
      poll_seconds =
          (stage == "auditing" || stage == "macro_planning" || stage == "act_planning") ? 3.0 : 0.8;
      if (!out.pause(paced(sources, *poll_seconds))) return;
    }
  } catch (const std::exception& error) {
    // The response is already under way, so no HTTP error can be given any more; the client just
    // sees the stream end.
    VLOG_ERROR(log, "Chapter stream error: {}", error.what());
  }
}

// Keeps nothing between ticks: each frame is a complete snapshot, so a client that missed one is
// up to date with the next.
void run_events_stream(streaming::SseWriter& out, const std::string& novel_id,
                       const AutopilotStreamSources& sources) {
  auto log = autopilot_streams_log();
  try {
    while (true) {
      if (out.expired()) {
        VLOG_INFO(log, "SSE events stream reached max lifetime, closing: novel={}", novel_id);
        return;
      }
      if (!client_still_there(out)) return;
      // The job returns the snapshot with a flag that says whether it is the last one. Captures
      // are by value, as a job that overruns the tick limit outlives the turn that started it.
      auto future = sse_thread_pool().submit([sources, novel_id]()
                                                 -> std::pair<std::optional<ordered_json>, bool> {
        const auto record = sources.shared_record(novel_id);
        if (record) {
          if (auto snapshot = events_snapshot_from_record(*record)) {
            return {snapshot, stream_run_over((*snapshot)["autopilot_status"].get<std::string>())};
          }
        }
        // Asked only when the record is missing or does not qualify, which spares the database on
        // ordinary ticks.
        auto snapshot = sources.database_snapshot(novel_id);
        // No such book: the empty snapshot makes the loop return without sending a frame.
        if (!snapshot) return {std::nullopt, true};
        // A book that has stopped in a stage waiting for review keeps its watch open, so the
        // client sees when the stage changes.
        const bool over = stream_run_over((*snapshot)["autopilot_status"].get<std::string>()) &&
                          !runtime::stage_needs_human_review((*snapshot)["current_stage"]);
        return {snapshot, over};
      });
      if (future.wait_for(sources.tick_limit) != std::future_status::ready) {
        VLOG_WARN(log, "⏱️ SSE events tick 超时 novel={}，发送降级心跳", novel_id);
        // Keeps the connection alive while the reads are slow. Ordinary snapshots carry no type
        // field, so type and _degraded tell this frame apart from them.
        if (!out.data(ordered_json{{"type", "heartbeat"},
                                   {"current_stage", "syncing"},
                                   {"audit_progress", nullptr},
                                   {"_degraded", true},
                                   {"_message", "数据同步中..."}})) {
          return;
        }
        if (!out.pause(paced(sources, 3.0))) return;
        continue;
      }
      auto [snapshot, over] = future.get();
      if (!snapshot) return;
      // Written before the end flag is looked at, so the client receives the final status before
      // the stream closes.
      if (!out.data(*snapshot)) return;
      if (over) return;
      if (!out.pause(paced(sources, 3.0))) return;
    }
  } catch (const std::exception& error) {
    VLOG_ERROR(log, "SSE error: {}", error.what());
  }
}

}  // namespace vellumor::interfaces::autopilot
