/*
 * Checks how the spans of model calls are recorded: which trace they join, how their values are
 * shortened and hashed, and when they reach the store. The current trace belongs to a thread.
 * Scopes set it and put the former one back, ensure_trace opens or completes it, and record_span
 * joins it, opening one if there is none. A SpanBatch holds writes back until it ends. The tests
 * read the results from a store in memory.
 */
#include <gtest/gtest.h>

#include <thread>

#include "infrastructure/llm/trace/call_trace_scope.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/llm/trace/trace_recorder.h"
#include "infrastructure/llm/trace/trace_values.h"
#include "memory_span_store.h"
#include "support/scoped_env.h"

namespace vellumor::llm {
namespace {

using nlohmann::ordered_json;

using test::MemorySpanStore;

// Each test starts and ends without a current trace.
class TraceTest : public ::testing::Test {
 protected:
  TraceScope fresh_task{nullptr};
  std::shared_ptr<MemorySpanStore> store = std::make_shared<MemorySpanStore>();
  // Declared after the store, which its lambda reads through this.
  TraceRecorder recorder{[this] { return store; }, /*enabled=*/true};
};

TEST(TraceEnvironmentTest, SwitchIsOnUnlessItSaysOff) {
  // Off words are read without regard to case or outer spaces, as " No " shows; an unset or empty
  // variable leaves tracing on.
  const std::pair<std::optional<std::string>, bool> rows[] = {
      {std::nullopt, true}, {"", true},      {"yes", true},  {"1", true},
      {"0", false},         {" No ", false}, {"OFF", false}, {"False", false},
  };
  for (const auto& [value, enabled] : rows) {
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv env;
    env.set("AI_TRACE_ENABLED", value);
    EXPECT_EQ(TraceEnvironmentSettings::from_env().enabled, enabled);
  }
}

TEST(TraceValuesTest, PreviewTextCountsCodePoints) {
  // 320 is the default limit. One more character cuts the text to 320 and adds the marker, which
  // comes on top of the limit and names the full length.
  const std::string exact(320, 'x');
  EXPECT_EQ(preview_text(exact), exact);
  EXPECT_EQ(preview_text(exact + "y"), exact + "...（共 321 字）");
  // Line ends are unified before counting: 319 characters and "\r\n" make 321, but 320 once the
  // pair is a single line feed, so nothing is cut.
  EXPECT_EQ(preview_text(std::string(319, 'x') + "\r\n"), std::string(319, 'x') + "\n");
  // These three characters take nine bytes in UTF-8; a limit counted in bytes would split the
  // first one.
  EXPECT_EQ(preview_text("字字字", 2), "字字...（共 3 字）");
}

TEST(TraceValuesTest, PreviewValueRedactsCutsAndLimitsDepth) {
  struct Row {
    const char* key;
    bool redacted;
  };
  // Case does not matter, as APIKey shows. Some words count anywhere in a key
  // (user_private_notes), others only as the whole key: chapter_content is hidden,
  // chapter_content_summary is not.
  const Row keys[] = {
      {"max_tokens", true}, {"chapter_content", true}, {"chapter_content_summary", false},
      {"APIKey", true},     {"api-key", false},        {"user_private_notes", true},
      {"title", false}};
  for (const auto& row : keys) {
    SCOPED_TRACE(row.key);
    auto preview = preview_value(ordered_json{{row.key, "v"}});
    EXPECT_EQ(preview[row.key] == kRedacted, row.redacted);
  }
  // The first eight of ten items stay, and a ninth entry tells the full number.
  auto list = preview_value(ordered_json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(list, ordered_json::parse(R"([1,2,3,4,5,6,7,8,"...（共 10 项）"])"));
  // Values under three keys, such as a.b.n, become text in Python's notation: 2 turns into "2",
  // true into "True". The flag under a single key keeps its JSON type.
  auto nested = preview_value(
      ordered_json::parse(R"({"a":{"b":{"c":{"d":1},"n":2,"t":true}},"flag":false})"));
  EXPECT_EQ(nested,
            ordered_json::parse(R"({"a":{"b":{"c":"{'d': 1}","n":"2","t":"True"}},"flag":false})"));
}

TEST(TraceValuesTest, HashesAndNovelIds) {
  domain::Prompt first("系统", "用户");
  // A separate object with the same text, so the equal hashes show that only the text counts.
  domain::Prompt second("系统", "用户");
  EXPECT_EQ(content_hash(prompt_to_hash_payload(first)),
            content_hash(prompt_to_hash_payload(second)));
  EXPECT_EQ(stable_json(prompt_to_hash_payload(first)), R"({"system":"系统","user":"用户"})");
  // Keys are sorted, so the order in which a payload was filled cannot change its hash.
  EXPECT_EQ(stable_json(ordered_json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
  EXPECT_EQ(content_hash("x").size(), 64u);

  // A blank string and a number are passed over, and the first usable value is trimmed.
  EXPECT_EQ(extract_novel_id(ordered_json{{"novel_id", "  "}, {"novel", 3}, {"bookId", " n-1 "}}),
            "n-1");
  EXPECT_EQ(extract_novel_id(ordered_json()), "");
}

TEST_F(TraceTest, SpanWithoutATraceOpensOneForTheRestOfTheTask) {
  // Opens a trace that stays current, which is how the second span, naming no book, still gets n1.
  auto first = recorder.record_span({.phase = "llm_request", .novel_id = "n1"});
  auto second = recorder.record_span({.phase = "error"});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->trace_id, second->trace_id);
  EXPECT_EQ(second->novel_id, "n1");
  EXPECT_EQ(second->span_id.rfind("error-", 0), 0u);
  // "error-" is 6 characters, followed by 12 that make the id unique.
  EXPECT_EQ(second->span_id.size(), 6u + 12u);
  ASSERT_EQ(store->records.size(), 2u);
  EXPECT_EQ(store->records[0]["trace_id"], first->trace_id);
  // Date, time and milliseconds take 23 characters, so this checks both the fixed precision and
  // the UTC offset, with nothing after it.
  EXPECT_EQ(store->records[0]["created_at"].get<std::string>().substr(23), "+00:00");
}

TEST_F(TraceTest, EnsureTraceFillsOnlyEmptyParts) {
  TraceContext::Options opening;
  opening.operation = "plan";
  opening.stage = "audit.chapter.review";
  opening.stage_label = "章节审稿";
  auto trace = ensure_trace(opening);
  TraceContext::Options later;
  later.novel_id = "n2";
  later.operation = "other";
  later.stage = "other.stage";
  later.metadata = {{"k", 1}};
  // The same trace comes back, not a new one. Its book was empty and becomes n2; the operation and
  // stage were already set and stay.
  EXPECT_EQ(ensure_trace(later), trace);
  EXPECT_EQ(trace->novel_id(), "n2");
  EXPECT_EQ(trace->operation(), "plan");
  EXPECT_EQ(trace->stage(), "audit.chapter.review");
  EXPECT_EQ(trace->metadata()["k"], 1);

  auto span = recorder.record_span({.phase = "prompt_rendered", .stage = "x.y"});
  EXPECT_EQ(span->stage, "x.y");
  EXPECT_EQ(span->stage_label, "章节审稿");  // the label falls back on its own
}

// Two model calls of one tagged run: each records under a trace of its own
// that carries the run's book and stage; a stage named for the call wins;
// the run's trace is current again afterwards.
TEST_F(TraceTest, EachCallGetsItsOwnTraceWithTheRunsBookAndStage) {
  TraceContext::Options run;
  run.novel_id = "book-1";
  run.operation = "bible.generate";
  run.stage = "world.bible.generate";
  run.stage_label = "圣经生成";
  const TraceScope run_scope(TraceContext::create(run));
  // Kept to show later that the calls used other traces and that this very one is current again.
  const TracePtr run_trace = get_current_trace();

  std::vector<std::string> trace_ids;
  for (int call = 0; call < 2; ++call) {
    // Lives for one turn of the loop: both spans inside share its trace, and its end restores the
    // run's trace before the next call opens another.
    const CallTraceScope scope;
    auto request = recorder.record_span({.phase = "llm_request"});
    auto answer = recorder.record_span({.phase = "llm_response"});
    ASSERT_TRUE(request && answer);
    EXPECT_EQ(request->trace_id, answer->trace_id);
    EXPECT_NE(request->trace_id, run_trace->trace_id());
    EXPECT_EQ(request->novel_id, "book-1");
    EXPECT_EQ(request->stage, "world.bible.generate");
    EXPECT_EQ(request->stage_label, "圣经生成");
    EXPECT_EQ(request->operation, "bible.generate");
    trace_ids.push_back(request->trace_id);
  }
  EXPECT_NE(trace_ids[0], trace_ids[1]);
  EXPECT_EQ(get_current_trace(), run_trace);

  // Names only the stage and its label, so the book still has to come from the run.
  TraceContext::Options knowledge;
  knowledge.stage = "world.knowledge.extract";
  knowledge.stage_label = "知识抽取";
  {
    const CallTraceScope scope(knowledge);
    auto span = recorder.record_span({.phase = "llm_request"});
    EXPECT_EQ(span->stage, "world.knowledge.extract");
    EXPECT_EQ(span->stage_label, "知识抽取");
    EXPECT_EQ(span->novel_id, "book-1");
  }
  // Outside any run a call still gets a trace, with what it names itself.
  const TraceScope bare(nullptr);
  // With no run to inherit from, the call has to bring its own book.
  knowledge.novel_id = "book-2";
  const CallTraceScope alone(knowledge);
  EXPECT_EQ(recorder.record_span({.phase = "llm_request"})->novel_id, "book-2");
}

TEST_F(TraceTest, DisabledRecorderMakesNoTraceAndWritesNothing) {
  TraceRecorder off([this] { return store; }, /*enabled=*/false);
  EXPECT_FALSE(off.record_span({.phase = "llm_request"}));
  // The switch is checked before a trace is opened; otherwise a disabled recorder would leave one
  // current for later work on this thread.
  EXPECT_EQ(get_current_trace(), nullptr);
  EXPECT_TRUE(store->records.empty());
}

TEST_F(TraceTest, StoreFailuresNeverReachTheCaller) {
  class Failing : public AiSpanStore {
    void record_ai_span(const ordered_json&) override { throw std::runtime_error("disk full"); }
  };
  TraceRecorder failing([] { return std::make_shared<Failing>(); }, true);
  // The span is returned although it was not stored, so the caller can go on using its ids.
  EXPECT_TRUE(failing.record_span({.phase = "llm_request"}));
}

TEST_F(TraceTest, ABatchHoldsThisThreadsSpansUntilTheOutermostEnds) {
  {
    SpanBatch outer;
    recorder.record_span({.phase = "prompt_rendered"});
    {
      SpanBatch inner;
      recorder.record_span({.phase = "llm_request"});
    }
    // The inner batch has ended but wrote nothing, because the outer one is still open.
    EXPECT_TRUE(store->records.empty());
    // A batch holds only its own thread's spans, so this one is written at once. The join makes
    // sure of that before the check.
    std::thread other([&] { recorder.record_span({.phase = "other_thread"}); });
    other.join();
    EXPECT_EQ(store->phases(), std::vector<std::string>{"other_thread"});
    recorder.record_span({.phase = "llm_response"});
  }
  // The held spans follow in the order they were recorded, those of the inner batch included.
  EXPECT_EQ(store->phases(), (std::vector<std::string>{"other_thread", "prompt_rendered",
                                                       "llm_request", "llm_response"}));

  class Failing : public AiSpanStore {
    void record_ai_span(const ordered_json&) override { throw std::runtime_error("disk full"); }
  };
  TraceRecorder failing([] { return std::make_shared<Failing>(); }, true);
  // Here the write happens in the batch's destructor. An exception leaving a destructor ends the
  // program by default, so the failure has to be caught inside.
  EXPECT_NO_THROW({
    SpanBatch batch;
    failing.record_span({.phase = "llm_request"});
  });
}

TEST_F(TraceTest, CapturedTraceFollowsWorkToAnotherThread) {
  auto trace = ensure_trace();
  TracePtr seen_in_job;
  // Starts as a real trace, so the null at the end can only have been written by the plain thread.
  TracePtr seen_in_plain_thread = trace;
  // The wrapper takes the trace while still on this thread; inside the new thread it would find
  // none, as the plain thread below does.
  std::thread job(with_current_trace([&] {
    seen_in_job = get_current_trace();
    ensure_trace({.novel_id = "from-job"});
  }));
  // Joined before the results are read, since the other thread writes both the variable and the
  // trace.
  job.join();
  std::thread plain([&] { seen_in_plain_thread = get_current_trace(); });
  plain.join();
  EXPECT_EQ(seen_in_job, trace);
  EXPECT_EQ(trace->novel_id(), "from-job");  // the same object, shared
  EXPECT_EQ(seen_in_plain_thread, nullptr);
}

}  // namespace
}  // namespace vellumor::llm
