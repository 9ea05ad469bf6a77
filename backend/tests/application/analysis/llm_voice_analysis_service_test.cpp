/*
 * Tests style vectors read from model replies, the baseline computed over several of them, and the
 * drift service that compares a chapter against it. Replies come from a scripted model whose
 * prompt count shows when a cached or rule-based result spared a call. Parsing is strict about
 * wrong types but tolerant of missing values, and the service turns the strict failure into a
 * neutral vector.
 */
#include "application/analysis/llm_voice_analysis_service.h"

#include <gtest/gtest.h>

#include "application/analysis/analysis_fixture.h"
#include "application/analysis/voice_style_baseline.h"
#include "infrastructure/persistence/repositories/sqlite_beat_sheet_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_analysis_stores.h"

namespace vellumor::application {
namespace {

using nlohmann::ordered_json;

// The 1.7 is out of range to test clamping, and 0.2 occurs only in description_depth, so it can be
// recognised again in the stored score row.
constexpr char kVector[] =
    R"({"narrative_voice": 0.9, "dialogue_ratio": 1.7, "description_depth": 0.2, "emotional_intensity": 0.5, )"
    R"("pacing": 0.4, "sensory_richness": 0.5, "metaphor_usage": 0.5, "sentence_variety": 0.5})";

class LLMVoiceAnalysisTest : public AnalysisTest {};

// The object may stand inside prose. Without an object the neutral vector is returned, and a
// missing value alone is filled with 0.5. A value of the wrong type throws instead, which the
// service has to catch.
TEST(StyleVectorReplyTest, ReadsTheObjectOrFallsBack) {
  const ordered_json whole = style_vector_from_reply(kVector);
  EXPECT_EQ(whole["narrative_voice"], 0.9);
  EXPECT_EQ(whole["dialogue_ratio"], 1.0);  // clamped
  const ordered_json prose =
      style_vector_from_reply(std::string("分析如下：") + kVector + "。以上。");
  EXPECT_EQ(prose["description_depth"], 0.2);
  EXPECT_EQ(style_vector_from_reply("没有数值"), neutral_style_vector());
  EXPECT_EQ(style_vector_from_reply(R"({"pacing": 0.7})")["narrative_voice"], 0.5);
  EXPECT_THROW(style_vector_from_reply(R"({"pacing": "高"})"), std::invalid_argument);
}

// The three answers cover four calls: chapter 1 asks once and is then served from the cache, while
// chapter 2 asks twice because its first answer was unusable.
TEST_F(LLMVoiceAnalysisTest, StyleVectorIsCachedButAFailedOneIsNot) {
  ScriptedAnalysisModel model({kVector, R"({"pacing": "高"})", kVector});
  LLMVoiceAnalysisService service(model, gateway_.get());
  const ordered_json first = service.analyze_chapter_style("n1", 1, "天色很暗。");
  // Counted in characters, not bytes: four characters and the full stop.
  EXPECT_EQ(first["_meta"]["content_length"], 5);
  EXPECT_EQ(service.analyze_chapter_style("n1", 1, "天色很暗。"), first);
  EXPECT_EQ(model.prompts.size(), 1u);
  EXPECT_NE(model.prompts[0].user().find("天色很暗。"), std::string::npos);

  // A value that is no number gives the neutral vector, not kept: the next
  // call asks the model again.
  EXPECT_EQ(service.analyze_chapter_style("n1", 2, "雨。"), neutral_style_vector());
  EXPECT_TRUE(service.analyze_chapter_style("n1", 2, "雨。").contains("_meta"));
  EXPECT_EQ(model.prompts.size(), 3u);
}

// Six vectors go to the model. An empty list and a single vector are settled without it, so the
// two scripted answers suffice for four calls.
TEST_F(LLMVoiceAnalysisTest, BaselineFromTheModelOrTheSimpleRule) {
  std::vector<ordered_json> vectors(6, neutral_style_vector());
  ScriptedAnalysisModel model(
      {R"(基线：{"baseline": {"pacing": 0.6}, "tolerance": {"pacing": 0.1}})", "不是 JSON"});
  LLMVoiceAnalysisService service(model, gateway_.get());
  const ordered_json baseline = service.compute_baseline("n1", vectors);
  EXPECT_EQ(baseline["baseline"], (ordered_json{{"pacing", 0.6}}));
  // Vectors are numbered from one in the prompt, so the sixth is 章节6.
  EXPECT_NE(model.prompts[0].user().find("章节6: {\"narrative_voice\": 0.5"), std::string::npos);
  EXPECT_EQ(service.compute_baseline("n1", vectors), default_style_baseline());
  EXPECT_EQ(service.compute_baseline("n1", {}), default_style_baseline());
  EXPECT_EQ(service.compute_baseline("n1", {neutral_style_vector()}),
            simple_style_baseline({neutral_style_vector()}));
  EXPECT_EQ(model.prompts.size(), 2u);
}

// The drift service in the model mode: no similarity before a baseline of
// five stored chapters exists, then the vector against it.
TEST_F(LLMVoiceAnalysisTest, DriftServiceUsesTheModelMode) {
  persistence::SqliteChapterStyleScoreRepository scores(*db_);
  persistence::SqliteVoiceFingerprintRepository fingerprints(*db_);
  // One answer more than the six chapters need, which leaves room for a baseline request.
  std::vector<std::string> answers(7, kVector);
  ScriptedAnalysisModel model(answers);
  LLMVoiceAnalysisService analysis(model, gateway_.get());
  VoiceDriftServiceImpl drift(scores, fingerprints, &analysis, /*use_llm_mode=*/true);
  ordered_json result;
  for (int chapter = 1; chapter <= 6; ++chapter) {
    result = drift.score_chapter_async("n1", chapter, "天色很暗。她笑了！", std::nullopt);
    SCOPED_TRACE(chapter);
    EXPECT_EQ(result["mode"], "llm");
    if (chapter <= 5) {
      EXPECT_TRUE(result["similarity_score"].is_null());
    }
  }
  EXPECT_TRUE(result["similarity_score"].is_number());
  const auto row = db_->fetch_one(
      "SELECT adjective_density, avg_sentence_length, sentence_count FROM "
      "chapter_style_scores WHERE chapter_number = 6");
  // In model mode these columns hold values from the vector, here description_depth. The length of
  // 20 cannot be measured from the text, whose sentences have four and three characters.
  EXPECT_DOUBLE_EQ((*row)["adjective_density"].get<double>(), 0.2);
  EXPECT_DOUBLE_EQ((*row)["avg_sentence_length"].get<double>(), 20.0);
  // This count does come from the text: one sentence ends in "。", one in "！".
  EXPECT_EQ((*row)["sentence_count"], 2);
  EXPECT_EQ(drift.get_drift_report("n1")["mode"], "llm");
  ASSERT_TRUE(idle());
}

}  // namespace
}  // namespace vellumor::application
