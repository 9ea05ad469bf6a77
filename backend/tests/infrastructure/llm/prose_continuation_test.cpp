// Prose a model stopped midway, continued from where it stopped: the joins of
// a continuation to the text before it, and whole calls through the answer
// gate over a real provider against the fake model server (cut at the length
// stop, dropped, always cut, a continuation that fails, a structured answer
// that is never continued).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "fake_model_server/damage.h"
#include "infrastructure/llm/answer_gate.h"
#include "infrastructure/llm/llm_errors.h"
#include "infrastructure/llm/prose_continuation.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "provider_test_support.h"

namespace vellumor::llm {
namespace {

using namespace test;
namespace damage = fake_model::damage;

constexpr const char* kFirst = "夜色压着城墙，沈舟提灯走过长街。\n\n风从北面来，带着雪的";
constexpr const char* kRest = "味道。他停在城门下，回头看了一眼来路。";

// The continuation streamed in small pieces, as a model sends it.
std::string joined(std::string_view written, std::string_view continuation) {
  ContinuationJoiner joiner(written);
  std::string out;
  for (const auto& piece : damage::pieces_of(std::string(continuation), 9))
    out += joiner.feed(piece);
  return out + joiner.finish();
}

TEST(ProseContinuationTest, TheContinuationLosesItsCourtesyLineAndWhatItWroteTwice) {
  const struct {
    const char* name;
    const char* continuation;
    const char* expected;
  } kCases[] = {
      {"plain", "味道。他停在城门下。", "味道。他停在城门下。"},
      {"courtesy line", "好的，下面接着写：\n\n味道。他停在城门下。", "味道。他停在城门下。"},
      {"continuation opener", "接着上文：\n味道。他停在城门下。", "味道。他停在城门下。"},
      {"repeats its last words", "风从北面来，带着雪的味道。他停在城门下。",
       "味道。他停在城门下。"},
      {"repeats the whole end", "风从北面来，带着雪的", ""},
      {"courtesy then repetition", "好的，继续：\n带着雪的味道。", "味道。"},
      // Two characters in common are the prose's own words, not a repetition.
      {"short coincidence", "的的确确，他停下了。", "的的确确，他停下了。"},
      // A first line that opens like a reply but is prose stays.
      {"prose opening like a reply", "当然，下面的人都不知道。", "当然，下面的人都不知道。"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(joined(kFirst, c.continuation), c.expected) << c.name;
  }
}

TEST(ProseContinuationTest, TheRequestCarriesTheInstructionsAndTheTail) {
  const domain::Prompt original("系统说明", "写第一章");
  const std::string long_text = std::string(kFirst) + std::string(2000, 'x');
  const domain::Prompt request = continuation_prompt(original, long_text);
  EXPECT_EQ(request.system(), "系统说明");
  EXPECT_EQ(request.user().rfind("写第一章", 0), 0u);
  EXPECT_NE(request.user().find(kContinuationMarker), std::string::npos);
  EXPECT_NE(request.user().find(std::string(kContinuationTailChars, 'x')), std::string::npos);
  EXPECT_EQ(request.user().find(kFirst), std::string::npos) << "only the tail, not the whole text";
}

// A model on loopback whose fresh answers are `first` (cut as the test says)
// and whose continuations follow their own script.
class ContinuedCallTest : public ::testing::Test {
 protected:
  void script(damage::Damaged first, std::vector<damage::Damaged> continuations) {
    server_.on("POST", "/v1/chat/completions", [=, this](const RecordedRequest& request) {
      const bool stream = request.json().value("stream", false);
      if (request.body.find(kContinuationMarker) == std::string::npos)
        return damage::chat_reply(first, stream);
      const std::size_t index = std::min<std::size_t>(continued_++, continuations.size() - 1);
      if (continuations[index].text.empty())
        return Reply::json(wire::error_body("overloaded"), 500);
      return damage::chat_reply(continuations[index], stream);
    });
  }
  std::shared_ptr<domain::LLMService> gate() {
    Settings settings = settings_for(server_);
    settings.use_legacy_chat_completions = true;
    return std::make_shared<GatedLLMService>(std::make_shared<OpenAIProvider>(std::move(settings)));
  }
  static domain::GenerationConfig prose() {
    domain::GenerationConfig config;
    config.continue_cut_prose = true;
    return config;
  }
  // The streamed text and the failure's kept text ("" without a failure).
  std::pair<std::string, std::optional<std::string>> stream(
      const domain::GenerationConfig& config) {
    std::string seen;
    try {
      gate()->stream_generate(prompt(), config, [&](std::string_view piece) {
        seen.append(piece);
        return true;
      });
    } catch (const AnswerCutOffError& cut) {
      EXPECT_EQ(cut.partial_text(), seen) << "the failure keeps what the reader saw";
      return {seen, cut.partial_text()};
    }
    return {seen, std::nullopt};
  }

  FakeModelServer server_;
  std::atomic<std::size_t> continued_{0};
};

TEST_F(ContinuedCallTest, ALengthStopOrADroppedStreamIsContinuedIntoTheWholeText) {
  const std::string whole = std::string(kFirst) + kRest;
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped" : "length stop");
    server_.clear_requests();
    continued_ = 0;
    script(damage::Damaged{kFirst, !dropped, dropped},
           {damage::Damaged{"好的，接着写：\n带着雪的" + std::string(kRest)}});
    const auto [seen, cut] = stream(prose());
    EXPECT_FALSE(cut) << *cut;
    EXPECT_EQ(seen, whole);
    const auto requests = server_.requests("/v1/chat/completions");
    ASSERT_EQ(requests.size(), 2u);
    const std::string asked = requests[1].json()["messages"][1]["content"];
    EXPECT_NE(asked.find("用户请求"), std::string::npos) << "the same request";
    EXPECT_NE(asked.find("带着雪的"), std::string::npos) << "the tail of what was written";
  }
  // A whole answer is continued the same way.
  server_.clear_requests();
  continued_ = 0;
  script(damage::Damaged{kFirst, true}, {damage::Damaged{kRest}});
  EXPECT_EQ(gate()->generate(prompt(), prose()).content, whole);
}

TEST_F(ContinuedCallTest, AModelThatAlwaysCutsIsCalledABoundedNumberOfTimesAndStaysCutOff) {
  script(damage::Damaged{kFirst, true},
         {damage::Damaged{"又写了一句，", true}, damage::Damaged{"再写一句，", true}});
  const auto [seen, cut] = stream(prose());
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, std::string(kFirst) + "又写了一句，再写一句，");
  EXPECT_EQ(server_.count("/v1/chat/completions"), 1u + kMaxProseContinuations);

  server_.clear_requests();
  continued_ = 0;
  try {
    gate()->generate(prompt(), prose());
    ADD_FAILURE() << "a text still cut off is no answer";
  } catch (const AnswerCutOffError& error) {
    EXPECT_NE(std::string(error.what()).find("输出长度上限"), std::string::npos);
  }
  EXPECT_EQ(server_.count("/v1/chat/completions"), 1u + kMaxProseContinuations);
}

TEST_F(ContinuedCallTest,
       AFailedContinuationLeavesTheTextCutOffAndStructuredAnswersAreNeverContinued) {
  script(damage::Damaged{kFirst, true}, {damage::Damaged{""}});  // the continuation answers 500
  const auto [seen, cut] = stream(prose());
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, kFirst);
  // The answer, then the one continuation, whose refused opening (a 500
  // passes by itself) the client tried three times; it is not continued again.
  EXPECT_EQ(server_.count("/v1/chat/completions"), 4u);

  server_.clear_requests();
  const auto [plain_seen, plain_cut] = stream(domain::GenerationConfig());
  EXPECT_TRUE(plain_cut);
  EXPECT_EQ(server_.count("/v1/chat/completions"), 1u);
}

}  // namespace
}  // namespace vellumor::llm
