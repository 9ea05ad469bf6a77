// The planner's model road against the fake model server (Chat Completions
// streams) and the keyless mock, with the built-in prompt library seeded
// into a real database file.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/dag/plan/outline_planner.h"
#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "infrastructure/llm/providers/mock_provider.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "infrastructure/prompts/builtin_prompt_fixture.h"
#include "support/logging/log_capture.h"

namespace vellumor::application::chapter_craft {
namespace {

using Json = nlohmann::ordered_json;

// A single prose paragraph with no list marks and no blank line, so the planner finds no explicit
// structure in it and goes on to the model. Adding such marks would end the tests in
// "structured_outline" before a request is sent.
constexpr char kProseOutline[] = "林羽在渡口等船，雨越下越大。黑衣人出现，两人交手后林羽负伤逃走。";

// Joins a real OpenAIProvider to a local scripted server. A test first scripts its reply with
// stream_answer(), then calls the planner with request(), and can afterwards read the recorded
// requests back from server_.
class OutlinePlannerModelTest : public BuiltinPromptTest {
 protected:
  void SetUp() override {
    BuiltinPromptTest::SetUp();
    llm::Settings settings;
    settings.api_key = "sk-test-0123456789";
    settings.base_url = server_.base_url() + "/v1";
    settings.default_model = "fake-model";
    // Keeps the provider on /v1/chat/completions, the one route that stream_answer() scripts and
    // model_calls() counts.
    settings.use_legacy_chat_completions = true;
    model_ = std::make_shared<llm::OpenAIProvider>(settings);
  }
  // Each entry of pieces becomes part of one streamed chat answer. With break_off the reply is set
  // to break after its pieces, so a test can send complete text in a stream that still fails.
  void stream_answer(const std::vector<std::string>& pieces, bool break_off = false) {
    auto reply = fake_model::Reply::sse(fake_model::wire::chat_stream(pieces));
    reply.break_after_pieces = break_off;
    server_.on("POST", "/v1/chat/completions", {reply});
  }
  std::size_t model_calls() const { return server_.count("/v1/chat/completions"); }

  // A null model means the scripted provider, so passing nullptr can't produce a request without a
  // service; such a test has to clear llm_service afterwards. The prompt library gets plain
  // pointers from get(), so the request must not outlive the fixture.
  PlanRequest request(std::shared_ptr<domain::LLMService> model = nullptr) {
    PlanRequest value;
    value.llm_service = model ? std::move(model) : model_;
    value.prompt_library = {registry_.get(), manager_.get()};
    return value;
  }

  // Declared before model_ and therefore destroyed after it, so the fixture lets go of its
  // provider while the server still exists.
  fake_model::FakeModelServer server_;
  std::shared_ptr<llm::OpenAIProvider> model_;
};

TEST_F(OutlinePlannerModelTest, StreamedAnswerReachesTheCallbackPieceByPiece) {
  // No piece is valid JSON alone; only the joined text parses. Of the five list entries three
  // become atoms: two objects and one bare text. The one-character intent and the number 7 are
  // dropped.
  const std::vector<std::string> pieces = {
      R"({"atoms": [{"id": "b1", "intent": "渡口等船，雨势渐大", "weight": 1, "focus": "sensory", )",
      R"("transition_hint": "从雨声切入", "function": "setup", "cast_refs": [], "visible_action": "林羽收伞"}, )",
      R"({"intent": "黑衣人现身交手", "weight": 250, "type": "action"}, "林羽负伤逃走", {"intent": "短"}, 7]})"};
  stream_answer(pieces);
  std::vector<std::string> seen;
  PlanRequest ask = request();
  // Copies each view into its own string, because the viewed characters need not outlive the
  // callback.
  ask.emit_llm_delta = [&](std::string_view piece) { seen.emplace_back(piece); };
  const auto plan = build_chapter_execution_plan_async(kProseOutline, ask);

  EXPECT_EQ(seen, pieces);
  ASSERT_EQ(plan.atoms.size(), 3u);
  // Objects of ordered_json compare as sequences, so this check fixes the order of the keys as
  // well as their values.
  EXPECT_EQ(plan.provenance, (Json{{"node_hint", "planning_outline_partition"},
                                   {"mode", "llm_outline_decompose"},
                                   {"atom_count", 3}}));
  // The answer's transition_hint is stored as transition_from_prev, and the empty cast_refs list
  // leaves no key behind.
  EXPECT_EQ(plan.atoms[0].extensions, (Json{{"decomposition_mode", "llm_outline_decompose"},
                                            {"focus", "sensory"},
                                            {"transition_from_prev", "从雨声切入"},
                                            {"function", "setup"},
                                            {"visible_action", "林羽收伞"}}));
  // The second entry has no id, so its position supplies one.
  EXPECT_EQ(plan.atoms[1].id, "b2");
  // The answer's 250 is cut to the upper limit of 100.
  EXPECT_EQ(plan.atoms[1].weight, 100.0);
  // With no focus in the entry, its type is used instead.
  EXPECT_EQ(plan.atoms[1].extensions["focus"], "action");
  EXPECT_EQ(plan.atoms[2].intent, "林羽负伤逃走");
  EXPECT_EQ(plan.atoms[2].id, "b3");

  // The library prompt with the fixed contract block, at the planner's settings.
  const auto body = server_.requests("/v1/chat/completions").at(0).json();
  const std::string user = body["messages"][1]["content"];
  EXPECT_NE(user.find(kProseOutline), std::string::npos);
  // The request sets no target length, so the 2500 in the prompt comes from a default.
  EXPECT_NE(user.find("约 2500 字"), std::string::npos);
  EXPECT_NE(user.find("\n\n### 运行时导演合同字段（必须输出）\n"), std::string::npos);
  EXPECT_EQ(body["temperature"], 0.45);
}

// One atom can mean either an accepted answer or the fallback, so each case checks the mode along
// with the count.
TEST_F(OutlinePlannerModelTest, AnswersOfEveryShapeEndInAtomsOrTheSingleAtom) {
  struct Case {
    const char* name;
    std::string answer;
    std::size_t atoms;
    const char* mode;
  };
  // The accepted shapes include a list without the atoms wrapper, JSON behind a think block and a
  // code fence, and JSON after chatter with a trailing comma and its last brace missing. In the
  // "no usable intent" case one intent is too short, one entry has only a goal, and one is a list,
  // so nothing survives and the raw outline is used.
  const Case cases[] = {
      {"bare list of texts", R"(["渡口等船", "交手负伤"])", 2, "llm_outline_decompose"},
      {"fenced answer",
       "<think>先想想</think>\n```json\n{\"atoms\": [{\"intent\": \"渡口等船\", \"weight\": "
       "\"重\"}]}\n```",
       1, "llm_outline_decompose"},
      {"repaired answer", "好的：{\"atoms\": [{\"intent\": \"渡口等船\",}]", 1,
       "llm_outline_decompose"},
      {"garbage", "抱歉，我无法完成。", 1, "raw_outline_single"},
      {"root a number", "42", 1, "raw_outline_single"},
      {"atoms not a list", R"({"atoms": "渡口"})", 1, "raw_outline_single"},
      {"no usable intent", R"({"atoms": [{"intent": "短"}, {"goal": "旧字段"}, [1, 2]]})", 1,
       "raw_outline_single"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    stream_answer({test_case.answer});
    const auto plan = build_chapter_execution_plan_async(kProseOutline, request());
    EXPECT_EQ(plan.atoms.size(), test_case.atoms);
    EXPECT_EQ(plan.provenance["mode"], test_case.mode);
  }
  // A weight that is a text weighs 1.0.
  stream_answer(
      {R"({"atoms": [{"intent": "渡口等船", "weight": "重"}, {"intent": "交手", "weight": 0}]})"});
  const auto plan = build_chapter_execution_plan_async(kProseOutline, request());
  ASSERT_EQ(plan.atoms.size(), 2u);
  EXPECT_EQ(plan.atoms[0].weight, 1.0);
  // A weight of 0 ends at 1.0 too, not at zero.
  EXPECT_EQ(plan.atoms[1].weight, 1.0);
}

TEST_F(OutlinePlannerModelTest, BrokenStreamOrThrowingCallbackEndsInTheSingleAtomWithTheWarning) {
  LogCapture log;
  // Joined, the two pieces are complete, valid JSON. The fallback therefore comes from the broken
  // stream and not from a parse error.
  stream_answer({R"({"atoms": [{"intent": "渡口)", R"(等船"}]})"}, /*break_off=*/true);
  auto broken = build_chapter_execution_plan_async(kProseOutline, request());
  EXPECT_EQ(broken.provenance["mode"], "raw_outline_single");

  stream_answer({R"({"atoms": [{"intent": "渡口等船"}]})"});
  PlanRequest ask = request();
  // The exception must not escape the planner: it ends the model road, and its message has to turn
  // up in the warning.
  ask.emit_llm_delta = [](std::string_view) { throw std::runtime_error("前端已断开"); };
  const auto plan = build_chapter_execution_plan_async(kProseOutline, ask);
  EXPECT_EQ(plan.provenance["mode"], "raw_outline_single");
  EXPECT_EQ(plan.atoms.at(0).intent, kProseOutline);
  // One warning for the broken stream and one for the callback make the minimum of two.
  EXPECT_GE(log.count("outline LLM decomposition failed: "), 2u) << log.dump();
  EXPECT_TRUE(log.contains("outline LLM decomposition failed: 前端已断开")) << log.dump();
}

TEST_F(OutlinePlannerModelTest, CallerPromptIsSentUnchangedAndUseLlmFalseSendsNothing) {
  stream_answer({R"({"atoms": [{"intent": "渡口等船"}]})"});
  PlanRequest ask = request();
  ask.llm_system = "  自定义系统  ";
  ask.llm_user = "自定义用户文本";
  build_chapter_execution_plan_async(kProseOutline, ask);
  ASSERT_EQ(model_calls(), 1u);
  const auto body = server_.requests("/v1/chat/completions").at(0).json();
  // The blanks around the caller's system text are trimmed; the words themselves go out as given.
  EXPECT_EQ(body["messages"][0]["content"], "自定义系统");
  EXPECT_EQ(body["messages"][1]["content"], "自定义用户文本");

  ask.use_llm = false;
  const auto plan = build_chapter_execution_plan_async(kProseOutline, ask);
  // The request still holds a working provider and both custom prompts, so the count staying at 1
  // is due to use_llm alone.
  EXPECT_EQ(model_calls(), 1u);
  EXPECT_EQ(plan.provenance["mode"], "raw_outline_single");

  // Structure wins before the model is asked.
  ask.use_llm = true;
  // The numbered lines settle the plan although the model is enabled again, and the count below
  // stays at 1.
  EXPECT_EQ(build_chapter_execution_plan_async("1. 渡口\n2. 交手", ask).provenance["mode"],
            "structured_outline");
  EXPECT_EQ(model_calls(), 1u);
}

// The mock replaces the scripted provider in the request. Its answer must lead to the fallback,
// with the whole outline kept as the intent.
TEST_F(OutlinePlannerModelTest, KeylessMockLeavesTheOutlineAsOneAtom) {
  const auto plan = build_chapter_execution_plan_async(
      kProseOutline, request(std::make_shared<llm::MockProvider>()));
  ASSERT_EQ(plan.atoms.size(), 1u);
  EXPECT_EQ(plan.atoms[0].intent, kProseOutline);
  EXPECT_EQ(plan.provenance["mode"], "raw_outline_single");
}

TEST_F(OutlinePlannerModelTest, WithoutAModelServiceTheOutlineStaysOneAtom) {
  LogCapture log;
  PlanRequest ask = request();
  // Cleared after request(), which would have replaced a null model with the scripted one. A
  // missing service then takes the same logged fallback as a failed call.
  ask.llm_service = nullptr;
  const auto plan = build_chapter_execution_plan_async(kProseOutline, ask);
  EXPECT_EQ(plan.provenance["mode"], "raw_outline_single");
  EXPECT_TRUE(log.contains("outline LLM decomposition failed: no language-model service"))
      << log.dump();
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
