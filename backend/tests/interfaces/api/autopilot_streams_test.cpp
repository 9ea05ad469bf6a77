// The autopilot's chapter and events streams, driven in-process: the book's
// stored state and shared record follow a script, one step per tick, and the
// prose is pushed through the real stream bus.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/runtime/streaming/streaming_bus.h"
#include "interfaces/api/autopilot/autopilot_streams.h"
#include "interfaces/api/streaming/sse_writer.h"
#include "sse_data_sink.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace streaming = vellumor::interfaces::streaming;
namespace autopilot = vellumor::interfaces::autopilot;
namespace runtime = vellumor::runtime;
namespace domain = vellumor::domain;

// One tick of a script: the book as stored and its shared record, and what
// the worker pushes just before the stream reads.
struct Step {
  // A default step is a stored, running book in its writing stage with no chapter, no pushes and
  // no session, so a script states only what differs from that.
  std::string status = "running";
  std::string stage = "writing";
  std::string substep;
  long long chapter = 0;                                    // 0: the record names none
  std::vector<std::pair<std::string, std::string>> pushes;  // {chunk, snapshot ("" none)}
  // False makes `load_novel` answer no book, while `shared_record` still answers this step's
  // record.
  bool stored = true;
  // The book's AI session as published into the record ("" none).
  std::string session_status;
  std::string operation = "autopilot.chapter.prose";
  // Reaches the record only when `session_status` is set; without a session the record has no
  // review flag at all.
  bool needs_author = false;
};

// Plays `steps` one per tick (the last repeats) and answers the stream's reads from them.
class Script {
 public:
  // `steps` must hold at least one step, since both `advance` and `current` index into it without
  // a check for empty.
  Script(std::string novel_id, std::vector<Step> steps)
      : novel_id_(std::move(novel_id)), steps_(std::move(steps)) {}

  // The first two callbacks capture `this`, so the script has to outlive the stream that reads
  // from them.
  autopilot::AutopilotStreamSources sources() {
    autopilot::AutopilotStreamSources out;
    out.pace = 0.005;
    // Loading the novel is what moves the script: each call is one tick. The shared record then
    // answers for the same step without advancing, so the stored book and the record agree within
    // a tick as long as the novel is read first.
    out.load_novel = [this](const std::string&) -> std::optional<domain::Novel> {
      const Step& step = advance();
      if (!step.stored) return std::nullopt;
      domain::Novel novel(domain::NovelId(novel_id_), "书", "作者", 10);
      novel.autopilot_status = domain::autopilot_status_from_text(step.status);
      novel.current_stage = domain::novel_stage_from_text(step.stage);
      return novel;
    };
    out.shared_record = [this](const std::string&) -> std::optional<Json> {
      const Step step = current();
      Json record{{"autopilot_status", step.status},
                  {"writing_substep", step.substep},
                  {"current_beat_index", 2}};
      // Leaves the key out for chapter 0 instead of writing a zero, so the stream meets a record
      // that names no chapter.
      if (step.chapter > 0) record["current_chapter_number"] = step.chapter;
      if (!step.session_status.empty()) {
        record["active_invocation_session_id"] = "s1";
        record["active_invocation_operation"] = step.operation;
        record["active_invocation_status"] = step.session_status;
        record["has_active_invocation"] = true;
        record["requires_ai_review"] = step.needs_author;
      }
      return record;
    };
    out.lowest_draft_chapter = [](const std::string&) -> std::optional<long long> {
      return std::nullopt;
    };
    out.database_snapshot = [](const std::string&) -> std::optional<Json> { return std::nullopt; };
    return out;
  }

 private:
  // Moves to the next step and publishes its pushes. Once `tick_` equals the number of steps it
  // stays there, which repeats the last step. The returned reference stays valid after the lock is
  // released because `steps_` is const and never resized.
  const Step& advance() {
    std::lock_guard lock(mu_);
    if (tick_ < steps_.size()) ++tick_;
    const Step& step = steps_[tick_ - 1];
    // Publishes a step's pushes only the first time it is reached. Without this the repeated last
    // step would push its prose again on every tick.
    if (pushed_ < tick_) {
      pushed_ = tick_;
      for (const auto& [chunk, snapshot] : step.pushes) {
        // An empty snapshot goes out as nullopt, which makes the message a plain increment; the
        // chunk is sent either way, even when it is empty.
        runtime::streaming_bus().publish(
            novel_id_, chunk,
            snapshot.empty() ? std::nullopt : std::optional<std::string_view>(snapshot));
      }
    }
    return step;
  }
  Step current() {
    std::lock_guard lock(mu_);
    // Before the first tick this answers step 0, the same step the first `advance` will play.
    return steps_[tick_ == 0 ? 0 : tick_ - 1];
  }

  const std::string novel_id_;
  const std::vector<Step> steps_;
  std::mutex mu_;
  std::size_t tick_ = 0;
  std::size_t pushed_ = 0;
};

// "type" or "type:detail" per frame.
std::vector<std::string> chapter_frames(const std::string& novel_id, std::vector<Step> steps) {
  Script script(novel_id, std::move(steps));
  SseDataSink sink;
  streaming::SseWriter out(sink, 60s);
  // Runs in this thread until the stream ends by itself. The last step repeats, so a script should
  // finish on one that ends the stream, such as a stopped run, a pause for review or a book that
  // is not stored.
  autopilot::run_chapter_stream(out, novel_id, script.sources());
  std::vector<std::string> shown;
  for (const auto& frame : sink.frames) {
    std::string line = frame["type"].get<std::string>();
    // Frames without metadata get an empty object, so the lookups below find no content or chunk
    // and the line stays the bare type.
    const Json metadata = frame.value("metadata", Json::object());
    if (metadata.contains("content")) line += ":content=" + metadata["content"].get<std::string>();
    if (metadata.contains("chunk")) line += ":chunk=" + metadata["chunk"].get<std::string>();
    if (line == "chapter_plan_ready" || line == "chapter_start") {
      line += ":" + std::to_string(metadata["chapter_number"].get<long long>()) + ":" +
              frame["message"].get<std::string>();
    }
    if (line == "autopilot_stopped" || line == "paused_for_review")
      line += ":" + frame["message"].get<std::string>();
    shown.push_back(line);
  }
  return shown;
}

// The streaming bus is shared by the whole process, so it is reset before it is set up and again
// afterwards; no message from one test can reach the next.
class AutopilotStreamsTest : public ::testing::Test {
 protected:
  AutopilotStreamsTest() {
    runtime::reset_streaming_bus_for_test();
    runtime::init_streaming_bus();
  }
  ~AutopilotStreamsTest() override { runtime::reset_streaming_bus_for_test(); }
};

TEST_F(AutopilotStreamsTest, ChapterStreamAnnouncesPlansChaptersAndProseAndEndsWithTheRun) {
  // The steps below are built by copying an earlier one and changing fields, so each inherits what
  // it does not set. Changing one, for example its chapter or substep, also changes the steps
  // copied from it.
  const Step writing{};
  Step outline = writing;
  outline.substep = "outline_planning";
  outline.chapter = 7;
  Step plan_ready = outline;
  plan_ready.substep = "chapter_plan_ready";
  Step snapshot = plan_ready;
  snapshot.substep = "llm_calling";
  // Three messages land in one tick and are expected as a single frame: the snapshot 前文。 followed
  // by the increments 他 and 走了 gives the content 前文。他走了.
  snapshot.pushes = {{"", "前文。"}, {"他", ""}, {"走了", ""}};
  Step increments = snapshot;
  increments.pushes = {{"他", ""}, {"走了", ""}};
  Step next_chapter = snapshot;
  next_chapter.chapter = 8;
  next_chapter.pushes = {{"新", ""}};
  Step quiet = next_chapter;
  quiet.pushes = {};
  Step stopped = quiet;
  stopped.status = "stopped";
  Step review = quiet;
  review.stage = "paused_for_review";
  Step unknown{};
  // The record still says stopped, yet the case expects no `autopilot_stopped` frame: a book that
  // is not stored ends the stream before its status is reported.
  unknown.stored = false;
  unknown.status = "stopped";
  // Outside auto-approve mode the prose call is a reviewed session that the
  // page lets run while the stage reads the pause.
  Step session_writes = review;
  session_writes.chapter = 9;
  session_writes.session_status = "generating";
  session_writes.pushes = {{"", "雨。"}};
  Step session_goes_on = session_writes;
  session_goes_on.pushes = {{"落", ""}};
  Step session_waits = session_goes_on;
  session_waits.pushes = {};
  session_waits.session_status = "awaiting_acceptance";
  session_waits.needs_author = true;
  // Still names chapter 8, inherited through `review`. The expected frames hold no
  // `chapter_start`, so a chapter number in the record is not enough to announce one while the
  // session is planning.
  Step plan_session = review;
  plan_session.substep = "act_planning";
  plan_session.operation = "autopilot.act.plan";
  plan_session.session_status = "generating";
  Step plan_stopped = plan_session;
  plan_stopped.status = "stopped";

  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> frames;
  };
  // In the first case the outline tick adds no frame, and the plan is announced once for each of
  // its two ticks. A chapter start comes before the prose pushed in the same tick, for chapter 7
  // and again for chapter 8. The four quiet ticks together give exactly one heartbeat, so adding
  // or removing quiet steps can change the expected frames.
  const Case cases[] = {
      {"a chapter written and the run stopped",
       {outline, plan_ready, plan_ready, snapshot, increments, next_chapter, quiet, quiet, quiet,
        quiet, stopped},
       {"connected", "chapter_plan_ready:7:章节执行剧本已就绪",
        "chapter_plan_ready:7:章节执行剧本已就绪", "chapter_start:7:开始撰写第 7 章正文",
        "chapter_chunk:content=前文。他走了", "chapter_chunk:chunk=他走了",
        "chapter_start:8:开始撰写第 8 章正文", "chapter_chunk:chunk=新", "heartbeat",
        "autopilot_stopped:自动驾驶已停止: stopped"}},
      {"a pause for review ends the stream",
       {snapshot, review},
       {"connected", "chapter_start:7:开始撰写第 7 章正文", "chapter_chunk:content=前文。他走了",
        "paused_for_review:等待审阅确认"}},
      {"an unknown book ends on its first tick", {unknown}, {"connected"}},
      // Fault: only "paused_for_review" was sent while the reviewed session wrote the chapter.
      {"a reviewed prose session streams until the author has to act",
       {session_writes, session_goes_on, session_waits},
       {"connected", "chapter_start:9:开始撰写第 9 章正文", "chapter_chunk:content=雨。",
        "chapter_chunk:chunk=落", "paused_for_review:等待审阅确认"}},
      {"a planning session at work keeps the stream without a chapter",
       {plan_session, plan_stopped},
       {"connected", "autopilot_stopped:自动驾驶已停止: stopped"}},
  };
  int book = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The fixture resets the bus per test, not per row, so each row gets a book id of its own and
    // cannot read prose pushed for an earlier row.
    EXPECT_EQ(chapter_frames("stream-book-" + std::to_string(++book), row.steps), row.frames);
  }
}

TEST(ChapterChunkMetadataTest, ASnapshotWinsAndIncrementsAfterItFollowIt) {
  auto message = [](std::string chunk, std::optional<std::string> content) {
    auto made = std::make_shared<runtime::BookMessage>();
    made->chunk = std::move(chunk);
    made->content = std::move(content);
    return runtime::BookMessagePtr(made);
  };
  auto event = std::make_shared<runtime::BookMessage>();
  // An audit event travels among the prose messages and must add nothing: between two increments
  // it leaves 他走了 whole, and alone it yields no metadata.
  event->kind = runtime::StreamKind::kAuditEvent;
  struct Case {
    const char* name;
    std::vector<runtime::BookMessagePtr> messages;
    std::optional<Json> metadata;
  };
  // A snapshot replaces what came before it and already includes its own message's chunk: 他, then
  // 走了 with the snapshot 他走了, gives 他走了 and not 他走了走了. The result uses `content` when a snapshot
  // was seen and `chunk` when there were only increments, and an empty snapshot counts as none.
  const Case cases[] = {
      {"snapshot then increments",
       {message("", "全文"), message("他", {}), message("走了", {})},
       Json{{"content", "全文他走了"}, {"beat_index", 3}}},
      {"increments then a snapshot",
       {message("他", {}), message("走了", "他走了")},
       Json{{"content", "他走了"}, {"beat_index", 3}}},
      {"increments only",
       {message("他", {}), event, message("走了", {})},
       Json{{"chunk", "他走了"}, {"beat_index", 3}}},
      {"an empty snapshot gives the increments",
       {message("他", ""), message("走了", {})},
       Json{{"chunk", "他走了"}, {"beat_index", 3}}},
      {"nothing to show", {event}, std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(autopilot::chapter_chunk_metadata(row.messages, 3), row.metadata);
  }
}

// Runs the events stream over scripted snapshots (one per tick, null: no book).
std::vector<Json> events_frames(std::vector<std::optional<Json>> snapshots,
                                std::optional<Json> record, std::chrono::milliseconds slow = 0ms,
                                int slow_ticks = 0) {
  autopilot::AutopilotStreamSources sources;
  sources.pace = 0.005;
  // A third of the slow read's duration, so a 300 ms read overruns a 100 ms limit by a wide
  // margin. Without slow reads the limit is 2 seconds, which an immediate answer does not
  // approach.
  sources.tick_limit = slow > 0ms ? slow / 3 : 2000ms;
  // The counter is shared and atomic and the snapshots are captured by value, so the callback
  // refers to no local of this function and overlapping reads still get separate numbers.
  auto tick = std::make_shared<std::atomic<int>>(0);
  sources.shared_record = [record](const std::string&) { return record; };
  sources.database_snapshot = [snapshots, tick, slow, slow_ticks](const std::string&) {
    const int at = tick->fetch_add(1);
    if (at < slow_ticks) std::this_thread::sleep_for(slow);
    // Slow reads all answer the first snapshot and do not use up the script. With two slow ticks
    // and two snapshots, reads 0, 1 and 2 give the first and read 3 onwards gives the second.
    // `snapshots` must not be empty, or `size() - 1` would wrap around.
    const std::size_t index =
        std::min<std::size_t>(at < slow_ticks ? 0 : at - slow_ticks, snapshots.size() - 1);
    return snapshots[index];
  };
  SseDataSink sink;
  streaming::SseWriter out(sink, 60s);
  autopilot::run_events_stream(out, "events-book", sources);
  return sink.frames;
}

TEST(AutopilotEventsStreamTest, SendsSnapshotsUntilTheRunEndsAndDegradesWhenTheDatabaseIsSlow) {
  const Json running{{"autopilot_status", "running"}, {"current_stage", "writing"}};
  const Json stopped{{"autopilot_status", "stopped"}, {"current_stage", "writing"}};
  const Json error_in_review{{"autopilot_status", "error"}, {"current_stage", "paused_for_review"}};

  auto frames = events_frames({running, error_in_review, stopped}, std::nullopt);
  ASSERT_EQ(frames.size(), 3u) << "an error waiting in review does not end it";
  EXPECT_EQ(frames.back()["autopilot_status"], "stopped");

  EXPECT_TRUE(events_frames({std::nullopt}, std::nullopt).empty())
      << "an unknown book ends without a frame";

  // The record disagrees with the stored snapshot on purpose: the snapshot says running, the
  // record says stopped, and the record decides. It has no stage, so that comes from the snapshot.
  // Its target of 0 is raised to 1, and 3 completed chapters out of 1 would be 300 %, which is
  // capped at 100.
  const Json record{
      {"_updated_at", 1.0},        {"_cached_completed_chapters", 3}, {"_cached_total_words", 9000},
      {"target_chapters", 0},      {"autopilot_status", "stopped"},   {"has_active_invocation", 1},
      {"last_chapter_tension", 72}};
  frames = events_frames({running}, record);
  ASSERT_EQ(frames.size(), 1u) << "a stopped record ends it after its snapshot";
  EXPECT_EQ(frames[0]["progress_pct"], 100.0)
      << "three chapters of a one-chapter target: done, never 300 %";
  EXPECT_EQ(frames[0]["target_chapters"], 1);
  EXPECT_EQ(frames[0]["current_stage"], "writing");
  // The record holds the number 1, and JSON does not count 1 equal to true, so this checks that
  // the flag is sent as a real boolean.
  EXPECT_EQ(frames[0]["has_active_invocation"], true);
  EXPECT_EQ(frames[0]["last_chapter_tension"], 72);

  frames = events_frames({running, stopped}, std::nullopt, 300ms, 2);
  // A lower bound only: the first two frames and the last are checked, and how many come between
  // them is left open because it depends on timing.
  ASSERT_GE(frames.size(), 3u);
  // Compares the whole frame, and ordered JSON compares its members in sequence, so the order of
  // the keys is checked as well as their values.
  EXPECT_EQ(frames[0], Json({{"type", "heartbeat"},
                             {"current_stage", "syncing"},
                             {"audit_progress", nullptr},
                             {"_degraded", true},
                             {"_message", "数据同步中..."}}));
  EXPECT_EQ(frames[1]["type"], "heartbeat") << "the stream goes on while the database is slow";
  EXPECT_EQ(frames.back()["autopilot_status"], "stopped");
}

}  // namespace
