/*
 * Checks how a chapter's text becomes three tension scores and one composite, using a scripted
 * model that records the prompts and configurations it receives. A reply is parsed, range-checked
 * and, if unusable, asked for again, up to three calls; after that the result is the unevaluated
 * value. The remaining tests cover the text before it is sent: blank input, truncation, and the
 * two forms of the prompt.
 */
#include "application/analysis/tension_scoring_service.h"

#include <gtest/gtest.h>

#include "application/ai/tension_scoring_contract.h"
#include "application/analysis/analysis_fixture.h"
#include "common/text/code_points.h"

namespace vellumor::application {
namespace {

using domain::TensionDimensions;

class TensionScoringServiceTest : public AnalysisTest {
 protected:
  // Scores the text as chapter 3 with a service built for this call; previous is the composite of
  // the chapter before, which the prompt quotes.
  TensionDimensions score(ScriptedAnalysisModel& model, const std::string& content,
                          double previous = 50.0) {
    return TensionScoringService(model, gateway_.get()).score_chapter(content, 3, previous);
  }
  // The three scores are pasted in as raw JSON, so a caller can pass a bare number or, with its
  // own quotes, a string such as "85分".
  static std::string answer(const std::string& plot, const std::string& emotional,
                            const std::string& pacing) {
    return R"({"plot_tension": )" + plot + R"(, "emotional_tension": )" + emotional +
           R"(, "pacing_tension": )" + pacing +
           R"(, "plot_justification": "冲突升级", "emotional_justification": "", "pacing_justification": ""})";
  }
};

TEST_F(TensionScoringServiceTest, CompositeIsComputedFromTheThreeScores) {
  struct Case {
    std::string reply;
    double composite;
    double plot;
  };
  // The rows fit weights of 0.4 for plot and 0.3 each for emotion and pacing: 0.4*75 + 0.3*60 +
  // 0.3*45 = 61.5. The loose row becomes 85, 50 and 0, giving 34 + 15 + 0 = 49.
  const Case kCases[] = {
      {answer("75", "60", "45"), 61.5, 75},
      {answer("80", "70", "65"), 72.5, 80},
      {answer("33", "33", "34"), 33.3, 33},
      // Coercion of loose score texts: "85分" is 85, "高" (no digit) 50, "" 0.
      {answer(R"("85分")", R"("高")", R"("")"), 49.0, 85},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.reply);
    ScriptedAnalysisModel model({row.reply});
    const TensionDimensions scores = score(model, "正文");
    EXPECT_DOUBLE_EQ(scores.composite_score(), row.composite);
    EXPECT_DOUBLE_EQ(scores.plot_tension(), row.plot);
    EXPECT_EQ(model.prompts.size(), 1u);
  }
}

// A score of 150 rejects the whole reply instead of being clamped, so the second scripted reply is
// the one that counts.
TEST_F(TensionScoringServiceTest, OutOfRangeScoreTriesAgainAndThreeBadRepliesAreUnevaluated) {
  ScriptedAnalysisModel retried({answer("150", "60", "45"), answer("75", "60", "45")});
  EXPECT_DOUBLE_EQ(score(retried, "正文").composite_score(), 61.5);
  EXPECT_EQ(retried.prompts.size(), 2u);

  // Three different ways to be unusable: text that is not JSON, JSON that is not an object, and
  // one score out of range beside two acceptable zeros.
  ScriptedAnalysisModel unusable({"不是 JSON", "[1]", answer("150", "0", "0")});
  EXPECT_EQ(score(unusable, "正文"), TensionDimensions::unevaluated());
  EXPECT_EQ(unusable.prompts.size(), 3u);
}

TEST_F(TensionScoringServiceTest, BlankTextIsUnevaluatedWithoutAModelCall) {
  // The script is empty, so there is no reply to hand out if the service did call the model.
  ScriptedAnalysisModel model({});
  EXPECT_EQ(score(model, " \n\t \n"), TensionDimensions::unevaluated());
  EXPECT_TRUE(model.prompts.empty());
}

TEST_F(TensionScoringServiceTest, LongTextIsCutAt24000CodePoints) {
  std::string whole;
  for (int k = 0; k < 24000; ++k) whole += "字";
  // Trimming comes before counting: the padded text is exactly 24000 characters once trimmed and
  // passes without a marker. One more character triggers the cut, and the marker is added on top
  // of the 24000 kept.
  EXPECT_EQ(tension_scoring_content("  " + whole + "\n"), whole);
  EXPECT_EQ(tension_scoring_content(whole + "尾"), whole + "\n\n…（正文过长已截断）");
}

// The scoring asks for the six keys, naming the previous composite; the
// staged pipeline's content-only form still asks for one digit.
TEST_F(TensionScoringServiceTest, PromptRendersBothForms) {
  ScriptedAnalysisModel model({answer("75", "60", "45")});
  score(model, "雨夜，追兵逼近。", 62.5);
  const std::string& user = model.prompts[0].user();
  EXPECT_NE(user.find("雨夜，追兵逼近。"), std::string::npos);
  EXPECT_NE(user.find("上一章的综合张力为 62"), std::string::npos);
  for (const char* key :
       {"plot_tension", "emotional_tension", "pacing_tension", "plot_justification",
        "emotional_justification", "pacing_justification"}) {
    EXPECT_NE(user.find(key), std::string::npos) << key;
  }
  // The one-digit instruction must be absent here, because it would contradict a reply that
  // carries three separate scores.
  EXPECT_EQ(model.prompts[0].system().find("0 到 10 的整数"), std::string::npos);
  EXPECT_EQ(model.configs[0].response_format, ai::tension_scoring_response_format());

  // Rendered through the gateway with content as the sole variable, so the text must not mention a
  // previous chapter or the six keys.
  infrastructure::prompts::PromptContract digit;
  digit.node_key = "tension-scoring";
  const auto plain = gateway_->render(digit, {{"content", "雨夜。"}});
  EXPECT_NE(plain.prompt.system().find("0 到 10 的整数"), std::string::npos);
  EXPECT_EQ(plain.prompt.user().find("plot_tension"), std::string::npos);
  EXPECT_EQ(plain.prompt.user().find("上一章"), std::string::npos);
}

}  // namespace
}  // namespace vellumor::application
