/*
 * Covers the path from edited samples to a voice fingerprint, and from a chapter's text to a drift
 * alert. Samples collect in a vault, from which a fingerprint is recomputed at intervals; a
 * chapter's style metrics are then compared with that fingerprint, and the similarity is stored
 * per chapter. The report and its alert are built from those stored rows. The pure functions for
 * metrics, closeness, alerts and style baselines are also tested on their own with worked values.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "application/analysis/analysis_fixture.h"
#include "application/analysis/voice_drift_service.h"
#include "application/analysis/voice_fingerprint_service.h"
#include "application/analysis/voice_metrics.h"
#include "application/analysis/voice_sample_service.h"
#include "application/analysis/voice_style_baseline.h"
#include "infrastructure/persistence/repositories/sqlite_beat_sheet_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_analysis_stores.h"

namespace vellumor::application {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class VoiceServicesTest : public AnalysisTest {
 protected:
  void SetUp() override {
    AnalysisTest::SetUp();
    vault_ = std::make_unique<persistence::SqliteVoiceVaultRepository>(*db_);
    fingerprints_ = std::make_unique<persistence::SqliteVoiceFingerprintRepository>(*db_);
    scores_ = std::make_unique<persistence::SqliteChapterStyleScoreRepository>(*db_);
  }
  void TearDown() override {
    ASSERT_TRUE(idle());
    AnalysisTest::TearDown();
  }

  // The sample service and the fingerprint service inside it share the same vault, so a
  // recomputation sees the samples just appended.
  VoiceSampleServiceImpl samples() {
    return VoiceSampleServiceImpl(
        *vault_, std::make_shared<VoiceFingerprintServiceImpl>(*fingerprints_, *vault_));
  }
  VoiceDriftServiceImpl drift() { return VoiceDriftServiceImpl(*scores_, *fingerprints_); }
  // Stores a fingerprint of `sample_count` samples directly.
  void fingerprint(double density, double length, int sample_count) {
    // Writing the row directly lets a test choose sample_count freely, including values below the
    // ten at which appended samples first produce a fingerprint.
    fingerprints_->upsert(
        "n1",
        {{"metrics",
          {{"adjective_density", density}, {"avg_sentence_length", length}, {"sentence_count", 3}}},
         {"sample_count", sample_count}},
        std::nullopt);
    ASSERT_TRUE(idle());
  }

  std::unique_ptr<persistence::SqliteVoiceVaultRepository> vault_;
  std::unique_ptr<persistence::SqliteVoiceFingerprintRepository> fingerprints_;
  std::unique_ptr<persistence::SqliteChapterStyleScoreRepository> scores_;
};

TEST(VoiceMetricsTest, DiffAnalysisOfOneEdit) {
  // Five characters on each side with four in common gives 2*4 / (5+5) = 0.8. One character goes
  // and another comes, yet added_chars and removed_chars are both 0, because they follow the net
  // change in length. Comparing the dump also fixes the order of the keys.
  EXPECT_EQ(voice_diff_analysis("天色很暗。", "天色暗了。").dump(),
            R"({"edit_distance":2,"similarity_ratio":0.8,"original_length":5,"refined_length":5,)"
            R"("added_chars":0,"removed_chars":0,"length_change":0})");
  const ordered_json longer = voice_diff_analysis("天色暗。", "天色很暗了。");
  EXPECT_EQ(longer["added_chars"], 2);
  EXPECT_EQ(longer["removed_chars"], 0);
  EXPECT_EQ(longer["length_change"], 2);
}

TEST(VoiceMetricsTest, SentencesAndAdjectiveDensity) {
  struct Case {
    const char* text;
    double density;
    double average;
    int count;
  };
  // Density divides by the untrimmed length, punctuation included, while the average uses sentence
  // lengths without their marks. The padded row has one adjective character in 5, so 0.2, but a
  // length of 3. The three-sentence row has 1 in 12, rounded to 0.0833, and lengths 4, 3 and 2,
  // which average 3. Marks with nothing between them make no sentence.
  const Case kCases[] = {
      {"", 0.0, 0.0, 0},
      // No sentence mark: one sentence as long as the trimmed text.
      {" 天很黑 ", 0.2, 3.0, 1},
      {"天色很暗。她笑了！走吗？", 0.0833, 3.0, 3},
      {"。！？", 0.0, 0.0, 0},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.text);
    const StyleMetrics metrics = style_metrics(row.text);
    EXPECT_DOUBLE_EQ(metrics.adjective_density, row.density);
    EXPECT_DOUBLE_EQ(metrics.avg_sentence_length, row.average);
    EXPECT_EQ(metrics.sentence_count, row.count);
  }
}

TEST_F(VoiceServicesTest, EveryTenthSampleRecomputesTheFingerprint) {
  auto service = samples();
  // Returns JSON null while no fingerprint row exists, so the loop can tell "not computed yet"
  // from a count.
  const auto sample_count = [&]() -> json {
    const auto row = fingerprints_->get_by_novel("n1", std::nullopt);
    return row ? (*row)["sample_count"] : json();
  };
  for (int index = 1; index <= 20; ++index) {
    service.append_sample("n1", 1, "general", "天色很暗。", "天色暗了。");
    ASSERT_TRUE(idle());
    SCOPED_TRACE(index);
    if (index < 10) {
      EXPECT_TRUE(sample_count().is_null());
    }
    // Samples 11 to 19 are stored, but the fingerprint stays as it was at 10 until the twentieth
    // arrives.
    if (index >= 10 && index < 20) {
      EXPECT_EQ(sample_count(), 10);
    }
    if (index == 20) {
      EXPECT_EQ(sample_count(), 20);
    }
  }
  const auto stored = fingerprints_->get_by_novel("n1", std::nullopt).value();
  // Each sample adds one sentence of four characters, the full stop not counted, so twenty samples
  // give 20 sentences with an average of 4.
  EXPECT_DOUBLE_EQ(stored["avg_sentence_length"].get<double>(), 4.0);
  EXPECT_EQ(stored["sentence_count"], 20);
  const auto row =
      db_->fetch_one("SELECT diff_analysis, scene_type FROM voice_vault LIMIT 1").value();
  EXPECT_EQ(json::parse(row["diff_analysis"].get<std::string>())["similarity_ratio"], 0.8);
  EXPECT_EQ(row["scene_type"], "general");
}

TEST_F(VoiceServicesTest, SimilarityIsTheMeanClosenessToTheFingerprint) {
  // Closeness is one minus the difference relative to the second argument, the fingerprint's
  // value: 0.03 against 0.02 is off by half, so 0.5. The arguments are therefore not
  // interchangeable. A fingerprint value of zero cannot be a divisor; it gives 1 for an equal
  // value and 0 for the differing one here.
  EXPECT_DOUBLE_EQ(voice_closeness(0.03, 0.02), 0.5);
  EXPECT_DOUBLE_EQ(voice_closeness(18.0, 20.0), 0.9);
  EXPECT_DOUBLE_EQ(voice_closeness(0.0, 0.0), 1.0);
  EXPECT_DOUBLE_EQ(voice_closeness(0.01, 0.0), 0.0);

  // A chapter of one 10-character sentence, one adjective character in 11.
  fingerprint(0.0909, 20.0, 10);
  const ordered_json result =
      drift().score_chapter("n1", 1, "天色很暗她笑着走向门。", std::nullopt);
  EXPECT_EQ(result["mode"], "statistics");
  EXPECT_DOUBLE_EQ(result["metrics"]["adjective_density"].get<double>(), 0.0909);
  // The density matches exactly and gives 1.0; a length of 10 against 20 gives 0.5; the mean is
  // 0.75.
  EXPECT_DOUBLE_EQ(result["similarity_score"].get<double>(), 0.75);
  EXPECT_DOUBLE_EQ(db_->fetch_one("SELECT similarity_score FROM chapter_style_scores")
                       ->at("similarity_score")
                       .get<double>(),
                   0.75);
}

// Fault: a chapter scored without a usable fingerprint was stored as 0.0,
// so every young book raised a drift alert after five chapters.
TEST_F(VoiceServicesTest, NoFingerprintStoresNullAndNeverAlerts) {
  // Nine samples are one too few for the fingerprint to be used, although the row exists.
  fingerprint(0.1, 10.0, 9);
  auto service = drift();
  ordered_json result;
  // Six chapters are more than the five an alert looks at, so missing similarities, not a short
  // history, are what keep the alert off.
  for (int chapter = 1; chapter <= 6; ++chapter)
    result = service.score_chapter("n1", chapter, "天色。", std::nullopt);
  EXPECT_TRUE(result["similarity_score"].is_null());
  EXPECT_FALSE(result["drift_alert"].get<bool>());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_style_scores WHERE similarity_score IS NULL"), 6);
  const ordered_json report = service.get_drift_report("n1");
  EXPECT_EQ(report["scores"].size(), 6u);
  EXPECT_TRUE(report["scores"][0]["similarity_score"].is_null());
  EXPECT_FALSE(report["drift_alert"].get<bool>());
}

TEST_F(VoiceServicesTest, AlertOverTheLastFiveScoredChapters) {
  struct Case {
    const char* name;
    std::vector<double> similarities;  // chapters 1.. in order
    bool alert;
  };
  // An alert needs five scores in the last five places, all strictly below 0.75. A single 0.75
  // among them prevents it, and so does the 0.8 that opens the last five in the final row, however
  // low the chapters before it are.
  const Case kCases[] = {
      {"chapters 8 to 12 below",
       {0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.7, 0.7, 0.7, 0.7, 0.7},
       true},
      {"chapter 9 at the threshold",
       {0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.7, 0.75, 0.7, 0.7, 0.7},
       false},
      {"only four chapters", {0.1, 0.1, 0.1, 0.1}, false},
      {"early chapters do not matter",
       {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.8, 0.7, 0.7, 0.7, 0.7},
       false},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(voice_drift_alert(row.similarities), row.alert);
  }
  // Through the store: the newest ten rows, nulls dropped.
  for (int chapter = 1; chapter <= 12; ++chapter) {
    // Chapters 1 to 7 get no similarity and 8 to 12 get 0.7. The newest ten rows are chapters 3 to
    // 12; dropping the five nulls leaves exactly the five low scores that an alert needs.
    scores_->upsert("n1", chapter, 0.1, 10, 1,
                    chapter >= 8 ? std::optional<double>(0.7) : std::nullopt);
  }
  EXPECT_TRUE(drift().get_drift_report("n1")["drift_alert"].get<bool>());
}

// Fault: the report listed the oldest 50 chapters of a long book.
TEST_F(VoiceServicesTest, ReportListsTheNewestFiftyChaptersInOrder) {
  for (int chapter = 1; chapter <= 60; ++chapter) scores_->upsert("n1", chapter, 0.1, 10, 1, 0.9);
  const ordered_json report = drift().get_drift_report("n1");
  ASSERT_EQ(report["scores"].size(), 50u);
  // With 60 chapters stored, the newest fifty are 11 to 60, and they are listed in ascending order
  // although the selection works from the end.
  EXPECT_EQ(report["scores"][0]["chapter_number"], 11);
  EXPECT_EQ(report["scores"][49]["chapter_number"], 60);
  EXPECT_EQ(report["alert_threshold"], 0.75);
  EXPECT_EQ(report["alert_consecutive"], 5);
}

TEST(VoiceStyleBaselineTest, BaselineAndDriftScore) {
  // The nested _meta entry must not disturb the averages. Pacing averages 0.4 and 0.6 to 0.5,
  // while narrative_voice, found in neither sample, falls back to 0.5 with tolerance 0.3.
  const ordered_json baseline =
      simple_style_baseline({{{"pacing", 0.4}, {"_meta", {{"x", 1}}}}, {{"pacing", 0.6}}});
  EXPECT_DOUBLE_EQ(baseline["baseline"]["pacing"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(baseline["tolerance"]["pacing"].get<double>(), 0.15);
  EXPECT_DOUBLE_EQ(baseline["baseline"]["narrative_voice"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(baseline["tolerance"]["narrative_voice"].get<double>(), 0.3);
  // One sample shows no spread, so the tolerance stays at 0.3 instead of shrinking to zero.
  EXPECT_DOUBLE_EQ(simple_style_baseline({{{"pacing", 0.4}}})["tolerance"]["pacing"].get<double>(),
                   0.3);

  ordered_json vector = neutral_style_vector();
  vector["pacing"] = 0.8;
  // 0.8 against 0.5 with tolerance 0.3 counts a full difference of 1.0.
  EXPECT_DOUBLE_EQ(style_drift_score(vector, default_style_baseline()), 0.875);
  EXPECT_DOUBLE_EQ(style_drift_score(vector, ordered_json::object()), 1.0);
}

}  // namespace
}  // namespace vellumor::application
