// The trace routes of the real backend program, over spans and engine records
// written into its database file by this process's trace recorder and store.

#include <gtest/gtest.h>

#include "engine/infrastructure/sqlite_trace_store.h"
#include "infrastructure/llm/trace/trace_recorder.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "interfaces/api/manuscript_http_fixture.h"

namespace vellumor {
namespace {

using nlohmann::ordered_json;

// Checks trace routes by writing rows straight into the running backend's database file and
// reading them back over HTTP. The fixture holds one extra connection to that file for the whole
// suite, so rows written by one test stay there for the next, and each test keeps to novel ids of
// its own. Spans go in through the process-wide recorder, engine records through a store used
// directly. The expected totals are worked out from those writes, so a changed write needs its
// totals changed too.
class TraceRoutesTest : public ManuscriptHttpTest {
 protected:
  static void SetUpTestSuite() {
    // The base setup has to come first, because the database path is taken from backend_.
    ManuscriptHttpTest::SetUpTestSuite();
    database_ =
        new persistence::DatabaseConnection((backend_->data_dir() / "vellumor.db").string(),
                                            std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" /
                                                "infrastructure" / "persistence" / "database");
  }
  static void TearDownTestSuite() {
    // The first test installs a store for the whole process; it is detached here before the
    // connection it was built on is deleted.
    llm::set_trace_store_for_process(nullptr);
    delete database_;
    database_ = nullptr;
    ManuscriptHttpTest::TearDownTestSuite();
  }

  // Dereferences database_, so it may be called only between suite setup and teardown.
  static engine::SqliteTraceStore store() { return engine::SqliteTraceStore(*database_); }

  static inline persistence::DatabaseConnection* database_ = nullptr;
};

TEST_F(TraceRoutesTest, RecorderSpansReadBackThroughEveryAiRoute) {
  create_novel("trace-book");
  create_novel("other-book");
  llm::set_trace_store_for_process(std::make_shared<engine::SqliteTraceStore>(*database_));
  {
    // Spans recorded while one TraceScope lives form one trace; the four blocks therefore make
    // four traces, three of them for trace-book.
    llm::TraceScope task{nullptr};
    llm::SpanFields request;
    request.model = "gpt-test";
    request.prompt_preview = ordered_json{{"user", "写第一章"}};
    llm::get_trace_recorder().record_span({.phase = "llm_request",
                                           .novel_id = "trace-book",
                                           .operation = "chapter.generate",
                                           .stage = "pipeline.chapter.prose",
                                           .stage_label = "正文撰写",
                                           .fields = request});
    llm::SpanFields response;
    response.token_output = 321;
    response.latency_ms = 1500;
    response.response_preview = ordered_json{{"text", "夜色深沉"}};
    // This span names neither novel nor operation, yet the timeline below expects it under
    // trace-book: it belongs there through the trace it shares with the request.
    llm::get_trace_recorder().record_span({.phase = "llm_response",
                                           .stage = "pipeline.chapter.prose",
                                           .stage_label = "正文撰写",
                                           .fields = response});
  }
  {
    llm::TraceScope task{nullptr};
    llm::SpanFields failed;
    failed.error = "超时";
    llm::get_trace_recorder().record_span({.phase = "error",
                                           .novel_id = "trace-book",
                                           .stage = "pipeline.chapter.voice",
                                           .stage_label = "文风审计",
                                           .fields = failed});
  }
  {
    llm::TraceScope task{nullptr};
    llm::get_trace_recorder().record_span({.phase = "llm_request",
                                           .novel_id = "trace-book",
                                           .stage = "dag.anti_ai.detect",
                                           .stage_label = "反AI检测"});
  }
  {
    // Same stage as the first block but another novel: a listing that ignored the novel would
    // count four traces instead of three.
    llm::TraceScope task{nullptr};
    llm::get_trace_recorder().record_span({.phase = "llm_request",
                                           .novel_id = "other-book",
                                           .stage = "pipeline.chapter.prose",
                                           .stage_label = "正文撰写"});
  }

  const auto traces = call("GET", "/api/v1/novels/trace-book/ai-traces");
  ASSERT_EQ(traces.status, 200) << traces.body.dump();
  // Counts traces, not spans: trace-book has four spans in three traces.
  EXPECT_EQ(traces.body["total"], 3);
  ordered_json prose_trace;
  // Only the first block sets this operation, so the search does not depend on list order. Without
  // a match prose_trace stays null and the assertion after the loop stops the test.
  for (const auto& trace : traces.body["traces"]) {
    if (trace["operation"] == "chapter.generate") prose_trace = trace;
  }
  ASSERT_TRUE(prose_trace.is_object()) << traces.body.dump();
  EXPECT_EQ(prose_trace["span_count"], 2);
  // The timeout was recorded in a scope of its own, so it must not count against the prose trace.
  EXPECT_EQ(prose_trace["error_count"], 0);

  const std::string trace_id = prose_trace["trace_id"];
  const auto line = call("GET", "/api/v1/novels/trace-book/traces/" + trace_id + "/timeline");
  ASSERT_EQ(line.status, 200);
  EXPECT_EQ(line.body["trace_id"], trace_id);
  // Fatal on a mismatch, since spans 0 and 1 are indexed below; the request is expected before the
  // answer, in recording order.
  ASSERT_EQ(line.body["total"], 2);
  const auto& first = line.body["spans"][0];
  EXPECT_EQ(first["phase"], "llm_request");
  EXPECT_EQ(first["stage"], "pipeline.chapter.prose");
  EXPECT_EQ(first["stage_label"], "正文撰写");
  EXPECT_EQ(first["model"], "gpt-test");
  EXPECT_EQ(first["prompt_preview"], (ordered_json{{"user", "写第一章"}}));
  // No full response was recorded; the field is expected as an explicit null.
  EXPECT_TRUE(first["response_full"].is_null());
  EXPECT_FALSE(first.contains("id"));
  EXPECT_EQ(line.body["spans"][1]["token_output"], 321);
  // Another novel never sees this trace.
  EXPECT_EQ(call("GET", "/api/v1/novels/other-book/traces/" + trace_id + "/timeline").body["total"],
            0);

  const auto stages = call("GET", "/api/v1/novels/trace-book/ai-traces/stages");
  ASSERT_EQ(stages.status, 200);
  // The stages are prose, voice and detect; the prose request and answer must not add two.
  EXPECT_EQ(stages.body["total"], 3);
  // The prose call recorded a request and an answer: one call.
  ordered_json prose_row;
  for (const auto& row : stages.body["stages"]) {
    if (row["stage"] == "pipeline.chapter.prose") prose_row = row;
  }
  // ordered_json compares keys in order, so an extra key or a different order fails as well.
  EXPECT_EQ(
      prose_row,
      (ordered_json{{"stage", "pipeline.chapter.prose"}, {"stage_label", "正文撰写"}, {"cnt", 1}}));

  // The wildcard gathers spans across traces, hence the empty trace_id. It finds the prose
  // request, the prose answer and the voice error: three spans from two traces.
  const auto pipeline = call("GET", "/api/v1/novels/trace-book/ai-traces/by-stage/pipeline.*");
  ASSERT_EQ(pipeline.status, 200);
  EXPECT_EQ(pipeline.body["trace_id"], "");
  EXPECT_EQ(pipeline.body["total"], 3);
  // Even without a wildcard the stage matches as a prefix: dag.anti_ai finds dag.anti_ai.detect.
  EXPECT_EQ(call("GET", "/api/v1/novels/trace-book/ai-traces/by-stage/dag.anti_ai").body["total"],
            1);
  // A slash inside the stage must still reach this route and give an empty result.
  EXPECT_EQ(call("GET", "/api/v1/novels/trace-book/ai-traces/by-stage/a/b").body["total"], 0);
  // The total is counted after the limit: one, although three spans match.
  EXPECT_EQ(
      call("GET", "/api/v1/novels/trace-book/ai-traces/by-stage/pipeline.?limit=1").body["total"],
      1);
}

TEST_F(TraceRoutesTest, EngineRecordsListAndStats) {
  create_novel("engine-book");
  // Asked before anything is written: with no records the average score is null, while the average
  // duration is zero.
  const auto empty = call("GET", "/api/v1/novels/engine-book/traces/stats");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, (ordered_json{{"total_traces", 0},
                                      {"by_node_type", ordered_json::object()},
                                      {"by_operation", ordered_json::object()},
                                      {"avg_score", nullptr},
                                      {"avg_duration_ms", 0.0}}));

  auto writer = store();
  // Leaves the score unset, which the average and the null check below rely on.
  writer.record({.trace_id = "g1",
                 .node_type = "guardrail",
                 .operation = "chapter_after_save",
                 .violations = {"视角跳跃"},
                 .duration_ms = 30,
                 .novel_id = "engine-book"});
  writer.record({.trace_id = "c1",
                 .node_type = "checkpoint",
                 .operation = "save",
                 .score = 0.5,
                 .duration_ms = 10,
                 .novel_id = "engine-book"});

  const auto stats = call("GET", "/api/v1/novels/engine-book/traces/stats");
  EXPECT_EQ(stats.body["total_traces"], 2);
  EXPECT_EQ(stats.body["by_node_type"]["guardrail"], 1);
  EXPECT_EQ(stats.body["by_operation"]["save"], 1);
  // Only c1 has a score, so the average is 0.5 / 1; counting g1 as zero would give 0.25.
  EXPECT_EQ(stats.body["avg_score"], 0.5);
  // Both records count here: (30 + 10) / 2 = 20.
  EXPECT_EQ(stats.body["avg_duration_ms"], 20.0);

  const auto guardrail = call("GET", "/api/v1/novels/engine-book/traces?node_type=guardrail");
  ASSERT_EQ(guardrail.status, 200);
  ASSERT_EQ(guardrail.body["total"], 1);
  EXPECT_EQ(guardrail.body["traces"][0]["violations"], (ordered_json{"视角跳跃"}));
  EXPECT_TRUE(guardrail.body["traces"][0]["score"].is_null());
  EXPECT_EQ(call("GET", "/api/v1/novels/engine-book/traces").body["total"], 2);
}

TEST_F(TraceRoutesTest, TaxonomyUnknownNovelAndBadLimits) {
  // Here "ai-traces" stands where other routes have a novel id, and must not be looked up as a
  // novel.
  const auto taxonomy = call("GET", "/api/v1/novels/ai-traces/stages/taxonomy");
  ASSERT_EQ(taxonomy.status, 200) << taxonomy.body.dump();
  ASSERT_EQ(taxonomy.body["stages"].size(), 39u);
  EXPECT_EQ(taxonomy.body["stages"][0], (ordered_json{{"key", "autopilot.macro.planning"},
                                                      {"label", "宏观规划"},
                                                      {"domain", "autopilot"},
                                                      {"semantic", "plan"}}));

  // The unknown novel must be reported on every path, including the timeline of a trace that was
  // never recorded.
  for (const std::string path : {"/traces", "/traces/stats", "/ai-traces", "/traces/t1/timeline",
                                 "/ai-traces/stages", "/ai-traces/by-stage/pipeline.*"}) {
    const auto answer = call("GET", "/api/v1/novels/no-such-book" + path);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.body["detail"], "小说不存在: no-such-book")
        << path << " " << answer.body.dump();
  }

  // The novel must exist, or a 404 would hide the limit check.
  create_novel("limit-book");
  struct Case {
    std::string query;
    int status;
  };
  // Limits run from 1 to 500 inclusive: 0 and 501 lie just outside and are rejected, not clamped.
  for (const auto& c :
       std::vector<Case>{{"0", 422}, {"501", 422}, {"abc", 422}, {"500", 200}, {"1", 200}}) {
    for (const std::string path : {"/ai-traces", "/traces", "/ai-traces/by-stage/x"}) {
      const auto answer = call("GET", "/api/v1/novels/limit-book" + path + "?limit=" + c.query);
      EXPECT_EQ(answer.status, c.status)
          << path << "?limit=" << c.query << " " << answer.body.dump();
    }
  }
}

}  // namespace
}  // namespace vellumor
