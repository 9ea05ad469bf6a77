/*
 * Writes spans into the ai_trace_spans table and reads the raw rows back, to pin down how JSON
 * values, plain values and absent ones are stored. One test goes through a TraceRecorder, which
 * fills in the record; the other hands the store a nearly empty record itself, on a table that
 * lacks some columns.
 */
#include "infrastructure/llm/trace/sqlite_ai_span_store.h"

#include <gtest/gtest.h>

#include "llm_database_fixture.h"

namespace vellumor::llm {
namespace {

using nlohmann::ordered_json;

class SqliteAiSpanStoreTest : public test::LlmDatabaseTest {
 protected:
  // Clears the current trace for each test, so a span cannot join a trace that an earlier test
  // left open.
  TraceScope fresh_task{nullptr};
};

TEST_F(SqliteAiSpanStoreTest, StoresSpansWithJsonColumnsAndDefaults) {
  auto store = std::make_shared<SqliteAiSpanStore>(db());
  TraceRecorder recorder([store] { return store; }, /*enabled=*/true);
  SpanFields fields;
  fields.prompt_preview = ordered_json{{"system", "系统"}, {"user", "用户"}};
  fields.token_input = 12;
  fields.metadata = {{"provider", "MockProvider"}};
  recorder.record_span({.phase = "llm_request", .novel_id = "n1", .stage = "audit.chapter.review", .fields = fields});

  auto stored = rows("SELECT * FROM ai_trace_spans");
  ASSERT_EQ(stored.size(), 1u);
  const auto& row = stored[0];
  EXPECT_EQ(row["novel_id"], "n1");
  EXPECT_EQ(row["phase"], "llm_request");
  EXPECT_EQ(row["stage"], "audit.chapter.review");
  // The column is compared as text, so the space after each colon and comma counts (a plain dump()
  // writes none), as do the key order and the unescaped Chinese.
  EXPECT_EQ(row["prompt_preview"], "{\"system\": \"系统\", \"user\": \"用户\"}");
  EXPECT_EQ(row["response_full"], "null");  // an absent JSON value is the JSON literal
  EXPECT_EQ(row["token_input"], 12);
  // An absent plain value is SQL NULL, unlike the JSON columns.
  EXPECT_TRUE(row["latency_ms"].is_null());
  EXPECT_EQ(row["metadata"], "{\"provider\": \"MockProvider\"}");
}

TEST_F(SqliteAiSpanStoreTest, OlderTableGainsTheLateColumns) {
  auto& connection = db().get_connection();
  // The fixture's table is replaced by one without stage, stage_label and response_full.
  connection.execute("DROP TABLE ai_trace_spans");
  connection.execute(
      "CREATE TABLE ai_trace_spans (id INTEGER PRIMARY KEY AUTOINCREMENT, trace_id TEXT NOT NULL, span_id TEXT NOT "
      "NULL, parent_span_id TEXT, novel_id TEXT NOT NULL DEFAULT '', operation TEXT NOT NULL DEFAULT 'ai_call', phase "
      "TEXT NOT NULL, node_id TEXT, node_type TEXT, contract_key TEXT, contract_version TEXT, source TEXT, model TEXT, "
      "generation_profile TEXT, variables_hash TEXT, variables_preview TEXT, prompt_hash TEXT, prompt_preview TEXT, "
      "response_hash TEXT, response_preview TEXT, token_input INTEGER, token_output INTEGER, latency_ms INTEGER, error "
      "TEXT, metadata TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL)");
  connection.commit();
  // Built only now, so that neither its construction nor its first write can have met the
  // fixture's table.
  SqliteAiSpanStore store(db());
  store.record_ai_span(ordered_json{{"phase", "error"}, {"stage_label", "标签"}});
  auto stored = rows("SELECT trace_id, operation, stage_label, metadata FROM ai_trace_spans");
  ASSERT_EQ(stored.size(), 1u);
  // The record names no trace_id and the column is NOT NULL without a default, so the store has to
  // make one: 32 hex digits and 4 hyphens.
  EXPECT_EQ(stored[0]["trace_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(stored[0]["operation"], "ai_call");
  EXPECT_EQ(stored[0]["stage_label"], "标签");
  EXPECT_EQ(stored[0]["metadata"], "{}");
}

}  // namespace
}  // namespace vellumor::llm
