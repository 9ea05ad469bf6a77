// The prompt gateway traced into `ai_trace_spans` of a real database file.

#include "infrastructure/llm/trace/gateway_trace_recorder.h"

#include <gtest/gtest.h>

#include "engine/infrastructure/sqlite_trace_store.h"
#include "infrastructure/llm/trace/trace_recorder.h"
#include "infrastructure/llm/trace/trace_values.h"
#include "infrastructure/prompts/prompt_library_fixture.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/prompts/variables/variable_registry.h"
#include "support/scoped_env.h"

namespace vellumor::llm {
namespace {

using namespace infrastructure::prompts;
using nlohmann::ordered_json;

class GatewayTraceRecorderTest : public PromptLibraryTest {
 protected:
  // The base fixture provides manager_ and db_, so it must run before the node is created. The
  // spaces around the system text are there to be trimmed by the render.
  void SetUp() override {
    PromptLibraryTest::SetUp();
    manager_->create_node(manager_->create_template("作者").id, "chapter-summarizer", "摘要",
                          "  摘要助手  ", "写 {{ max_length }} 字：{{ content }}");
    registry_ = std::make_unique<PromptRegistry>(manager_.get(), nullptr, 300);
    variables_ = std::make_unique<VariableRegistry>(db_.get(), manager_.get());
    store_ = std::make_shared<engine::SqliteTraceStore>(*db_);
  }

  // Reads the environment's switch, as the process-wide recorder does.
  PromptGateway gateway(TraceRecorder& recorder) {
    // The gateway gets a plain pointer, so the fixture owns the recorder and keeps it alive until
    // the test ends. Holding unique_ptr means the recorders stay at their address when the vector
    // grows.
    recorders_.push_back(std::make_unique<GatewayTraceRecorder>(&recorder));
    return PromptGateway(registry_.get(), variables_.get(), recorders_.back().get());
  }

  // Ordered by id, the rows come in the order they were written, which the tests rely on when they
  // index into them.
  persistence::Rows spans() { return db_->fetch_all("SELECT * FROM ai_trace_spans ORDER BY id"); }

  // These columns hold JSON as text. A value that is absent is stored as the text null, since
  // get<std::string> would throw on an SQL NULL.
  static ordered_json json_column(const Json& row, const char* column) {
    return ordered_json::parse(row[column].get<std::string>());
  }

  // Starts each test without a current trace. A render leaves its trace current, so otherwise one
  // from an earlier test on this thread could be carried on.
  TraceScope fresh_task_{nullptr};
  std::unique_ptr<PromptRegistry> registry_;
  std::unique_ptr<VariableRegistry> variables_;
  std::shared_ptr<engine::SqliteTraceStore> store_;
  std::vector<std::unique_ptr<GatewayTraceRecorder>> recorders_;
};

TEST_F(GatewayTraceRecorderTest, RenderFilesItsStepsUnderOneTrace) {
  // The explicit flag turns recording on whatever the environment says.
  TraceRecorder recorder([this] { return store_; }, /*enabled=*/true);
  const PromptGateway traced = gateway(recorder);
  // The novel id is found under the key bookId too, and its surrounding spaces are removed: the
  // spans carry "n1".
  const auto result =
      traced.render(CHAPTER_SUMMARIZER_CONTRACT(), {{"content", "正文"}, {"bookId", " n1 "}});
  // The trace is still current after the render has returned, so its id can be compared with the
  // stored rows.
  const TracePtr trace = get_current_trace();
  ASSERT_NE(trace, nullptr);

  const persistence::Rows stored = spans();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& row : stored) {
    SCOPED_TRACE(row["phase"].get<std::string>());
    EXPECT_EQ(row["trace_id"], trace->trace_id());
    EXPECT_EQ(row["novel_id"], "n1");
    EXPECT_EQ(row["operation"], "prompt_render");
    EXPECT_EQ(row["node_id"], "chapter-summarizer");
    EXPECT_EQ(row["contract_key"], "chapter-summarizer");
    EXPECT_EQ(row["contract_version"], "1.0.0");
    EXPECT_EQ(row["node_type"], "prompt");
    // The hash and the full copy are taken from the variables the render answers, not from the map
    // passed in.
    EXPECT_EQ(row["variables_hash"], content_hash(result.variables));
    EXPECT_EQ(json_column(row, "variables_full"), result.variables);
    EXPECT_EQ(json_column(row, "variable_sources")[0]["name"], "content");
  }
  EXPECT_EQ(stored[0]["phase"], "variables_validated");
  EXPECT_EQ(stored[0]["source"], "config");
  // Variables are checked before there is a prompt, so the first span has none to store.
  EXPECT_EQ(json_column(stored[0], "prompt_full"), nullptr);
  EXPECT_EQ(json_column(stored[0], "metadata"),
            (ordered_json{{"variables_schema", "ChapterSummarizerVariables"}}));

  const auto& rendered = stored[1];
  EXPECT_EQ(rendered["phase"], "prompt_rendered");
  EXPECT_EQ(rendered["source"], "library");
  // The model service hashes the prompt it sends the same way.
  EXPECT_EQ(rendered["prompt_hash"], content_hash(prompt_to_hash_payload(result.prompt)));
  // The system text has lost its spaces, and max_length became 300 although the caller passed no
  // such variable.
  EXPECT_EQ(json_column(rendered, "prompt_full"),
            (ordered_json{{"system", "摘要助手"}, {"user", "写 300 字：正文"}}));
  EXPECT_EQ(json_column(rendered, "prompt_preview"), prompt_preview(result.prompt));
  EXPECT_EQ(json_column(rendered, "metadata")["prompt_source"], "registry");
}

TEST_F(GatewayTraceRecorderTest, FailedLookupLeavesAnErrorSpanWithARedactedPreview) {
  TraceRecorder recorder([this] { return store_; }, /*enabled=*/true);
  PromptContract contract;
  contract.node_key = "summary-act";
  const ordered_json variables{
      {"chapter_content", "整章正文"}, {"max_tokens", 100}, {"title", "第一章"}};
  // The contract names a node the library does not have. The exception still reaches the caller;
  // recording the error does not swallow it.
  EXPECT_THROW(gateway(recorder).render(contract, variables), PromptGatewayNodeMissingError);

  const persistence::Rows stored = spans();
  ASSERT_EQ(stored.size(), 2u);
  // The error is the second span, because the step before the lookup has already written its own.
  const auto& error = stored[1];
  EXPECT_EQ(error["phase"], "error");
  // rfind with position 0 can match at the start alone, so this checks the prefix.
  EXPECT_EQ(error["span_id"].get<std::string>().rfind("error-", 0), 0u);
  // The preview hides the chapter text and also the number max_tokens, but shows the title. The
  // full variables are null in an error span, so the hidden values do not reappear in that column.
  EXPECT_EQ(json_column(error, "variables_preview"),
            (ordered_json{
                {"chapter_content", kRedacted}, {"max_tokens", kRedacted}, {"title", "第一章"}}));
  EXPECT_EQ(json_column(error, "variables_full"), nullptr);
  const ordered_json metadata = json_column(error, "metadata");
  EXPECT_EQ(metadata["stage"], "prompt_lookup");
  EXPECT_EQ(metadata["error_type"], "PromptGatewayNodeMissingError");
}

TEST_F(GatewayTraceRecorderTest, SwitchedOffRenderWritesNothingButStillOpensTheTrace) {
  ScopedEnv env;
  // The switch must be set before the recorder is built without an explicit flag, as it then
  // follows the environment.
  env.set("AI_TRACE_ENABLED", "false");
  TraceRecorder recorder([this] { return store_; });
  gateway(recorder).render(CHAPTER_SUMMARIZER_CONTRACT(),
                           {{"content", "正文"}, {"novel_id", "n2"}});
  EXPECT_TRUE(spans().empty());
  // Switching off stops the writing of spans, not the trace: it still opens with its operation and
  // novel id, here given under the key novel_id.
  const TracePtr trace = get_current_trace();
  ASSERT_NE(trace, nullptr);
  EXPECT_EQ(trace->novel_id(), "n2");
  EXPECT_EQ(trace->operation(), "prompt_render");
}

}  // namespace
}  // namespace vellumor::llm
