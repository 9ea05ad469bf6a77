// The autopilot's log stream, driven in-process: the book's shared record
// follows a script (one record per tick, the last repeats), audit events go
// through the real stream bus, log lines through the real ring and a log file
// in a temporary folder.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time/timestamps.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/log_format.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"
#include "interfaces/api/autopilot/autopilot_log_stream.h"
#include "interfaces/api/streaming/sse_writer.h"
#include "sse_data_sink.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace streaming = vellumor::interfaces::streaming;
namespace autopilot = vellumor::interfaces::autopilot;
namespace runtime = vellumor::runtime;
namespace logging = vellumor::logging;

// A live record of a running book at stage `stage` (more fields laid over it).
Json live(const std::string& stage, Json more = Json::object()) {
  // These defaults give a summary its base text: act 0 is shown as 第 1 幕 and target 10 as 0/10 章.
  // A test then overrides just the field it is about.
  Json record{{"_updated_at", 1.0},          {"autopilot_status", "running"},
              {"current_stage", stage},      {"current_act", 0},
              {"current_beat_index", 0},     {"target_chapters", 10},
              {"consecutive_error_count", 0}};
  // Keys already in the record are replaced, so a caller can turn "running" into "stopped" as well
  // as add a field such as total_beats.
  record.update(more);
  return record;
}

// What one connection received, in the order it was sent. Tests read `frames` directly when they
// need metadata or an exact index, and use lines() when the text is enough.
struct LogRun {
  std::vector<Json> frames;
  // "type: message" for every frame of one of `types` (all when empty). The
  // stream's own log lines about earlier runs are left out.
  std::vector<std::string> lines(std::vector<std::string> types = {}) const {
    std::vector<std::string> out;
    for (const auto& frame : frames) {
      const std::string type = frame["type"].get<std::string>();
      if (frame["message"].get<std::string>().find("SSE log stream") != std::string::npos) continue;
      // An empty `types` lets each remaining frame through, so the filter must test for that
      // before it searches the list.
      if (types.empty() || std::find(types.begin(), types.end(), type) != types.end()) {
        out.push_back(type + ": " + frame["message"].get<std::string>());
      }
    }
    return out;
  }
};

// Plays `records` (the stream ends after them: the book is then unknown).
// `before_tick` runs in the tick that reads record i, before the reads.
LogRun play(const std::string& novel_id, std::vector<Json> records, long long after_seq = 0,
            const std::string& log_file = "",
            std::function<void(std::size_t)> before_tick = nullptr) {
  // The counter lives behind a shared pointer because the lambda below goes into a copyable
  // function object and has a const call operator. Copies of it still advance the same count.
  auto tick = std::make_shared<std::size_t>(0);
  autopilot::LogStreamSources sources;
  sources.pace = 0.002;
  sources.log_file = log_file;
  // Neither the novel nor its chapter figures can be looked up, so the shared record is the one
  // source of the book's state. That is why progress texts show 0 chapters and 约 0 字, and why the
  // stream ends once the record is gone.
  sources.load_novel = [](const std::string&) { return std::nullopt; };
  sources.chapter_figures = [](const std::string&) { return std::nullopt; };
  // Each call consumes one tick of the script. With three records, calls 0 to 2 return them and
  // call 3 returns nothing, which ends the stream. The hook runs before the bounds check, so it is
  // also called with an index one past the last record; hooks must compare the tick they want.
  sources.shared_record = [records, tick, before_tick](const std::string&) -> std::optional<Json> {
    const std::size_t at = (*tick)++;
    if (before_tick) before_tick(at);
    if (at >= records.size()) return std::nullopt;
    return records[at];
  };
  SseDataSink sink;
  streaming::SseWriter out(sink, 60s);
  // This call plays the whole script on the calling thread and returns when the stream is over, so
  // the sink's frames are complete when they are copied out.
  autopilot::run_log_stream(out, novel_id, after_seq, sources);
  return {sink.frames};
}

// The streaming bus is shared by the whole process, so it is reset and initialised before each
// test and reset again after it. The log ring is not cleared here: lines stay in it from test to
// test, which is why the tests use book ids of their own.
class AutopilotLogStreamTest : public ::testing::Test {
 protected:
  AutopilotLogStreamTest() {
    runtime::reset_streaming_bus_for_test();
    runtime::init_streaming_bus();
  }
  ~AutopilotLogStreamTest() override { runtime::reset_streaming_bus_for_test(); }
};

TEST_F(AutopilotLogStreamTest, SummariesFollowTheBooksStateTickByTick) {
  const Json writing = live("writing");
  const Json auditing = live("auditing");
  // The index counts from 0 while the page counts from 1, so index 2 is told as 片段 3 and index 5
  // as 片段 6.
  auto beat = [](long long index) {
    return live("writing", {{"total_beats", 8}, {"current_beat_index", index}});
  };
  auto errors = [](long long count) {
    return live("writing", {{"consecutive_error_count", count}});
  };
  const Json stopped = live("writing", {{"autopilot_status", "stopped"}});
  struct Case {
    const char* name;
    std::vector<Json> records;
    std::vector<std::string> types;
    std::vector<std::string> expected;
  };
  // Each row plays one record per tick and compares just the listed types. In the first row,
  // auditing appears on tick 1, is reported on tick 2 and is not repeated on tick 3. A beat jump
  // from index 2 to 5 closes 3 and opens 6 without telling 4 and 5. In the run-end row, progress
  // comes on ticks 0 and 3, while the completion comes on tick 1 and not again on tick 4.
  const Case cases[] = {
      {"a stage is reported on the second tick that sees it",
       {writing, auditing, auditing, auditing},
       {"stage_change"},
       {"stage_change: 阶段变更：正文撰写 → 章节审计"}},
      {"a stage seen on one tick only is never reported",
       {writing, auditing, writing, writing},
       {"stage_change"},
       {}},
      {"a beat jump gives one pair",
       {beat(2), beat(5)},
       {"beat_complete", "beat_start"},
       {"beat_complete: 第 1 幕 · 片段 3 已生成完毕", "beat_start: 第 1 幕 · 正在生成片段 6"}},
      {"failures 1, 1, 2 give two warnings",
       {errors(1), errors(1), errors(2)},
       {"beat_error"},
       {"beat_error: 记录到连续失败 1 次（满 3 次将挂起）。若持续出现，请检查模型/API "
        "与守护进程日志。",
        "beat_error: 记录到连续失败 2 次（满 3 次将挂起）。若持续出现，请检查模型/API "
        "与守护进程日志。"}},
      {"a count back at 0 reports the next failure again, 3 points to the reset",
       {errors(2), errors(0), errors(1), errors(3)},
       {"beat_error"},
       {"beat_error: 记录到连续失败 2 次（满 3 次将挂起）。若持续出现，请检查模型/API "
        "与守护进程日志。",
        "beat_error: 记录到连续失败 1 次（满 3 次将挂起）。若持续出现，请检查模型/API "
        "与守护进程日志。",
        "beat_error: 连续失败已达 3 "
        "次，本书可能被标为异常并停止；请在驾驶舱「解除挂起并清零计数」后重试，并确认守护进程与 "
        "LLM 可用。"}},
      {"the end of the run is told once per connection, progress stops with it",
       {writing, stopped, stopped, writing, stopped},
       {"autopilot_complete", "progress"},
       {"progress: 全书 0/10 章 · 约 0 字 · 第 1 幕 · 整章写作 · 正文撰写",
        "autopilot_complete: 自动驾驶已停止",
        "progress: 全书 0/10 章 · 约 0 字 · 第 1 幕 · 整章写作 · 正文撰写"}},
      {"a heartbeat on the tenth counted tick",
       std::vector<Json>(10, stopped),
       {"heartbeat"},
       {"heartbeat: keepalive"}},
  };
  int book = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The fixture resets the bus per test, not per row, so each row gets a fresh book id and
    // nothing left under one id can show up in the next row.
    const LogRun run = play("novel-summary" + std::to_string(++book), row.records);
    EXPECT_EQ(run.lines(row.types), row.expected);
    // front() on an empty vector is undefined, so this must stop the test before the next line.
    ASSERT_FALSE(run.frames.empty());
    EXPECT_EQ(run.frames.front()["type"], "connected");
  }
}

TEST_F(AutopilotLogStreamTest, AnUnknownBookGetsConnectedWithEmptyMetadataAndTheStreamEnds) {
  // With no records, the very first read already finds no book. The raw frames are counted here,
  // without the filter of lines(), so an extra frame of whatever type would fail the test.
  const LogRun run = play("novel-ghost", {});
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(run.frames[0]["message"], "日志流已连接（含守护进程实时日志；阶段变更约 4s 去抖）");
  EXPECT_EQ(run.frames[0]["metadata"], Json::object());
}

TEST_F(AutopilotLogStreamTest, AuditEventsAreToldInWordsAndReachEveryWatcher) {
  const std::string novel = "novel-audit";
  auto push = [&](std::size_t tick) {
    // Publishing waits for tick 1, when the stream is already open, so these events arrive live
    // and not as a replay.
    if (tick != 1) return;
    // A prose chunk on the same bus: it must not appear among the audit events, but the chapter
    // watcher must still get it.
    runtime::streaming_bus().publish("novel-audit", "正文增量");
    runtime::streaming_bus().publish_audit_event(
        novel, "audit_voice_result",
        nlohmann::json{{"similarity_score", 0.8234}, {"drift_alert", true}});
    runtime::streaming_bus().publish_audit_event(novel, "audit_tension_result",
                                                 nlohmann::json{{"tension", 72}});
    runtime::streaming_bus().publish_audit_event(novel, "audit_start",
                                                 nlohmann::json{{"chapter_number", 3}});
    runtime::streaming_bus().publish_audit_event(
        novel, "audit_complete", nlohmann::json{{"chapter_number", 3}, {"is_completed", true}});
    // A type without a wording of its own, sent without data, falls back to the general text with
    // the raw type name.
    runtime::streaming_bus().publish_audit_event(novel, "audit_mystery");
  };
  // A chapter watcher of the same book opened beside the log stream.
  const auto chapter_cursor = runtime::streaming_bus().open_book_cursor(novel);
  const LogRun run =
      play(novel, {live("auditing"), live("auditing"), live("auditing")}, 0, "", push);
  // The order is the order of publishing. The score 0.8234 is rounded to 82.3%, drift_alert and
  // is_completed each add a clause, and an audit_start without word_count is told as 0 字.
  EXPECT_EQ(run.lines({"audit_event"}),
            (std::vector<std::string>{
                "audit_event: 文风相似度: 82.3%，偏离告警", "audit_event: 张力值: 72/100",
                "audit_event: 开始审计第 3 章（0 字）", "audit_event: 第 3 章审计完成，全书完成",
                "audit_event: 审计事件: audit_mystery"}));
  const auto prose = runtime::streaming_bus().read_book(novel, chapter_cursor);
  ASSERT_EQ(prose.messages.size(), 6u)
      << "the log stream took nothing away from the chapter watcher";
  EXPECT_EQ(prose.messages.front()->chunk, "正文增量");
}

TEST(AuditEventMessageTest, VoiceResultWithoutScoreAndAftermathTexts) {
  struct Case {
    const char* type;
    nlohmann::json data;
    const char* text;
  };
  // Most rows leave fields out to pin the fallback texts: no score gives the sample-shortage text
  // instead of 0%, no tension gives N/A with /100 still after it, and no chapter number gives a
  // question mark. Without drift_alert, the voice text ends at the percentage.
  const Case cases[] = {
      {"audit_voice_result", nlohmann::json::object(),
       "文风相似度: 指纹样本不足（需 ≥10 个采血样本）"},
      {"audit_voice_result", {{"similarity_score", 0.5}}, "文风相似度: 50.0%"},
      {"audit_aftermath", {{"reused", true}}, "复用写作管线章后结果"},
      {"audit_aftermath", {{"rebuilt", true}}, "正文改写后重建章后结果"},
      {"audit_aftermath", nlohmann::json::object(), "章后结果校准中..."},
      {"audit_tension_result", nlohmann::json::object(), "张力值: N/A/100"},
      {"audit_complete", nlohmann::json::object(), "第 ? 章审计完成"},
      {"audit_start", {{"chapter_number", 4}, {"word_count", 3100}}, "开始审计第 4 章（3100 字）"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(autopilot::audit_event_message(row.type, row.data), row.text);
  }
}

TEST(MaskSecretValuesTest, KeyLikeValuesNeverReachThePage) {
  // The cue stays readable and just the value is replaced. A value ends at a delimiter, so &x=1
  // survives, and the closing quote of 'secretvalue' remains while the opening one is swallowed.
  // Words such as "keyboard" and "token ring" have no value attached and pass unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"Authorization: Bearer abc.def-123", "Authorization: Bearer ***"},
      {"key sk-proj_ABCdef123456 used", "key sk-*** used"},
      {"url?api_key=XYZ123&x=1", "url?api_key=***&x=1"},
      {"API-KEY: 'secretvalue'", "API-KEY: ***'"},
      {"第 3 章写完 novel-abc", "第 3 章写完 novel-abc"},
      // Each pattern on its own cue, and all three in one line.
      {"secret=abc123 kept", "secret=*** kept"},
      {"ACCESS_TOKEN: t0k3n", "ACCESS_TOKEN: ***"},
      {"bearer lowercase.tok", "bearer ***"},
      {"sk-abcd1234 then Bearer x.y then api-key=zz", "sk-*** then Bearer *** then api-key=***"},
      {"a keyboard and a token ring, nothing to hide",
       "a keyboard and a token ring, nothing to hide"},
  };
  for (const auto& [line, masked] : cases)
    EXPECT_EQ(autopilot::mask_secret_values(line), masked) << line;
}

// Fault: every new watcher, and every reconnect, was shown the book's earlier
// audit events again, each stamped with the moment it connected.
TEST_F(AutopilotLogStreamTest, EachAuditEventIsShownOnceWithItsOwnTimeToNewWatchersAndOnResume) {
  const std::string novel = "novel-once";
  // An hour's distance makes the event's own time clearly different from the moment of connecting,
  // so a stream that stamped events on delivery would fail the comparisons.
  const double an_hour_ago = vellumor::timestamps::epoch_seconds() - 3600;
  // What the worker published, as it reaches this process: at its own time.
  const auto relay = [&](const char* event_type, double at) {
    runtime::streaming_bus().accept_relayed(runtime::StreamKind::kAuditEvent,
                                            nlohmann::json{{"novel_id", novel},
                                                           {"type", "audit_event"},
                                                           {"event_type", event_type},
                                                           {"data", {{"chapter_number", 3}}},
                                                           {"timestamp", at}});
  };
  // Seconds held as a double need an explicit cast to the clock's own duration before they can
  // form a time point. The result is the text expected in a frame's timestamp.
  const auto stamp = [](double at) {
    return vellumor::timestamps::iso_local_naive(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(at))));
  };
  struct Shown {
    std::string event_type;
    std::string timestamp;
    bool replay;
    // The comparison covers type, time and replay flag together, so one vector comparison also
    // catches duplicates and wrong order.
    bool operator==(const Shown&) const = default;
  };
  const auto shown = [](const LogRun& run) {
    std::vector<Shown> out;
    for (const auto& frame : run.frames) {
      if (frame["type"] != "audit_event") continue;
      // A frame without a replay flag counts as live.
      out.push_back({frame["metadata"]["event_type"].get<std::string>(),
                     frame["timestamp"].get<std::string>(),
                     frame["metadata"].value("replay", false)});
    }
    return out;
  };
  // Takes the highest number over all frames that carry one, whatever their type, as a page would
  // remember it for a reconnect. It gives 0 if no frame has a number, the same value play() uses
  // for a first connection.
  const auto last_seq = [](const LogRun& run) {
    long long seq = 0;
    for (const auto& frame : run.frames) {
      if (frame["metadata"].is_object() && frame["metadata"].contains("seq")) {
        seq = std::max(seq, frame["metadata"]["seq"].get<long long>());
      }
    }
    return seq;
  };

  runtime::streaming_bus().publish(novel, "", std::optional<std::string_view>("第三章正文"));
  relay("audit_start", an_hour_ago);
  relay("audit_complete", an_hour_ago + 60);
  const auto at_tick = [&](std::size_t tick, const char* event_type, double at) {
    // The returned hook outlives the call to at_tick, so tick, event type and time are captured by
    // value. `relay` can be held by reference because it lives until the test ends.
    return [=, &relay](std::size_t now) {
      if (now == tick) relay(event_type, at);
    };
  };
  const double later = an_hour_ago + 120;

  // Two events were published before this page opened and are marked as replay. The third comes in
  // on tick 1, while the page is watching, and is not.
  const LogRun first = play(novel, {live("auditing"), live("auditing"), live("auditing")}, 0, "",
                            at_tick(1, "audit_tension", later));
  EXPECT_EQ(shown(first), (std::vector<Shown>{{"audit_start", stamp(an_hour_ago), true},
                                              {"audit_complete", stamp(an_hour_ago + 60), true},
                                              {"audit_tension", stamp(later), false}}));

  // Another page opening now: the same three events, once each, at their times.
  const LogRun second = play(novel, {live("auditing"), live("auditing")});
  EXPECT_EQ(shown(second), (std::vector<Shown>{{"audit_start", stamp(an_hour_ago), true},
                                               {"audit_complete", stamp(an_hour_ago + 60), true},
                                               {"audit_tension", stamp(later), true}}));

  // The first page reconnects after the last number it was shown: an event
  // of the gap (before a newer chapter snapshot) and a new one, nothing twice.
  relay("audit_voice_check", later + 10);
  // This snapshot lands after audit_voice_check, so a resume that began at the newest snapshot
  // would lose that event.
  runtime::streaming_bus().publish(novel, "", std::optional<std::string_view>("第四章正文"));
  // Resuming from the highest number seen leaves out the three events already shown. The event of
  // the gap is delivered with replay false, like the live one.
  const LogRun resumed = play(novel, {live("auditing"), live("auditing"), live("auditing")},
                              last_seq(first), "", at_tick(1, "audit_tension_result", later + 20));
  EXPECT_EQ(shown(resumed),
            (std::vector<Shown>{{"audit_voice_check", stamp(later + 10), false},
                                {"audit_tension_result", stamp(later + 20), false}}));
}

TEST_F(AutopilotLogStreamTest, ReplayFileTailAndResumeDeliverEachRecordOnce) {
  TempDir dir;
  const std::string novel = "novel-lines";
  const std::string file = (dir.path() / "backend.log").string();
  // A relogged record as the file formatter writes it: the logger's name is
  // cut to its column there.
  const auto file_line = [](std::string_view logger, std::string_view message) {
    // The line carries the current time, so two calls with the same text may differ.
    return logging::format_file_line(logging::LogRecord{std::chrono::system_clock::now(), 20,
                                                        logger, message, "daemon.cpp", 9, 77});
  };
  logging::append_log_line("INFO", "[novel-lines] 第一行", logging::kAutopilotDaemonLogger,
                           "2026-01-01T10:00:00");
  logging::append_log_line("INFO", "[novel-lines] 第二行 Bearer tok123",
                           logging::kAutopilotDaemonLogger, "2026-01-01T10:00:01");
  logging::append_log_line("INFO", "[novel-lines] 启动请求", logging::kAutopilotRoutesLogger,
                           "2026-01-01T10:00:01");
  // Formatted once and kept, because the same text has to be written to the file and matched in
  // the expectation.
  const std::string heartbeat =
      file_line(logging::kAutopilotDaemonLogger, "[novel-lines] 守护进程心跳");
  {
    // The enclosing block closes the file, and so flushes it, before the stream reads it.
    std::ofstream out(file);
    // The worker's record, relogged here: in the ring and in the file both.
    out << file_line(logging::kAutopilotDaemonLogger, "[novel-lines] 第一行") << "\n";
    // Also a ring record, but with its logger name shortened in the file. Matching the two on the
    // full logger name would show 启动请求 twice.
    out << file_line(logging::kAutopilotRoutesLogger, "[novel-lines] 启动请求") << "\n";
    out << "2026-01-01 10:00:02.000 INFO  pid=77     engine.other.thing  x.cpp:1   [novel-lines] "
           "只在文件里\n";
    // This line names another book and must be left out of this book's stream.
    out << "2026-01-01 10:00:02.000 INFO  pid=77     engine.other.thing  x.cpp:1   [novel-other] "
           "别的书\n";
    // A record of the ring that names no book hides no book's file line.
    out << heartbeat << "\n";
  }
  // The text equals the heartbeat's message without the book tag. The record itself is not shown
  // to this book, and a duplicate check that merely searched for its text in the file line would
  // drop the heartbeat.
  logging::append_log_line("INFO", "守护进程心跳", logging::kAutopilotDaemonLogger,
                           "2026-01-01T10:00:01");
  const LogRun first = play(novel, {live("writing")}, 0, file);
  const auto lines = first.lines({"log_line"});
  // On a first connection the ring's lines come first, then the file lines the ring does not hold.
  // File lines are shown whole, with their time and logger columns, while ring lines show just the
  // message.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"log_line: [novel-lines] 第一行",
                                      "log_line: [novel-lines] 第二行 Bearer ***",
                                      "log_line: [novel-lines] 启动请求",
                                      "log_line: 2026-01-01 10:00:02.000 INFO  pid=77     "
                                      "engine.other.thing  x.cpp:1   [novel-lines] 只在文件里",
                                      "log_line: " + heartbeat}));
  ASSERT_GE(first.frames.size(), 5u);
  // Raw indexes: 0 is the connected frame, 1 to 3 are the ring's lines and 4 is the first line
  // from the file.
  EXPECT_EQ(first.frames[1]["metadata"]["replay"], true);
  EXPECT_EQ(first.frames[4]["metadata"]["source"], "file");

  // A reconnect after the first line: no replay, only newer ring lines, and
  // only what the file gets from now on.
  const long long first_seq = first.frames[1]["metadata"]["seq"].get<long long>();
  // Tick 0 runs inside the resumed stream's first read of the record. The new file line is
  // delivered only if the stream has noted the file's end before that read.
  auto append = [&](std::size_t tick) {
    if (tick != 0) return;
    logging::append_log_line("INFO", "[novel-lines] 第三行", logging::kAutopilotDaemonLogger,
                             "2026-01-01T10:00:03");
    // Append mode keeps the earlier content; a plain open would truncate the file. The stream
    // object closes when the hook returns, so the line is on disk before the tick goes on.
    std::ofstream out(file, std::ios::app);
    out << "2026-01-01 10:00:04.000 INFO  pid=77     engine.other.thing  x.cpp:1   [novel-lines] "
           "新的文件行\n";
  };
  // After 第一行 the ring still holds 第二行 and 启动请求, and 第三行 joins them on tick 0. The older file
  // lines, the heartbeat among them, are not sent again. Here the new file line comes before the
  // ring's lines, the reverse of the first connection.
  const LogRun resumed = play(novel, {live("writing")}, first_seq, file, append);
  EXPECT_EQ(resumed.lines({"log_line"}),
            (std::vector<std::string>{"log_line: 2026-01-01 10:00:04.000 INFO  pid=77     "
                                      "engine.other.thing  x.cpp:1   [novel-lines] 新的文件行",
                                      "log_line: [novel-lines] 第二行 Bearer ***",
                                      "log_line: [novel-lines] 启动请求",
                                      "log_line: [novel-lines] 第三行"}));
}

}  // namespace
