/*
 * Feeds StateExtractorImpl raw model answers and checks that each becomes either a chapter state
 * or a StateExtractionError. A scripted model covers the answer formats and keeps the prompt and
 * settings it was called with. A fake HTTP server then runs the same path through a real provider,
 * and the mock provider stands for a setup without a key. The node's prompt comes from the
 * fixture's registry in each case.
 */
#include "application/analysis/state_extractor.h"

#include <gtest/gtest.h>

#include "application/analysis/analysis_fixture.h"
#include "infrastructure/llm/provider_test_support.h"
#include "infrastructure/llm/providers/mock_provider.h"
#include "infrastructure/llm/providers/openai_provider.h"

namespace vellumor::application {
namespace {

class StateExtractorTest : public AnalysisTest {
 protected:
  // Builds a fresh model and extractor for each answer. model_ keeps the scripted model alive
  // after the extractor is gone, so a test can still read its prompts and configs; each call
  // replaces it, so they belong to the last answer only.
  domain::ChapterState extract(const std::string& answer) {
    auto model = std::make_shared<ScriptedAnalysisModel>(std::vector<std::string>{answer});
    model_ = model;
    StateExtractorImpl extractor(model, "state-model", registry_.get());
    return extractor.extract_chapter_state("林舟夜探渡口。");
  }
  std::shared_ptr<ScriptedAnalysisModel> model_;
};

TEST_F(StateExtractorTest, RepliesThatMeetTheContractBecomeStates) {
  struct Case {
    const char* name;
    std::string answer;
    std::size_t characters;
    std::size_t events;
  };
  // Absent lists count as empty, text around the fence is ignored, and an array holding one object
  // is read as that object. The character in the second case has no name and is still counted.
  const Case kCases[] = {
      {"empty object", "{}", 0, 0},
      {"fenced with prose around",
       "好的，结果如下：\n```json\n{\"new_characters\": [{\"description\": \"船娘\"}], \"events\": "
       "[]}\n```\n以上。",
       1, 0},
      {"array of one object", R"([{"events": [{"description": "夜探"}, {"description": "遇袭"}]}])",
       0, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const domain::ChapterState state = extract(c.answer);
    EXPECT_EQ(state.new_characters.size(), c.characters);
    EXPECT_EQ(state.events.size(), c.events);
    EXPECT_TRUE(state.new_storylines.empty());
  }
  // One call over the whole text with the node's prompt, at temperature 0.3.
  ASSERT_EQ(model_->prompts.size(), 1u);
  EXPECT_NE(model_->prompts[0].user().find("林舟夜探渡口。"), std::string::npos);
  EXPECT_NE(model_->prompts[0].system().find("章节状态登记员"), std::string::npos);
  EXPECT_DOUBLE_EQ(model_->configs[0].temperature, 0.3);
  EXPECT_EQ(model_->configs[0].model, "state-model");
}

TEST_F(StateExtractorTest, RepliesOutsideTheContractAreErrors) {
  // Three different refusals: a key the contract does not know beside a valid list, prose with no
  // object in it, and a string where a list belongs.
  for (const std::string answer : {R"({"events": [], "summary": "本章很好"})",
                                   "这一章没有什么变化。", R"({"events": "夜探"})"}) {
    SCOPED_TRACE(answer);
    try {
      extract(answer);
      ADD_FAILURE() << "accepted";
    } catch (const ports::StateExtractionError& error) {
      // Searching backwards from position 0 can only match at the very start, so a result of 0
      // means the message begins with this prefix.
      EXPECT_EQ(std::string(error.what()).rfind("章节状态 LLM 输出未通过契约校验: ", 0), 0u)
          << error.what();
    }
  }
}

// A real provider over the wire: the answer arrives as a chat completion with
// prose around the fenced object, and the request carries the node's prompt.
TEST_F(StateExtractorTest, AStateComesBackFromAModelOverTheWire) {
  llm::test::FakeModelServer server;
  server.on("POST", "/v1/chat/completions",
            {llm::test::Reply::json(llm::test::wire::chat_answer(
                "结果：\n```json\n{\"new_characters\": [{\"name\": \"沈雁\", \"description\": "
                "\"船娘\"}], "
                "\"events\": [{\"description\": \"夜探渡口\"}]}\n```"))});
  llm::Settings settings = llm::test::settings_for(server);
  // Sends the call to the chat completions endpoint, the one path the server has an answer for.
  settings.use_legacy_chat_completions = true;
  StateExtractorImpl extractor(std::make_shared<llm::OpenAIProvider>(settings), "fake-model",
                               registry_.get());
  const domain::ChapterState state =
      extractor.extract_chapter_state("林舟夜探渡口，遇见了船娘沈雁。");
  ASSERT_EQ(state.new_characters.size(), 1u);
  EXPECT_EQ(state.events.size(), 1u);
  const auto requests = server.requests("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  const auto body = requests[0].json();
  EXPECT_NE(body["messages"].back()["content"].get<std::string>().find("林舟夜探渡口"),
            std::string::npos);
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.3);
}

// Without a model key the mock answers; its answer is no chapter state.
TEST_F(StateExtractorTest, KeylessExtractionFailsInsteadOfPassingOffAState) {
  StateExtractorImpl extractor(std::make_shared<llm::MockProvider>(), "", registry_.get());
  EXPECT_THROW(extractor.extract_chapter_state("林舟夜探渡口，遇见了船娘沈雁。"),
               ports::StateExtractionError);
}

}  // namespace
}  // namespace vellumor::application
