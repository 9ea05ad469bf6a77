/*
 * Checks how a model's review of one chapter becomes a bounded, consistent result. The normalizer
 * is tested directly with JSON values: it settles status and score, limits the suggestions, falls
 * back to those inside the issues, and rejects a reply that offers neither. The service tests
 * cover the steps around it, from filling the prompt and asking for JSON to parsing the answer,
 * with scripted replies in place of a real model. Bad replies and blank chapters must raise errors
 * rather than yield a default review.
 */
#include "application/audit/chapter_ai_review_service.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "application/analysis/analysis_fixture.h"
#include "infrastructure/llm/providers/mock_provider.h"

namespace vellumor::application::audit {
namespace {

using nlohmann::ordered_json;

ordered_json issue(const char* severity, const char* suggestion = "改一改") {
  return {{"severity", severity},
          {"location", "第三段"},
          {"description", "描述"},
          {"suggestion", suggestion}};
}

TEST(ChapterAIReviewNormalizeTest, StatusScoreAndSuggestionRules) {
  struct Row {
    const char* name;
    ordered_json reply;
    const char* status;
    int score;
    std::size_t suggestions;
  };
  // The rules interact, so each row isolates one. A critical issue changes the status but leaves
  // the score at 95. 79.9 is cut to 79, not rounded up to the passing 80. Of eleven suggestions
  // one is blank, and the first eight of the remaining ten are kept. Issue suggestions are used
  // when the reply has none of its own; the seven identical ones yield five, so repeats are not
  // merged.
  const Row kRows[] = {
      {"a critical issue makes an approved chapter a draft",
       {{"status", "approved"},
        {"score", 95},
        {"issues", {issue("critical")}},
        {"suggestions", {"a"}}},
       "draft",
       95,
       1},
      {"approved below 80 becomes reviewed, truncated",
       {{"status", "approved"}, {"score", 79.9}, {"suggestions", {"a"}}},
       "reviewed",
       79,
       1},
      {"approved at 80 stands",
       {{"status", "approved"}, {"score", 80}, {"suggestions", {"a"}}},
       "approved",
       80,
       1},
      {"a missing score is 70",
       {{"status", "reviewed"}, {"suggestions", {"a"}}},
       "reviewed",
       70,
       1},
      {"a text score is read and capped",
       {{"status", "reviewed"}, {"score", "120"}, {"suggestions", {"a"}}},
       "reviewed",
       100,
       1},
      {"a negative text score is 0",
       {{"status", "draft"}, {"score", "-5"}, {"suggestions", {"a"}}},
       "draft",
       0,
       1},
      {"status is trimmed and lower-cased",
       {{"status", "APPROVED "}, {"score", 90}, {"suggestions", {"a"}}},
       "approved",
       90,
       1},
      {"an unknown status is reviewed",
       {{"status", "pass"}, {"score", 90}, {"suggestions", {"a"}}},
       "reviewed",
       90,
       1},
      {"at most eight suggestions, blanks dropped",
       {{"score", 90}, {"suggestions", {"1", " ", "2", "3", "4", "5", "6", "7", "8", "9", "10"}}},
       "reviewed",
       90,
       8},
      {"issue suggestions stand in, at most five",
       {{"score", 90},
        {"issues",
         {issue("warning"), issue("warning"), issue("high"), issue("warning"), issue("warning"),
          issue("warning"), issue("warning")}}},
       "reviewed",
       90,
       5},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const ChapterAIReviewResult result = normalize_ai_review(row.reply);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.score, row.score);
    EXPECT_EQ(result.suggestions.size(), row.suggestions);
  }
}

TEST(ChapterAIReviewNormalizeTest, IssuesSummaryAndMemo) {
  ordered_json issues = ordered_json::array();
  // The first issue has a severity outside the accepted set, which must come out as "suggestion"
  // below; the plain string added after the loop tests that entries of the wrong type are skipped.
  for (int index = 0; index < 12; ++index) issues.push_back(issue(index == 0 ? "high" : "warning"));
  issues.push_back("不是对象");
  const auto result = normalize_ai_review(
      {{"status", "approved"}, {"score", 95}, {"issues", issues}, {"suggestions", {"甲", "乙"}}});
  ASSERT_EQ(result.issues.size(), 12u);  // the item that is no map is dropped
  EXPECT_EQ(result.issues[0].severity, "suggestion");
  EXPECT_EQ(result.summary, "本章整体可通过，综合评分 95。");
  // The memo lists the first eight issues and every suggestion.
  EXPECT_EQ(std::count(result.memo.begin(), result.memo.end(), '\n'), 5 + 8 + 2 + 2 - 1);
  EXPECT_NE(result.memo.find("- [suggestion] 第三段：描述；建议：改一改"), std::string::npos);
  const std::string last = "\n- 乙";
  EXPECT_EQ(result.memo.substr(result.memo.size() - last.size()), last);

  // The reply has no suggestions, yet it passes because the critical issue carries one. The
  // summary follows the corrected status, not the "approved" in the reply.
  const auto draft =
      normalize_ai_review({{"status", "approved"}, {"score", 95}, {"issues", {issue("critical")}}});
  EXPECT_EQ(draft.summary, "本章存在阻塞性问题，综合评分 95。");
  // With neither suggestions nor issues there is nothing to act on, so the reply is refused
  // although its status and score are valid.
  EXPECT_THROW(normalize_ai_review({{"status", "approved"}, {"score", 95}}),
               ChapterAIReviewContractError);
}

class ChapterAIReviewServiceTest : public AnalysisTest {};

TEST_F(ChapterAIReviewServiceTest, RendersTheNodeAndReadsTheReply) {
  // The reply is wrapped in a Markdown code fence, which has to be stripped before the JSON can be
  // parsed.
  auto model = std::make_shared<ScriptedAnalysisModel>(std::vector<std::string>{
      "```json\n{\"status\": \"approved\", \"score\": 88, \"suggestions\": [\"收紧结尾\"]}\n```"});
  ChapterAIReviewService service(model, "review-model", registry_.get());
  // Two arguments are left empty on purpose: the prompt must still identify the chapter by number
  // and show 未提供 for absent material instead of a gap.
  const auto result = service.review(3, "", "  林舟夜探渡口。  ", "", "多写风声");
  EXPECT_EQ(result.status, "approved");
  ASSERT_EQ(model->prompts.size(), 1u);
  const std::string& user = model->prompts[0].user();
  EXPECT_NE(user.find("第3章"), std::string::npos);
  EXPECT_NE(user.find("未提供"), std::string::npos);
  EXPECT_NE(user.find("多写风声"), std::string::npos);
  EXPECT_EQ(model->configs[0].model, "review-model");
  // The request itself asks the model for a JSON object, so parsing does not rest on the prompt's
  // wording alone.
  EXPECT_EQ(model->configs[0].response_format.value()["type"], "json_object");
}

TEST_F(ChapterAIReviewServiceTest, UnusableRepliesAndEmptyChaptersFail) {
  // The replies are used in order: the first is not JSON at all, the second parses but holds no
  // suggestions, and both end in the same error type.
  auto model = std::make_shared<ScriptedAnalysisModel>(std::vector<std::string>{"不是 JSON", "{}"});
  ChapterAIReviewService service(model, "", registry_.get());
  try {
    service.review(1, "t", "正文", "", "");
    FAIL() << "no error";
  } catch (const ChapterAIReviewContractError& error) {
    // rfind with position 0 tests for a prefix, leaving the rest of the message free to vary.
    EXPECT_EQ(std::string(error.what()).rfind("AI 审阅未返回有效 JSON", 0), 0u);
  }
  EXPECT_THROW(service.review(1, "t", "正文", "", ""), ChapterAIReviewContractError);
  EXPECT_THROW(service.review(1, "t", " \n ", "", ""), std::invalid_argument);
  // The blank chapter was turned down before the model was asked, so the prompt count stays at
  // two.
  EXPECT_EQ(model->prompts.size(), 2u);
}

// Keyless: the mock answers the node in its shape, so the review completes.
TEST_F(ChapterAIReviewServiceTest, KeylessReviewAnswers) {
  ChapterAIReviewService service(std::make_shared<llm::MockProvider>(), "", registry_.get());
  const auto result = service.review(1, "开端", "林舟夜探渡口。", "", "");
  // Exact wording is left to the mock; what matters is that its answer passes the same contract as
  // a real reply.
  EXPECT_EQ(result.status, "reviewed");
  EXPECT_FALSE(result.suggestions.empty());
}

}  // namespace
}  // namespace vellumor::application::audit
