// The AI session routes on the real program with the keyless mock model: the
// whole reviewed flow of a chapter, and every refusal the routes answer.

#include "interfaces/api/ai_invocations/ai_session_http.h"

namespace {

using Json = nlohmann::ordered_json;

class AiInvocationRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = new AiSessionBackend();
    ASSERT_TRUE(backend_->start()) << backend_->process().stderr_text();
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  static inline AiSessionBackend* backend_ = nullptr;
};

TEST_F(AiInvocationRoutesTest, ReviewedChapterFlowEndsWithTheChapterStoredAndOneCommit) {
  const auto& api = *backend_;
  api.create_novel("ai-flow");
  auto created = api.create(chapter_prose_request("ai-flow", 1));
  ASSERT_EQ(created.status, 200) << created.body.dump();
  EXPECT_EQ(created.body["next_action"], "pre_call_review_required");
  EXPECT_EQ(created.body["attempt"], nullptr);
  const Json& session = created.body["session"];
  EXPECT_EQ(session["policy"], "FULL_INTERACTIVE");
  EXPECT_EQ(session["status"], "awaiting_pre_call_review");
  EXPECT_NE(session["prompt_snapshot"]["prompt"]["user"].get<std::string>().find("守门人"), std::string::npos);
  EXPECT_EQ(session["output_bindings"].size(), 4u);
  const std::string id = session["id"];

  auto resumed = api.act(id, "resume", {{"resumed_by", "user"}});
  ASSERT_EQ(resumed.status, 200) << resumed.body.dump();
  EXPECT_EQ(resumed.body["next_action"], "generating");
  EXPECT_EQ(resumed.body["session"]["status"], "generating");
  EXPECT_EQ(resumed.body["attempt"]["status"], "running");

  auto ready = api.wait_for_action(id, "acceptance_required");
  EXPECT_EQ(ready.body["attempt"]["status"], "succeeded");
  EXPECT_FALSE(ready.body["attempt"]["content"].get<std::string>().empty());
  const std::string content = ready.body["attempt"]["content"];

  auto accepted = api.act(id, "accept", {{"attempt_id", ready.body["attempt"]["id"]}, {"accepted_by", "user"}});
  ASSERT_EQ(accepted.status, 200) << accepted.body.dump();
  EXPECT_EQ(accepted.body["next_action"], "commit_required");
  EXPECT_EQ(accepted.body["decision"]["decision"], "accepted");
  const std::string decision_id = accepted.body["decision"]["id"];

  auto committed = api.act(id, "commits", {{"decision_id", decision_id}});
  ASSERT_EQ(committed.status, 200) << committed.body.dump();
  EXPECT_EQ(committed.body["next_action"], "completed");
  EXPECT_EQ(committed.body["commit"]["status"], "succeeded");
  EXPECT_FALSE(committed.body["commit"]["steps"].empty());
  EXPECT_EQ(api.sql("SELECT content FROM chapters WHERE novel_id = 'ai-flow' AND number = 1"),
            std::vector<std::string>{content});

  // The same commit again answers the stored one and runs nothing anew.
  auto again = api.act(id, "commits", {{"decision_id", decision_id}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body["commit"]["id"], committed.body["commit"]["id"]);
  EXPECT_EQ(api.sql("SELECT COUNT(*) FROM ai_adoption_commits WHERE decision_id = '" + decision_id + "'"),
            std::vector<std::string>{"1"});

  auto read = api.get(id);
  EXPECT_EQ(read.body["next_action"], "completed");
  EXPECT_EQ(read.body["commit"]["id"], committed.body["commit"]["id"]);
  EXPECT_EQ(read.body["decision"]["id"], decision_id);
}

// The whole-chapter prose of the autopilot pauses before the call with the
// chapter's outline frozen into the prompt.
TEST_F(AiInvocationRoutesTest, AutopilotChapterProsePausesWithTheOutlineFrozen) {
  const auto& api = *backend_;
  api.create_novel("ai-autopilot-prose");
  auto created = api.create({{"operation", "autopilot.chapter.prose"},
                             {"node_key", "chapter-prose-generation"},
                             {"variables", {{"chapter_outline", "一、开篇切入点：渡口夜雨"}, {"target_words", 2500}}},
                             {"context", {{"novel_id", "ai-autopilot-prose"}, {"chapter_number", 1}, {"beat_index", 0}}},
                             {"policy", "AUTOPILOT_PAUSE"}});
  ASSERT_EQ(created.status, 200) << created.body.dump();
  EXPECT_EQ(created.body["session"]["status"], "awaiting_pre_call_review");
  EXPECT_EQ(created.body["next_action"], "pre_call_review_required");
  EXPECT_NE(created.body["session"]["prompt_snapshot"]["prompt"]["user"].get<std::string>().find("渡口夜雨"),
            std::string::npos);
}

TEST_F(AiInvocationRoutesTest, DirectPolicyAnswersEverythingAtOnce) {
  const auto& api = *backend_;
  api.create_novel("ai-direct");
  auto created = api.create(chapter_prose_request("ai-direct", 2, "DIRECT"));
  ASSERT_EQ(created.status, 200) << created.body.dump();
  EXPECT_EQ(created.body["next_action"], "completed");
  EXPECT_EQ(created.body["attempt"]["status"], "succeeded");
  EXPECT_EQ(created.body["decision"]["decision"], "accepted");
  EXPECT_EQ(created.body["commit"]["status"], "succeeded");
  EXPECT_EQ(created.body["session"]["metadata"]["input_variable_materialization"]["updated_by"], "create_invocation");
}

TEST_F(AiInvocationRoutesTest, RefusalsAnswerTheirStatusAndTextAndChangeNothing) {
  const auto& api = *backend_;
  api.create_novel("ai-refuse");
  const std::string review = api.create(chapter_prose_request("ai-refuse", 1)).body["session"]["id"];
  const auto done = api.create(chapter_prose_request("ai-refuse", 2, "DIRECT")).body;
  const std::string completed = done["session"]["id"];
  const std::string other_attempt = done["attempt"]["id"];
  const std::string base = "/api/v1/ai-invocations";

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    Json body;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"unknown session", "GET", base + "/missing", nullptr, 404, "invocation_session_not_found"},
      {"resume of unknown session", "POST", base + "/missing/resume", Json::object(), 404,
       "invocation_session_not_found"},
      {"unknown attempt", "POST", base + "/" + review + "/accept", {{"attempt_id", "missing"}}, 404,
       "invocation_attempt_not_found"},
      {"attempt of another session", "POST", base + "/" + review + "/reject", {{"attempt_id", other_attempt}}, 404,
       "invocation_attempt_not_found"},
      {"unknown decision", "POST", base + "/" + review + "/commits", {{"decision_id", "missing"}}, 404,
       "adoption_decision_not_found"},
      {"unpublished capability", "POST", base, {{"operation", "story.none"}, {"node_key", "nothing"}}, 404,
       "AI 调用能力未发布: operation=story.none, node_key=nothing"},
      {"contract of another node", "POST", base, {{"operation", "autopilot.chapter.audit"}, {"node_key", "other-node"}},
       409, "InvocationSpec publish failed: operation=autopilot.chapter.audit, node_key=other-node"},
      {"create with a hot temperature", "POST", base,
       [] {
         Json body = chapter_prose_request("ai-refuse", 3);
         body["config"] = {{"temperature", 3}};
         return body;
       }(),
       400, "Temperature must be between 0.0 and 2.0"},
      {"resume with a hot temperature", "POST", base + "/" + review + "/resume", {{"config", {{"temperature", 3}}}},
       400, "Temperature must be between 0.0 and 2.0"},
      {"resume with a negative budget", "POST", base + "/" + review + "/resume", {{"config", {{"max_tokens", -5}}}},
       400, "max_tokens must be greater than 0"},
      {"blank system draft", "PUT", base + "/" + review + "/prompt-draft", {{"system_template", "  "}}, 400,
       "System message cannot be empty"},
      {"blank system preview", "POST", base + "/" + review + "/prompt-draft/preview", {{"system_template", ""}}, 400,
       "System message cannot be empty"},
      {"draft of a completed session", "PUT", base + "/" + completed + "/prompt-draft", {{"system_template", "写。"}},
       400, "invocation_session_not_waiting_for_pre_call_review"},
      {"resume of a completed session", "POST", base + "/" + completed + "/resume", Json::object(), 400,
       "invocation_session_not_waiting_for_pre_call_review"},
      {"retry of a completed session", "POST", base + "/" + completed + "/retry", Json::object(), 400,
       "invocation_session_not_retryable"},
      {"variables of a completed session", "PUT", base + "/" + completed + "/variables", {{"values", {{"a", 1}}}}, 400,
       "invocation_session_variables_not_editable"},
      {"no values", "PUT", base + "/" + review + "/variables", {{"values", Json::object()}}, 400,
       "variable_values_required"},
      {"a value written before a refused one stays", "PUT", base + "/" + review + "/variables",
       {{"values", {{"chapter_outline", "改走水路。"}, {"nope", 1}}}}, 400, "variable_binding_not_found:nope"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const auto answer = api.call(test_case.method, test_case.path, test_case.body);
    EXPECT_EQ(answer.status, test_case.status) << answer.body.dump();
    EXPECT_EQ(answer.body["detail"], test_case.detail);
    EXPECT_EQ(answer.body["message"], test_case.detail);
    EXPECT_EQ(answer.body["success"], false);
  }

  const auto invalid = api.create({{"node_key", "chapter-prose-generation"}});
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(invalid.body["message"], "Validation failed");

  // Every refusal left the session as it was; the value written before the
  // refused entry is in the Hub, so the live plan shows it.
  const auto after = api.get(review);
  EXPECT_EQ(after.body["session"]["status"], "awaiting_pre_call_review");
  EXPECT_EQ(after.body["session"]["attempts"], Json::array());
  EXPECT_EQ(after.body["session"]["variable_plan"]["aliases"]["chapter_outline"], "改走水路。");
  EXPECT_EQ(api.sql("SELECT status FROM ai_invocation_sessions WHERE id = '" + review + "'"),
            std::vector<std::string>{"awaiting_pre_call_review"});
}

TEST_F(AiInvocationRoutesTest, VariableUpdateAndDraftSaveRenderTheNextCall) {
  const auto& api = *backend_;
  api.create_novel("ai-edit");
  const std::string id = api.create(chapter_prose_request("ai-edit", 1)).body["session"]["id"];

  auto updated = api.act(id, "variables", {{"values", {{"chapter.outline", "城门失火。"}}}, {"updated_by", "作者"}}, "PUT");
  ASSERT_EQ(updated.status, 200) << updated.body.dump();
  EXPECT_EQ(updated.body["next_action"], "pre_call_review_required");
  EXPECT_EQ(updated.body["variable_writes"][0]["alias"], "chapter_outline");
  EXPECT_EQ(updated.body["variable_writes"][0]["context_key"], "novel_id:ai-edit|chapter_number:1");
  EXPECT_NE(updated.body["session"]["prompt_snapshot"]["prompt"]["user"].get<std::string>().find("城门失火"),
            std::string::npos);

  auto preview = api.act(id, "prompt-draft/preview", {{"system_template", "你是冷峻的执笔者。"}});
  ASSERT_EQ(preview.status, 200) << preview.body.dump();
  EXPECT_EQ(preview.body["prompt_snapshot"]["prompt"]["system"], "你是冷峻的执笔者。");
  // A preview saves nothing: the next read renders the frozen template again.
  EXPECT_NE(api.get(id).body["session"]["prompt_snapshot"]["prompt"]["system"], "你是冷峻的执笔者。");

  auto saved = api.act(id, "prompt-draft", {{"system_template", "你是冷峻的执笔者。"}}, "PUT");
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_EQ(saved.body["next_action"], "pre_call_review_required");
  const Json snapshot = api.get(id).body["session"]["prompt_snapshot"];
  EXPECT_EQ(snapshot["draft_prompt"]["system"], "你是冷峻的执笔者。");
  EXPECT_EQ(snapshot["prompt"]["system"], "你是冷峻的执笔者。");
}

}  // namespace
