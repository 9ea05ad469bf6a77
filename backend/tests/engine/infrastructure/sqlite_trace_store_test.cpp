// The trace store on a real database file with the backend's own schema.

#include "engine/infrastructure/sqlite_trace_store.h"

#include <gtest/gtest.h>

#include "infrastructure/llm/llm_database_fixture.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "support/scoped_env.h"

namespace vellumor::engine {
namespace {

using nlohmann::ordered_json;

std::filesystem::path asset_dir() {
  return std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "infrastructure" / "persistence" /
         "database";
}

class SqliteTraceStoreTest : public llm::test::LlmDatabaseTest {
 protected:
  // One span of `novel` in `trace` at second `second`.
  void span(const std::string& novel, const std::string& trace, int second,
            ordered_json extra = ordered_json::object()) {
    extra["novel_id"] = novel;
    extra["trace_id"] = trace;
    extra["created_at"] = "2026-01-01T00:00:" + std::string(second < 10 ? "0" : "") +
                          std::to_string(second) + ".000+00:00";
    if (!extra.contains("phase")) extra["phase"] = "llm_request";
    store.record_ai_span(extra);
  }

  static std::vector<std::string> stages_of(const std::vector<ordered_json>& spans) {
    std::vector<std::string> stages;
    for (const auto& found : spans) stages.push_back(found["stage"].get<std::string>());
    return stages;
  }

  llm::TraceScope fresh_task{nullptr};
  SqliteTraceStore store{db()};
};

TEST_F(SqliteTraceStoreTest, StoresSpansWithJsonColumnsAndDefaults) {
  auto shared = std::make_shared<SqliteTraceStore>(db());
  llm::TraceRecorder recorder([shared] { return shared; }, /*enabled=*/true);
  llm::SpanFields fields;
  fields.prompt_preview = ordered_json{{"system", "系统"}, {"user", "用户"}};
  fields.token_input = 12;
  fields.metadata = {{"provider", "MockProvider"}};
  recorder.record_span({.phase = "llm_request",
                        .novel_id = "n1",
                        .stage = "audit.chapter.review",
                        .fields = fields});

  auto stored = rows("SELECT * FROM ai_trace_spans");
  ASSERT_EQ(stored.size(), 1u);
  const auto& row = stored[0];
  EXPECT_EQ(row["novel_id"], "n1");
  EXPECT_EQ(row["phase"], "llm_request");
  EXPECT_EQ(row["stage"], "audit.chapter.review");
  EXPECT_EQ(row["prompt_preview"], "{\"system\": \"系统\", \"user\": \"用户\"}");
  EXPECT_EQ(row["response_full"], "null");  // an absent JSON value is the JSON literal
  EXPECT_EQ(row["token_input"], 12);
  EXPECT_TRUE(row["latency_ms"].is_null());
  EXPECT_EQ(row["metadata"], "{\"provider\": \"MockProvider\"}");
}

// Every model call kept its whole prompt and answer for good, so traces grew
// with each save: only a book's most recent calls keep their full texts,
// older spans keep hashes and previews, and other books are untouched.
TEST_F(SqliteTraceStoreTest, OnlyTheMostRecentCallsOfABookKeepTheirFullTexts) {
  ScopedEnv env;
  env.set("AI_TRACE_FULL_BODY_CALLS", "2");
  const ordered_json prompt = {{"system", "系统"}, {"user", "第一章全文"}};
  // One call: its rendered prompt, its request and its answer, a second apart.
  const auto call = [&](const std::string& novel, const std::string& trace, int second) {
    span(novel, trace, second,
         {{"phase", "prompt_rendered"}, {"prompt_full", prompt}, {"variables_full", {{"k", "v"}}}});
    span(novel, trace, second + 1,
         {{"phase", "llm_request"}, {"prompt_full", prompt}, {"prompt_hash", "h"}});
    span(novel, trace, second + 2,
         {{"phase", "llm_response"}, {"response_full", "答"}, {"response_preview", "答"}});
  };
  call("keep-b", "b1", 0);
  for (int index = 0; index < 4; ++index)
    call("keep-a", "a" + std::to_string(index), 10 + index * 3);
  const auto full_texts = [&](const std::string& trace) {
    int found = 0;
    for (const auto& row :
         rows("SELECT variables_full, prompt_full, response_full FROM ai_trace_spans "
              "WHERE trace_id = '" +
              trace + "'")) {
      for (const auto& [column, value] : row.items()) found += value != "null" ? 1 : 0;
    }
    return found;
  };
  EXPECT_EQ(full_texts("a0"), 0);
  EXPECT_EQ(full_texts("a2"), 4);
  EXPECT_EQ(full_texts("a3"), 4);
  EXPECT_EQ(full_texts("b1"), 4);
  const auto old_request = rows(
      "SELECT prompt_hash, response_preview FROM ai_trace_spans WHERE trace_id = 'a0' "
      "AND phase IN ('llm_request', 'llm_response') ORDER BY id");
  ASSERT_EQ(old_request.size(), 2u);
  EXPECT_EQ(old_request[0]["prompt_hash"], "h");
  EXPECT_EQ(old_request[1]["response_preview"], "\"答\"");
}

// A digest stores its calls' spans together: the same rows, and the same
// calls keep their full texts, as when each span is stored on its own.
TEST_F(SqliteTraceStoreTest, SpansStoredTogetherKeepTheMostRecentCallsFullTexts) {
  ScopedEnv env;
  env.set("AI_TRACE_FULL_BODY_CALLS", "2");
  // Four calls of a book: its request and its answer.
  const auto calls = [](const std::string& novel) {
    std::vector<ordered_json> spans;
    for (int index = 0; index < 4; ++index) {
      const std::string at = "2026-01-01T00:00:1" + std::to_string(index) + ".000+00:00";
      for (const char* phase : {"llm_request", "llm_response"}) {
        spans.push_back({{"novel_id", novel},
                         {"trace_id", std::to_string(index)},
                         {"created_at", at},
                         {"phase", phase},
                         {"prompt_full", {{"user", "第" + std::to_string(index) + "章全文"}}}});
      }
    }
    return spans;
  };
  store.record_ai_spans(calls("together"));
  for (const auto& span : calls("one-by-one")) store.record_ai_span(span);
  const auto kept_calls = [&](const std::string& novel) {
    std::vector<std::string> traces;
    for (const auto& row : rows("SELECT trace_id FROM ai_trace_spans WHERE novel_id = '" + novel +
                                "' AND prompt_full <> 'null' ORDER BY id")) {
      traces.push_back(row["trace_id"]);
    }
    return traces;
  };
  EXPECT_EQ(rows("SELECT id FROM ai_trace_spans WHERE novel_id = 'together'").size(), 8u);
  const auto kept = kept_calls("together");
  EXPECT_EQ(kept, kept_calls("one-by-one"));
  ASSERT_FALSE(kept.empty());
  EXPECT_NE(kept.front(), "0");
  EXPECT_EQ(kept.back(), "3");
}

// After one save, every call that reads the chapter carried it whole in its
// variables, and each call of a stage its instructions: a long text quoted by
// many spans is stored once, and reads back in every one of them.
TEST_F(SqliteTraceStoreTest, ALongTextQuotedByManySpansIsStoredOnceAndReadsBackWhole) {
  std::string chapter;
  for (int line = 0; line < 200; ++line) chapter += "雪落无声，长夜将尽。";
  const std::string instructions(600, 'i');
  for (int call = 0; call < 5; ++call) {
    const std::string trace = "t" + std::to_string(call);
    span("n1", trace, call,
         {{"variables_full", {{"chapter_content", chapter}, {"stage", call}}},
          {"prompt_full", {{"system", instructions}, {"user", "短提示" + std::to_string(call)}}}});
  }
  const auto texts = rows("SELECT hash, size FROM ai_trace_texts ORDER BY size");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0]["size"], static_cast<long long>(instructions.size()));
  EXPECT_EQ(texts[1]["size"], static_cast<long long>(chapter.size()));
  for (const auto& row : rows("SELECT variables_full FROM ai_trace_spans")) {
    EXPECT_EQ(row["variables_full"].get<std::string>().find("雪落无声"), std::string::npos);
  }
  for (int call = 0; call < 5; ++call) {
    const auto timeline = store.get_ai_timeline("t" + std::to_string(call));
    ASSERT_EQ(timeline.size(), 1u);
    EXPECT_EQ(timeline[0]["variables_full"],
              (ordered_json{{"chapter_content", chapter}, {"stage", call}}));
    EXPECT_EQ(timeline[0]["prompt_full"]["system"], instructions);
    EXPECT_EQ(timeline[0]["prompt_full"]["user"], "短提示" + std::to_string(call));
  }
}

// A count of calls alone let a long book's calls (each carrying chapters)
// fill hundreds of megabytes: the full texts of all books together stay
// within AI_TRACE_FULL_BODY_BYTES, the newest calls keeping theirs, and the
// texts no span quotes any more are gone.
TEST_F(SqliteTraceStoreTest, FullTextsOfAllBooksStayWithinTheByteBudgetNewestFirst) {
  ScopedEnv env;
  env.set("AI_TRACE_FULL_BODY_BYTES", "10000");
  const auto call = [&](const std::string& novel, const std::string& trace, int second) {
    span(novel, trace, second,
         {{"phase", "llm_request"}, {"prompt_full", {{"user", trace + std::string(3000, 'p')}}}});
    span(novel, trace, second + 1,
         {{"phase", "llm_response"}, {"response_full", trace + std::string(1000, 'r')}});
  };
  for (int index = 0; index < 6; ++index)
    call(index % 2 == 0 ? "a" : "b", "c" + std::to_string(index), index * 2);

  const auto total = rows("SELECT coalesce(sum(size), 0) AS n FROM ai_trace_texts");
  EXPECT_LE(total[0]["n"].get<long long>(), 10000);
  EXPECT_GT(total[0]["n"].get<long long>(), 0);
  const auto newest = store.get_ai_timeline("c5");
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0]["prompt_full"]["user"], "c5" + std::string(3000, 'p'));
  EXPECT_EQ(newest[1]["response_full"], "c5" + std::string(1000, 'r'));
  for (const auto& old : store.get_ai_timeline("c0")) {
    EXPECT_TRUE(old["prompt_full"].is_null());
    EXPECT_TRUE(old["response_full"].is_null());
  }
  EXPECT_TRUE(
      rows(
          "SELECT hash FROM ai_trace_texts WHERE hash NOT IN (SELECT hash FROM ai_trace_text_uses)")
          .empty());
}

// Span rows were never deleted: an evening of saves left thousands of them,
// a few kilobytes each, beside the book they traced. The rows and the stored
// texts of all books together stay within AI_TRACE_MAX_BYTES: the oldest
// spans go with their quotes, the newest calls read back whole.
TEST_F(SqliteTraceStoreTest, SpansAndTextsOfAllBooksStayWithinTheTraceBudgetOldestFirst) {
  ScopedEnv env;
  env.set("AI_TRACE_MAX_BYTES", "40000");
  const auto call = [&](const std::string& novel, const std::string& trace, int second) {
    span(novel, trace, second,
         {{"phase", "llm_request"},
          {"prompt_preview",
           {{"system", std::string(900, 's')}, {"user", trace + std::string(900, 'u')}}},
          {"prompt_full", {{"user", trace + std::string(3000, 'p')}}}});
    span(novel, trace, second + 1,
         {{"phase", "llm_response"}, {"response_full", trace + std::string(1000, 'r')}});
  };
  for (int index = 0; index < 30; ++index)
    call(index % 2 == 0 ? "a" : "b", "c" + std::to_string(index), index * 2);

  std::string row_bytes = "0";
  for (const auto& column :
       rows("SELECT name FROM pragma_table_info('ai_trace_spans') WHERE name <> 'id'")) {
    row_bytes += " + ifnull(length(CAST(" + column["name"].get<std::string>() + " AS BLOB)), 0)";
  }
  const auto spans = rows("SELECT count(*) AS n, coalesce(sum(" + row_bytes +
                          "), 0) AS bytes FROM ai_trace_spans");
  const auto texts = rows("SELECT coalesce(sum(size), 0) AS n FROM ai_trace_texts");
  EXPECT_LE(spans[0]["bytes"].get<long long>() + texts[0]["n"].get<long long>(), 40000);
  EXPECT_GT(spans[0]["n"].get<long long>(), 4);  // the room holds more than the newest call

  const auto newest = store.get_ai_timeline("c29");
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0]["prompt_full"]["user"], "c29" + std::string(3000, 'p'));
  EXPECT_EQ(newest[0]["prompt_preview"]["user"], "c29" + std::string(900, 'u'));
  EXPECT_EQ(newest[1]["response_full"], "c29" + std::string(1000, 'r'));
  EXPECT_TRUE(store.get_ai_timeline("c0").empty());
  EXPECT_TRUE(store.get_ai_timeline("c1").empty());
  for (const auto& summary : store.list_ai_traces("a")) EXPECT_NE(summary["trace_id"], "c0");
  EXPECT_TRUE(rows("SELECT span_id FROM ai_trace_text_uses WHERE span_id NOT IN (SELECT id FROM "
                   "ai_trace_spans)")
                  .empty());
  EXPECT_TRUE(
      rows(
          "SELECT hash FROM ai_trace_texts WHERE hash NOT IN (SELECT hash FROM ai_trace_text_uses)")
          .empty());
}

// A trim counts only the rows written since the one before it: rows another
// store wrote meanwhile (the other process's, on the same file) must be
// counted too, or the two together pass the budget.
TEST_F(SqliteTraceStoreTest, TwoStoresOnOneFileStayWithinTheTraceBudgetTogether) {
  ScopedEnv env;
  env.set("AI_TRACE_MAX_BYTES", "40000");
  SqliteTraceStore other{db()};
  std::string row_bytes = "0";
  for (const auto& column :
       rows("SELECT name FROM pragma_table_info('ai_trace_spans') WHERE name <> 'id'")) {
    row_bytes += " + ifnull(length(CAST(" + column["name"].get<std::string>() + " AS BLOB)), 0)";
  }
  for (int index = 0; index < 60; ++index) {
    SCOPED_TRACE(index);
    SqliteTraceStore& writer = index % 3 == 0 ? store : other;
    const std::string trace = "c" + std::to_string(index);
    ordered_json call{{"novel_id", "a"},
                      {"trace_id", trace},
                      {"phase", "llm_request"},
                      {"prompt_preview", {{"user", trace + std::string(1500, 'u')}}}};
    writer.record_ai_span(call);
    call["phase"] = "llm_response";
    call["response_preview"] = trace + std::string(500, 'r');
    writer.record_ai_span(call);
    const auto spans =
        rows("SELECT coalesce(sum(" + row_bytes + "), 0) AS bytes FROM ai_trace_spans");
    const auto texts = rows("SELECT coalesce(sum(size), 0) AS n FROM ai_trace_texts");
    EXPECT_LE(spans[0]["bytes"].get<long long>() + texts[0]["n"].get<long long>(), 40000);
  }
  EXPECT_EQ(store.get_ai_timeline("c59").size(), 2u);
}

// The stored texts are counted once and then only those quoted since: texts
// another store stored meanwhile count too, a text quoted again by a later
// call does not push the newest calls' texts out, and after each call the
// texts of both stores stay within AI_TRACE_FULL_BODY_BYTES.
TEST_F(SqliteTraceStoreTest, TwoStoresOnOneFileKeepTheirFullTextsWithinTheByteBudgetTogether) {
  ScopedEnv env;
  env.set("AI_TRACE_FULL_BODY_BYTES", "20000");
  SqliteTraceStore other{db()};
  const std::string chapter =
      "c" + std::string(3000, 'x');  // quoted by every call, as a saved chapter is
  for (int index = 0; index < 40; ++index) {
    SCOPED_TRACE(index);
    SqliteTraceStore& writer = index % 3 == 0 ? store : other;
    const std::string trace = "c" + std::to_string(index);
    ordered_json call{
        {"novel_id", index % 2 == 0 ? "a" : "b"},
        {"trace_id", trace},
        {"phase", "llm_request"},
        {"prompt_full", {{"chapter", chapter}, {"user", trace + std::string(2000, 'p')}}}};
    writer.record_ai_span(call);
    writer.record_ai_span(ordered_json{{"novel_id", call["novel_id"]},
                                       {"trace_id", trace},
                                       {"phase", "llm_response"},
                                       {"response_full", trace + std::string(1000, 'r')}});
    const auto texts = rows("SELECT coalesce(sum(size), 0) AS n FROM ai_trace_texts");
    EXPECT_LE(texts[0]["n"].get<long long>(), 20000);
    const auto newest = store.get_ai_timeline(trace);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0]["prompt_full"]["chapter"], chapter);
    EXPECT_EQ(newest[1]["response_full"], trace + std::string(1000, 'r'));
  }
  EXPECT_TRUE(
      rows(
          "SELECT hash FROM ai_trace_texts WHERE hash NOT IN (SELECT hash FROM ai_trace_text_uses)")
          .empty());
}

// The traces free and fill about their budget over and over: the pages a
// trim frees stay for the calls after it (the file does not move pages on
// every call), and only free pages past a few megabytes go back to the disk.
TEST_F(SqliteTraceStoreTest, FreedTracePagesStayForTheNextCallsUntilManyMegabytesAreFree) {
  ScopedEnv env;
  const auto pragma = [&](const char* name) {
    return rows(std::string("PRAGMA ") + name)[0].begin()->get<long long>();
  };
  const auto call = [&](const std::string& trace, int second) {
    span("a", trace, second,
         {{"phase", "llm_request"}, {"prompt_full", {{"user", trace + std::string(200000, 'p')}}}});
    span("a", trace, second, {{"phase", "llm_response"}, {"response_full", "ok"}});
  };
  env.set("AI_TRACE_MAX_BYTES", "20000000");
  env.set("AI_TRACE_FULL_BODY_BYTES", "1000000");
  for (int index = 0; index < 12; ++index) call("c" + std::to_string(index), index);
  const long long pages = pragma("page_count");
  ASSERT_GT(pragma("freelist_count"), 0);  // earlier calls' texts were dropped
  for (int index = 12; index < 24; ++index) call("c" + std::to_string(index), index % 60);
  EXPECT_LE(pragma("page_count"), pages + 64);  // the new texts took the freed pages

  env.set("AI_TRACE_FULL_BODY_BYTES", "10000000");
  for (int index = 24; index < 64; ++index) call("c" + std::to_string(index), index % 60);
  const long long grown = pragma("page_count");
  env.set("AI_TRACE_FULL_BODY_BYTES", "1000");
  call("c64", 4);  // drops some 8 MB of texts at once
  EXPECT_LT(pragma("page_count"), grown - 1024);
  EXPECT_LE(pragma("freelist_count"), 2048 + 1024);
}

TEST_F(SqliteTraceStoreTest, BareSpanGetsFreshIdsAndReadsBackWithDefaults) {
  store.record_ai_span(ordered_json{{"novel_id", "n1"},
                                    {"operation", ""},
                                    {"phase", nullptr},
                                    {"variables_preview", std::string("bad \xff byte")}});
  const auto stored =
      rows("SELECT trace_id, span_id, operation, phase, variables_preview FROM ai_trace_spans");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["trace_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(stored[0]["span_id"].get<std::string>().size(), 36u);
  EXPECT_NE(stored[0]["trace_id"], stored[0]["span_id"]);
  EXPECT_EQ(stored[0]["operation"], "ai_call");
  EXPECT_EQ(stored[0]["phase"], "event");
  // Text JSON cannot hold is kept in its text form rather than lost.
  EXPECT_NE(stored[0]["variables_preview"].get<std::string>().find("bad"), std::string::npos);

  db().get_connection().execute(
      "UPDATE ai_trace_spans SET metadata = '', prompt_full = 'not json'");
  db().get_connection().commit();
  const auto timeline = store.get_ai_timeline(stored[0]["trace_id"].get<std::string>());
  ASSERT_EQ(timeline.size(), 1u);
  EXPECT_TRUE(timeline[0]["prompt_preview"].is_null());
  EXPECT_TRUE(timeline[0]["prompt_full"].is_null());
  EXPECT_EQ(timeline[0]["metadata"], ordered_json::object());
  EXPECT_EQ(timeline[0]["stage"], "");
  EXPECT_TRUE(timeline[0].contains("id"));
}

TEST(SqliteTraceStoreMigration, OldSpanTableGainsItsSixColumnsAtOpen) {
  TempDir dir;
  const std::string path = (dir / "old.db").string();
  {
    auto old = persistence::SqliteConnection::open(path, 1000);
    old->execute(
        "CREATE TABLE ai_trace_spans (id INTEGER PRIMARY KEY AUTOINCREMENT, trace_id TEXT NOT "
        "NULL, span_id TEXT NOT "
        "NULL, parent_span_id TEXT, novel_id TEXT NOT NULL DEFAULT '', operation TEXT NOT NULL "
        "DEFAULT 'ai_call', "
        "phase TEXT NOT NULL, node_id TEXT, node_type TEXT, contract_key TEXT, contract_version "
        "TEXT, source TEXT, "
        "model TEXT, generation_profile TEXT, variables_hash TEXT, variables_preview TEXT, "
        "prompt_hash TEXT, "
        "prompt_preview TEXT, response_hash TEXT, response_preview TEXT, token_input INTEGER, "
        "token_output INTEGER, "
        "latency_ms INTEGER, error TEXT, metadata TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT "
        "NULL)");
    old->execute(
        "INSERT INTO ai_trace_spans (trace_id, span_id, novel_id, phase, created_at) VALUES ('t0', "
        "'s0', 'n1', "
        "'llm_request', '2025-01-01T00:00:00.000+00:00')");
    old->commit();
  }
  persistence::DatabaseConnection database(path, asset_dir());
  SqliteTraceStore store(database);
  store.record_ai_span(ordered_json{{"trace_id", "t1"},
                                    {"novel_id", "n1"},
                                    {"phase", "error"},
                                    {"stage", "dag.review.quality"},
                                    {"stage_label", "质量审查"},
                                    {"prompt_full", "全文"}});

  const auto old_span = store.get_ai_timeline("t0", "n1");
  ASSERT_EQ(old_span.size(), 1u);
  EXPECT_EQ(old_span[0]["stage"], "");
  EXPECT_TRUE(old_span[0]["response_full"].is_null());
  const auto new_span = store.get_ai_timeline("t1");
  ASSERT_EQ(new_span.size(), 1u);
  EXPECT_EQ(new_span[0]["stage_label"], "质量审查");
  EXPECT_EQ(new_span[0]["prompt_full"], "全文");
}

TEST_F(SqliteTraceStoreTest, TracesGroupByOperationAndCountErrors) {
  span("n1", "t1", 1, {{"operation", ""}});
  span("n1", "t1", 2, {{"operation", ""}, {"phase", "llm_response"}, {"error", "超时"}});
  span("n1", "t1", 3, {{"operation", "chapter.generate"}});
  span("n1", "t2", 5, {{"phase", "error"}});
  span("n1", "t2", 6, {{"error", ""}});
  span("n2", "t1", 9);

  const auto traces = store.list_ai_traces("n1");
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[0]["trace_id"], "t2");
  EXPECT_EQ(traces[0]["span_count"], 2);
  EXPECT_EQ(traces[0]["error_count"], 1);
  EXPECT_EQ(traces[0]["started_at"], "2026-01-01T00:00:05.000+00:00");
  EXPECT_EQ(traces[0]["last_at"], "2026-01-01T00:00:06.000+00:00");
  EXPECT_EQ(traces[1]["operation"], "chapter.generate");
  EXPECT_EQ(traces[1]["span_count"], 1);
  EXPECT_EQ(traces[2]["operation"], "ai_call");
  EXPECT_EQ(traces[2]["span_count"], 2);
  EXPECT_EQ(traces[2]["error_count"], 1);
  EXPECT_EQ(store.list_ai_traces("n1", 1).size(), 1u);
  EXPECT_TRUE(store.list_ai_traces("nobody").empty());

  // One novel's timeline never shows another novel's spans of the same trace.
  EXPECT_EQ(store.get_ai_timeline("t1", "n1").size(), 3u);
  EXPECT_EQ(store.get_ai_timeline("t1", "n2").size(), 1u);
  EXPECT_EQ(store.get_ai_timeline("t1").size(), 4u);
  EXPECT_TRUE(store.get_ai_timeline("t1", "n3").empty());
}

TEST_F(SqliteTraceStoreTest, StagesAndSpansByStagePrefix) {
  span("n1", "t1", 1, {{"stage", "pipeline.chapter.prose"}, {"stage_label", "正文撰写"}});
  span("n1", "t1", 2, {{"stage", "pipeline.chapter.prose"}, {"stage_label", "正文撰写"}});
  span("n1", "t2", 3, {{"stage", "pipeline.chapter.voice"}, {"stage_label", "文风审计"}});
  span("n1", "t3", 4, {{"stage", "dag.anti_ai.detect"}, {"stage_label", "反AI检测"}});
  span("n1", "t4", 5, {{"stage", "dag.antiXai.detect"}});
  span("n1", "t5", 6);
  span("n2", "t6", 7, {{"stage", "pipeline.chapter.prose"}});

  const auto stages = store.list_ai_stages("n1");
  ASSERT_EQ(stages.size(), 4u);  // the empty stage is never listed
  EXPECT_EQ(
      stages[0],
      (ordered_json{{"stage", "pipeline.chapter.prose"}, {"stage_label", "正文撰写"}, {"cnt", 2}}));
  for (const auto& row : stages) EXPECT_NE(row["stage"], "");

  struct Case {
    std::string stage;
    std::vector<std::string> expected;  // newest first
  };
  const std::vector<Case> cases = {
      {"",
       {"", "dag.antiXai.detect", "dag.anti_ai.detect", "pipeline.chapter.voice",
        "pipeline.chapter.prose", "pipeline.chapter.prose"}},
      {"*",
       {"", "dag.antiXai.detect", "dag.anti_ai.detect", "pipeline.chapter.voice",
        "pipeline.chapter.prose", "pipeline.chapter.prose"}},
      {"pipeline.*",
       {"pipeline.chapter.voice", "pipeline.chapter.prose", "pipeline.chapter.prose"}},
      {"pipeline.chapter.v**", {"pipeline.chapter.voice"}},
      {"dag.anti_ai", {"dag.anti_ai.detect"}},  // "_" is a plain character
      {"dag.anti%", {}},
      {"audit", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stages_of(store.list_ai_spans_by_stage("n1", c.stage)), c.expected) << c.stage;
  }
  EXPECT_EQ(store.list_ai_spans_by_stage("n1", "pipeline.*", 1).size(), 1u);
  EXPECT_TRUE(store.list_ai_stages("nobody").empty());
}

TEST_F(SqliteTraceStoreTest, EngineRecordsAreCutFilteredAndSurviveBadViolations) {
  TraceRecord record;
  record.trace_id = "r1";
  record.novel_id = "n1";
  record.node_type = "guardrail";
  record.operation = "chapter_after_save";
  record.input_summary = std::string(240, 'a') + "章";
  record.score = 0.8;
  record.violations = {"视角跳跃", "节奏拖沓"};
  record.duration_ms = 42;
  store.record(record);
  store.record(TraceRecord{.node_type = "checkpoint", .operation = "save", .novel_id = "n1"});

  auto all = store.query("n1");
  ASSERT_EQ(all.size(), 2u);
  const auto guardrail = store.query("n1", "guardrail", "chapter_after_save");
  ASSERT_EQ(guardrail.size(), 1u);
  EXPECT_EQ(guardrail[0].input_summary, std::string(200, 'a'));
  EXPECT_EQ(guardrail[0].score, 0.8);
  EXPECT_EQ(guardrail[0].violations, (std::vector<std::string>{"视角跳跃", "节奏拖沓"}));
  EXPECT_EQ(guardrail[0].duration_ms, 42);
  EXPECT_FALSE(guardrail[0].timestamp.empty());
  const auto checkpoint = store.query("n1", "checkpoint");
  ASSERT_EQ(checkpoint.size(), 1u);
  EXPECT_EQ(checkpoint[0].trace_id.size(), 36u);
  EXPECT_FALSE(checkpoint[0].score.has_value());
  EXPECT_TRUE(store.query("n1", "", "load").empty());
  EXPECT_EQ(store.query("n1", "", "", 1).size(), 1u);

  db().get_connection().execute(
      "UPDATE engine_traces SET violations = 'not json' WHERE trace_id = 'r1'");
  db().get_connection().commit();
  EXPECT_TRUE(store.query("n1", "guardrail").empty());
}

}  // namespace
}  // namespace vellumor::engine
