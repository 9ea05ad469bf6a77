/*
 * Drives the loop that asks a model for JSON, repairs and validates the answer, and asks again
 * with feedback when it is unusable. ScriptedModel plays the answers or failures in order and
 * keeps each prompt and configuration it received, while RecordingSink keeps the spans the loop
 * reports. The fixture joins both with a sleep function that only notes the delay, so retry timing
 * is checked without waiting. Tests then compare the number of calls, the prompts, the waits and
 * the order of the spans. Span positions are used as indexes, so an additional span in the loop
 * shifts them.
 */
#include "application/ai/structured_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "application/ai/chapter_state_contract.h"
#include "application/ai/tension_scoring_contract.h"

namespace vellumor::ai {
namespace {

using nlohmann::ordered_json;

constexpr char kValidScores[] =
    R"({"plot_tension": 80, "emotional_tension": 60, "pacing_tension": 50})";
constexpr char kUser[] = "为这一章打分。";

// A model behind the real port that answers from a script: each step is an
// answer, or a failure when it starts with "!" (the rest is the error text).
class ScriptedModel : public domain::LLMService {
 public:
  explicit ScriptedModel(std::vector<std::string> steps, bool example = false)
      : steps_(std::move(steps)), example_(example) {}

  domain::GenerationResult generate(const domain::Prompt& prompt,
                                    const domain::GenerationConfig& config) override {
    // Recording comes before any throw, so calls that fail are counted as well. It also means
    // calls() already includes the current call, hence the "- 1" below: the first call reads step
    // 0.
    prompts.push_back(prompt);
    configs.push_back(config);
    if (calls() > steps_.size()) throw std::logic_error("script exhausted");
    const std::string& step = steps_[calls() - 1];
    if (step.starts_with("!")) throw std::runtime_error(step.substr(1));
    domain::GenerationResult result(step, domain::TokenUsage(1, 1));
    // Marks the answer as coming from the example model, which the loop treats differently when
    // the answer is unusable.
    result.example = example_;
    return result;
  }

  void stream_generate(const domain::Prompt&, const domain::GenerationConfig&,
                       const domain::TextSink&) override {
    throw std::logic_error("not used by the loop");
  }

  std::size_t calls() const { return prompts.size(); }

  std::vector<domain::Prompt> prompts;
  std::vector<domain::GenerationConfig> configs;

 private:
  std::vector<std::string> steps_;
  bool example_;
};

class RecordingSink : public ParserSpanSink {
 public:
  void record(const ParserSpan& span) noexcept override { spans.push_back(span); }

  // "phase" or "phase:stage" per span, in order.
  std::vector<std::string> phases() const {
    // Adding the stage separates spans of the same phase, such as "error:exhausted" and
    // "error:llm_generate".
    std::vector<std::string> out;
    for (const ParserSpan& span : spans) {
      out.push_back(span.metadata.contains("stage")
                        ? span.phase + ":" + span.metadata["stage"].get<std::string>()
                        : span.phase);
    }
    return out;
  }

  std::vector<ParserSpan> spans;
};

class StructuredJsonTest : public ::testing::Test {
 protected:
  std::optional<TensionScoringLlmPayload> run_tension(ScriptedModel& model,
                                                      int max_retries = DEFAULT_MAX_RETRIES) {
    return structured_json_generate<TensionScoringLlmPayload>(model, prompt_, config_,
                                                              options(max_retries));
  }

  // The options point at sink_ and capture this, so they must not outlive the fixture. Replacing
  // sleep keeps the tests fast and stores each delay in milliseconds.
  StructuredJsonOptions options(int max_retries) {
    StructuredJsonOptions options;
    options.max_retries = max_retries;
    options.spans = &sink_;
    options.sleep = [this](std::chrono::milliseconds delay) { waits_.push_back(delay.count()); };
    return options;
  }

  // Shared by the tests, which compare later prompts with this exact user text to see what the
  // loop appended.
  domain::Prompt prompt_{"你是评分员。", kUser};
  domain::GenerationConfig config_{"", domain::kDefaultMaxOutputTokens, 0.2,
                                   tension_scoring_response_format()};
  RecordingSink sink_;
  std::vector<long> waits_;
};

TEST_F(StructuredJsonTest, CallCountFollowsMaxRetriesWithinTheLimit) {
  // The retry count is limited to the range 0 to 2 and one first call is added: -1 gives 1 call
  // and 10 gives 3. The largest int is included because adding one before limiting it would
  // overflow.
  const struct {
    int max_retries;
    std::size_t calls;
  } kCases[] = {{-1, 1}, {0, 1}, {1, 2}, {2, 3}, {10, 3}, {std::numeric_limits<int>::max(), 3}};
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.max_retries);
    // Four unusable answers are one more than the loop may ask for, so a call too many shows up in
    // the count.
    ScriptedModel model({"不是 JSON", "不是 JSON", "不是 JSON", "不是 JSON"});
    EXPECT_FALSE(run_tension(model, row.max_retries).has_value());
    EXPECT_EQ(model.calls(), row.calls);
  }
}

// The example model answers by the kind of prompt: a second call with
// feedback gets the same answer, so the first unusable one ends the loop; a
// usable one is taken as from any model.
TEST_F(StructuredJsonTest, ExampleAnswerIsAskedForOnce) {
  // Two further answers are scripted, so a count of 1 shows that the loop stopped by choice and
  // not because the script ran out.
  ScriptedModel unusable({"（示例）未配置模型", "不是 JSON", "不是 JSON"}, /*example=*/true);
  EXPECT_FALSE(run_tension(unusable).has_value());
  EXPECT_EQ(unusable.calls(), 1u);
  // There is no "fallback_used" span, since no second attempt is announced.
  EXPECT_EQ(sink_.phases(), (std::vector<std::string>{"output_parsed", "error:exhausted"}));
  EXPECT_EQ(sink_.spans[1].metadata["total_attempts"], 1);

  ScriptedModel usable({kValidScores}, /*example=*/true);
  ASSERT_TRUE(run_tension(usable).has_value());
  EXPECT_EQ(usable.calls(), 1u);
}

TEST_F(StructuredJsonTest, ValidSecondAnswerAfterFeedback) {
  ScriptedModel model({"[1, 2]", "```json\n" + std::string(kValidScores) + "\n```"});
  const std::optional<TensionScoringLlmPayload> payload = run_tension(model);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->plot_tension, 80);
  ASSERT_EQ(model.calls(), 2u);
  EXPECT_EQ(model.prompts[1].system(), "你是评分员。");
  // The note lists both parse errors: one from the plain parse and one from the attempt after
  // repair. The system prompt stays untouched.
  EXPECT_EQ(model.prompts[1].user(),
            std::string(kUser) +
                "\n\n【系统反馈】你上一次的输出格式有误，请修正后重新输出：\n"
                "- 根节点不是 JSON 对象，而是 array\n"
                "- 修复后根节点仍不是 JSON 对象，而是 array\n"
                "请只输出符合要求的 JSON 对象，不要包含其他文字。");
  // The configuration reaches every call unchanged.
  EXPECT_EQ(model.configs[1].response_format, tension_scoring_response_format());
  EXPECT_EQ(model.configs[1].temperature, 0.2);
  // The first answer never becomes an object, so it has no schema_validated span; validation
  // appears only after the second parse.
  EXPECT_EQ(sink_.phases(), (std::vector<std::string>{"output_parsed", "fallback_used",
                                                      "output_parsed", "schema_validated"}));
  EXPECT_EQ(sink_.spans[0].metadata["schema_model"], "TensionScoringLlmPayload");
  EXPECT_EQ(sink_.spans[0].metadata["parse_success"], false);
  EXPECT_EQ(sink_.spans[1].metadata["next_attempt"], 2);
  EXPECT_EQ(sink_.spans[3].metadata["valid"], true);
  EXPECT_FALSE(sink_.spans[3].error.has_value());
}

TEST_F(StructuredJsonTest, FeedbackNoteNeverStacks) {
  // The first answer breaks the range and the second lacks a member, so each round produces a
  // different error and a leftover note would be visible.
  ScriptedModel model({R"({"plot_tension": 500, "emotional_tension": 1, "pacing_tension": 1})",
                       R"({"plot_tension": 1, "emotional_tension": 1})", kValidScores});
  ASSERT_TRUE(run_tension(model).has_value());
  ASSERT_EQ(model.calls(), 3u);
  const std::string& third = model.prompts[2].user();
  // The note is attached to the original user text each time. The third prompt therefore mentions
  // the missing pacing_tension but no longer the score of 500.
  EXPECT_EQ(third,
            std::string(kUser) + structured_feedback_note({"pacing_tension: Field required"}));
  EXPECT_EQ(model.prompts[1].user(),
            std::string(kUser) + structured_feedback_note(
                                     {"plot_tension: Input should be less than or equal to 100"}));
}

TEST_F(StructuredJsonTest, SchemaFailureKeepsTwelveErrorsAndFeedsBackEight) {
  std::string answer = "{";
  // Builds 15 unknown members, extra0 to extra14, which exceeds both the limit on kept errors and
  // the smaller one on errors fed back.
  for (int index = 0; index < 15; ++index)
    answer += (index ? ", " : "") + ("\"extra" + std::to_string(index) + "\": 1");
  answer += "}";
  ScriptedModel model({answer, answer});
  // One retry means two calls, matching the two scripted answers.
  StructuredJsonOptions opts = options(1);
  EXPECT_FALSE(
      structured_json_generate<ChapterStateLlmPayload>(model, prompt_, config_, opts).has_value());

  // Validates the same answer directly, because the prompt and the spans show only the shortened
  // list. Twelve errors counted from zero end at extra11.
  const SchemaCheck<ChapterStateLlmPayload> check =
      validate_json_schema<ChapterStateLlmPayload>(ordered_json::parse(answer));
  ASSERT_EQ(check.errors.size(), 12u);
  EXPECT_EQ(check.errors[11], "extra11: Extra inputs are not permitted");

  const std::string& retried = model.prompts[1].user();
  // extra7 is the eighth error and the last one sent to the model; extra8 must be absent.
  EXPECT_NE(retried.find("- extra7: "), std::string::npos);
  EXPECT_EQ(retried.find("- extra8: "), std::string::npos);
  std::string first_eight;
  for (int index = 0; index < 8; ++index) {
    first_eight += (index ? "; " : "") +
                   ("extra" + std::to_string(index) + ": Extra inputs are not permitted");
  }
  // Both answers parse but fail validation. Only the first failure leads to fallback_used; the
  // last one ends in error:exhausted.
  EXPECT_EQ(sink_.phases(),
            (std::vector<std::string>{"output_parsed", "schema_validated", "fallback_used",
                                      "output_parsed", "schema_validated", "error:exhausted"}));
  // The spans carry the same eight errors as the feedback, joined with "; ".
  EXPECT_EQ(sink_.spans[1].error, first_eight);
  EXPECT_EQ(sink_.spans[2].error, first_eight);
  EXPECT_EQ(sink_.spans[5].metadata["total_attempts"], 2);
}

TEST_F(StructuredJsonTest, RetriesOnlyPassingModelFailures) {
  // Both failures are retryable and share the limit of three calls with unusable answers, so the
  // valid answer arrives on the last permitted call.
  ScriptedModel retried(
      {"!Failed to generate text: Error code: 429 - busy", "!Request timeout", kValidScores});
  EXPECT_TRUE(run_tension(retried).has_value());
  EXPECT_EQ(retried.calls(), 3u);
  EXPECT_EQ(waits_, (std::vector<long>{1500, 3000}));
  // A raised call leaves the prompt as it was.
  EXPECT_EQ(retried.prompts[2].user(), kUser);

  // waits_ belongs to the fixture and still holds the two delays from the first model.
  waits_.clear();
  // A status code at the very start of the text is not taken as retryable, so the valid second
  // step is never reached and nothing is waited for.
  ScriptedModel leading_status({"!429 Too Many Requests", kValidScores});
  EXPECT_FALSE(run_tension(leading_status).has_value());
  EXPECT_EQ(leading_status.calls(), 1u);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(StructuredJsonTest, PassingFailureOnTheLastCallEndsWithoutExhaustedSpan) {
  // The failure would be retryable, but it falls on the third and last call. The loop ends with
  // the model's own error, where an unusable last answer would have ended with error:exhausted.
  ScriptedModel model({"无效", "无效", "!Service Unavailable"});
  EXPECT_FALSE(run_tension(model).has_value());
  EXPECT_EQ(model.calls(), 3u);
  EXPECT_EQ(sink_.phases(),
            (std::vector<std::string>{"output_parsed", "fallback_used", "output_parsed",
                                      "fallback_used", "error:llm_generate"}));
  EXPECT_EQ(sink_.spans.back().error, "Service Unavailable");
  EXPECT_EQ(sink_.spans.back().metadata["attempt"], 3);
}

TEST(RetryRulesTest, MarkersAndDelays) {
  // Matching ignores case, as "Overloaded_Error" and "read TIMEOUT" show. A number alone is not
  // enough: "429" is refused here, although "Error code: 429 - busy" is retried in the test above.
  const struct {
    const char* text;
    bool retryable;
  } kCases[] = {
      {"Overloaded_Error: try later", true},
      {"Rate Limit reached", true},
      {"read TIMEOUT", true},
      {"temporarily unavailable", true},
      {"Connection reset by peer", true},
      {"HTTP 503", true},
      {"status 529", true},
      {"429", false},
      {"HTTP/1.1 400 bad request", false},
      {"code:500", false},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(is_retryable_llm_error(row.text), row.retryable);
  }
  // The delay starts at 1500 ms and doubles with each attempt, counted from zero. Attempt 3 would
  // reach 12000 ms, so the expected 8000 is the cap.
  EXPECT_EQ(retry_delay(0).count(), 1500);
  EXPECT_EQ(retry_delay(1).count(), 3000);
  EXPECT_EQ(retry_delay(2).count(), 6000);
  EXPECT_EQ(retry_delay(3).count(), 8000);
}

}  // namespace
}  // namespace vellumor::ai
