// The structured-JSON loop traced end to end: a real model service against the
// fake model server, spans in `ai_trace_spans` of a real database file.

#include "application/ai/trace_parser_spans.h"

#include <gtest/gtest.h>

#include "application/ai/structured_json.h"
#include "application/ai/tension_scoring_contract.h"
#include "engine/infrastructure/sqlite_trace_store.h"
#include "infrastructure/llm/dynamic_llm_service.h"
#include "infrastructure/llm/llm_database_fixture.h"
#include "infrastructure/llm/profiles/presets.h"
#include "infrastructure/llm/provider_test_support.h"
#include "infrastructure/llm/trace/trace_values.h"
#include "support/scoped_env.h"

namespace vellumor::ai {
namespace {

using nlohmann::ordered_json;
using namespace llm::test;

// The scripted first answer holds no JSON, so attempt 1 must fail to parse and the loop has to ask
// the model again.
constexpr char kNotJson[] = "好的，这是评分";
constexpr char kScores[] = R"({"plot_tension": 80, "emotional_tension": 60, "pacing_tension": 50})";

// One OpenAI-compatible profile against the fake server.
class FakeServerProfile : public llm::ProfileSource {
 public:
  // The "/v1" added here, with the legacy chat-completions switch, leads requests to the
  // "/v1/chat/completions" path the fixture scripts. The key literal is searched for again in
  // NoColumnHoldsTheKey, so change both together or that test checks nothing.
  explicit FakeServerProfile(const FakeModelServer& server) {
    profile_.id = "p1";
    profile_.name = "测试配置";
    profile_.base_url = server.base_url() + "/v1";
    profile_.api_key = "sk-abcdefgh-1";
    profile_.model = "fake-model";
    profile_.use_legacy_chat_completions = true;
  }
  llm::LLMControlConfig get_config() override {
    llm::LLMControlConfig config;
    config.profiles = {profile_};
    config.active_profile_id = profile_.id;
    return config;
  }
  std::optional<llm::LLMProfile> resolve_active_profile() override {
    return llm::resolve_profile(profile_);
  }

 private:
  llm::LLMProfile profile_;
};

// Every test gets its own scripted server and a store on the fixture's database, so the rows read
// back come from real service calls through the real loop.
class TraceParserSpansTest : public LlmDatabaseTest {
 protected:
  TraceParserSpansTest() {
    // The replies are served in order: the unparsable text to the first call, the valid scores to
    // the second. A test that gets a payload has therefore been through one retry.
    server_.on("POST", "/v1/chat/completions",
               {Reply::json(wire::chat_answer(kNotJson)), Reply::json(wire::chat_answer(kScores))});
  }

  // With a null sink the loop's spans go through the process-wide recorder; a given sink sends
  // them to the recorder it was built on.
  std::optional<TensionScoringLlmPayload> score(domain::LLMService& service, ParserSpanSink* sink) {
    StructuredJsonOptions options;
    options.spans = sink;
    return structured_json_generate<TensionScoringLlmPayload>(
        service, domain::Prompt("你是评分员。", "为这一章打分。"), domain::GenerationConfig(),
        options);
  }

  // The process-wide recorder must not outlive the temp database.
  void TearDown() override { llm::set_trace_store_for_process(nullptr); }

  // Ordering by id gives insertion order, which the checks by row index rely on.
  persistence::Rows spans() { return rows("SELECT * FROM ai_trace_spans ORDER BY id"); }

  llm::TraceScope fresh_task_{nullptr};
  // Declaration order matters from here on: profiles_ reads the server's base URL while it is
  // constructed, and factory_ is built on profiles_.
  FakeModelServer server_;
  FakeServerProfile profiles_{server_};
  llm::LLMProviderFactory factory_{profiles_};
  std::shared_ptr<engine::SqliteTraceStore> store_ =
      std::make_shared<engine::SqliteTraceStore>(db());
};

// Spans of the model calls and of the parser share the caller's trace.
TEST_F(TraceParserSpansTest, LoopWithoutASinkFilesEveryStepUnderTheCurrentTrace) {
  // The process-wide recorder takes its state from the environment of the run, so with tracing off
  // there would be no rows to check.
  if (!llm::get_trace_recorder().enabled())
    GTEST_SKIP() << "AI_TRACE_ENABLED switches tracing off here";
  llm::set_trace_store_for_process(store_);
  llm::TraceContext::Options opened;
  opened.novel_id = "n1";
  opened.stage = "analyst.tension.score";
  opened.stage_label = "张力评分";
  const llm::TracePtr trace = llm::ensure_trace(opened);

  llm::DynamicLLMService service(factory_);
  const auto payload = score(service, /*sink=*/nullptr);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->plot_tension, 80);

  const persistence::Rows stored = spans();
  std::vector<std::string> phases;
  for (const auto& row : stored) {
    // Joining phase and node type shows which side wrote each row, such as "llm_request/llm"
    // against "output_parsed/parser".
    phases.push_back(row["phase"].get<std::string>() + "/" + row["node_type"].get<std::string>());
    EXPECT_EQ(row["trace_id"], trace->trace_id());
    EXPECT_EQ(row["novel_id"], "n1");
    EXPECT_EQ(row["stage"], "analyst.tension.score");
    EXPECT_EQ(row["stage_label"], "张力评分");
  }
  // Four rows per attempt: request, response and parse, then fallback_used after the failed parse
  // or schema_validated after the good one.
  EXPECT_EQ(phases,
            (std::vector<std::string>{"llm_request/llm", "llm_response/llm", "output_parsed/parser",
                                      "fallback_used/parser", "llm_request/llm", "llm_response/llm",
                                      "output_parsed/parser", "schema_validated/parser"}));
  // Stops the test here on a wrong count, since rows 2 and 7 are indexed below.
  ASSERT_EQ(stored.size(), 8u);

  const auto& parsed = stored[2];
  EXPECT_EQ(parsed["response_hash"], llm::content_hash(kNotJson));
  // The column holds JSON text, so a plain string is stored with quotes and must be parsed before
  // it is compared.
  EXPECT_EQ(ordered_json::parse(parsed["response_full"].get<std::string>()), kNotJson);
  EXPECT_EQ(ordered_json::parse(parsed["response_preview"].get<std::string>()), kNotJson);
  EXPECT_FALSE(parsed["error"].is_null());
  const ordered_json metadata = ordered_json::parse(parsed["metadata"].get<std::string>());
  // cleaned_hash equals the hash of the raw answer because cleaning finds nothing to strip from
  // this text.
  EXPECT_EQ(metadata, (ordered_json{{"schema_model", "TensionScoringLlmPayload"},
                                    {"attempt", 1},
                                    {"parse_success", false},
                                    {"cleaned_hash", llm::content_hash(kNotJson)}}));
  // The model service's answer and the parser's view of it hash alike.
  EXPECT_EQ(stored[1]["response_hash"], parsed["response_hash"]);

  // The last row hashes the parsed object rather than the reply's text, hence the parse before
  // content_hash.
  const auto& validated = stored[7];
  EXPECT_EQ(validated["response_hash"], llm::content_hash(ordered_json::parse(kScores)));
  EXPECT_EQ(ordered_json::parse(validated["response_full"].get<std::string>()),
            ordered_json::parse(kScores));
  EXPECT_TRUE(validated["error"].is_null());
  EXPECT_EQ(ordered_json::parse(validated["metadata"].get<std::string>())["valid"], true);
}

// A keyed profile's calls leave neither the key nor an Authorization header in
// any preview, full-text or metadata column.
TEST_F(TraceParserSpansTest, NoColumnHoldsTheKey) {
  if (!llm::get_trace_recorder().enabled())
    GTEST_SKIP() << "AI_TRACE_ENABLED switches tracing off here";
  llm::set_trace_store_for_process(store_);
  llm::TraceContext::Options opened;
  opened.novel_id = "n1";
  llm::ensure_trace(opened);
  llm::DynamicLLMService service(factory_);
  ASSERT_TRUE(score(service, /*sink=*/nullptr).has_value());

  const persistence::Rows stored = spans();
  // Without this the loop below would pass on an empty table.
  ASSERT_FALSE(stored.empty());
  for (const auto& row : stored) {
    for (const auto& [column, value] : row.items()) {
      if (!value.is_string()) continue;
      const std::string text = value.get<std::string>();
      EXPECT_EQ(text.find("sk-abcdefgh-1"), std::string::npos) << column;
      // The middle of the key is searched for as well, so a key stored with its prefix or ending
      // cut off still fails.
      EXPECT_EQ(text.find("abcdefgh"), std::string::npos) << column;
      EXPECT_EQ(text.find("Authorization"), std::string::npos) << column;
      EXPECT_EQ(text.find("Bearer"), std::string::npos) << column;
    }
  }
}

TEST_F(TraceParserSpansTest, SwitchedOffTheLoopLeavesNoRows) {
  ScopedEnv env;
  // The spaces and the capital letter are deliberate: the switch has to be recognised in spite of
  // both.
  env.set("AI_TRACE_ENABLED", " Off ");
  // A recorder of its own, with a working store behind it, so that an empty table can only come
  // from the switch.
  llm::TraceRecorder recorder([this] { return store_; });
  llm::DynamicLLMService service(factory_, &recorder);
  // Service and sink share the recorder, so both sources of spans are covered.
  TraceParserSpanSink sink(&recorder);
  ASSERT_TRUE(score(service, &sink).has_value());
  // Two requests prove that the retry still ran with tracing off.
  EXPECT_EQ(server_.count("/v1/chat/completions"), 2u);
  EXPECT_TRUE(spans().empty());
}

}  // namespace
}  // namespace vellumor::ai
