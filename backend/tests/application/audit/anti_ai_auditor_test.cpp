/*
 * Checks how cliché hits in a chapter turn into a score, a grade and advice, and how chapter
 * snapshots turn into a trend and a book report. The audit tests scan real text, padded with
 * neutral characters so that the hits per thousand characters come out at chosen values. The
 * metrics tests mostly skip the scan and pass hand-made hits or snapshots, which lets them set
 * severity, score and grade independently. One test ties the two paths together by requiring the
 * same score for the same content and hits.
 */
#include "application/audit/anti_ai_auditor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/audit/anti_ai_metrics.h"

namespace vellumor::application::audit {
namespace {

// `count` characters that no row matches.
std::string filler(int count) {
  std::string out;
  // One ideograph is three bytes in UTF-8 but one character, and lengths in these tests are in
  // characters.
  for (int index = 0; index < count; ++index) out += "字";
  return out;
}

TEST(AntiAIAuditorTest, TheWorkedChapterOfTwoThousandCharacters) {
  // 4 + 1994 + 2 characters make exactly 2000, so one hit is a density of 0.5 per thousand.
  const std::string content = "指尖泛白" + filler(1994) + "——";
  const auto report = get_anti_ai_auditor().scan_chapter("ch-3", content);
  EXPECT_EQ(report.chapter_id, "ch-3");
  EXPECT_EQ(report.metrics.chapter_id, "ch-3");
  EXPECT_EQ(report.metrics.total_hits, 2);
  EXPECT_EQ(report.metrics.critical_hits, 1);
  EXPECT_EQ(report.metrics.warning_hits, 1);
  EXPECT_EQ(report.metrics.info_hits, 0);
  // A critical hit weighs 30 and a warning 10, per thousand characters: 0.5 * 30 + 0.5 * 10 = 20.
  EXPECT_DOUBLE_EQ(report.metrics.severity_score, 20.0);
  EXPECT_EQ(report.metrics.overall_assessment, "严重");
  EXPECT_EQ(report.metrics.category_distribution, (CategoryCounts{{"微表情", 1}, {"句式", 1}}));
  EXPECT_EQ(report.metrics.top_patterns, (std::vector<std::string>{"指尖泛白", "破折号"}));
  // The dash is a warning, so it gets an improvement suggestion below but no urgent recommendation
  // here.
  EXPECT_EQ(report.recommendations,
            (std::vector<std::string>{"紧急：发现 1 处严重AI味模式（指尖泛白），必须修改"}));
  EXPECT_EQ(report.improvement_suggestions,
            (std::vector<std::string>{"[微表情] 指尖泛白 → 用行为传递紧张感",
                                      "[句式] 破折号 → 正文用句号替代，对话中可保留"}));
}

TEST(AntiAIAuditorTest, ScoreAndGradeByLengthAndHits) {
  struct Case {
    const char* name;
    std::string content;
    double score;
    const char* grade;
  };
  // The score is 30 per critical and 10 per warning, per thousand characters: 10 / 10 = 1.0 for
  // the lone warning and 30 / 6 = 5.0 for the critical in 6000. Exactly 5.0 already earns the top
  // grade. Four criticals in 100 characters would reach 1200, hence the cap at 100.
  const std::vector<Case> kCases = {
      {"empty content counts as one character", "", 0.0, "纯净"},
      {"one warning in 10000 characters", "——" + filler(9998), 1.0, "轻微"},
      {"one critical in 6000 characters", "死死" + filler(5998), 5.0, "严重"},
      // 4.9603…: reported as 5.0, graded before rounding.
      {"one critical in 6048 characters", "死死" + filler(6046), 5.0, "中等"},
      {"four criticals in 100 characters are capped", "死死死死死死死死" + filler(92), 100.0,
       "严重"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto report = get_anti_ai_auditor().scan_chapter("", c.content);
    EXPECT_DOUBLE_EQ(report.metrics.severity_score, c.score);
    EXPECT_EQ(report.metrics.overall_assessment, c.grade);
  }
  // Treating empty text as one character keeps the density defined; with no hits there is also no
  // advice.
  const auto empty = get_anti_ai_auditor().scan_chapter("", "");
  EXPECT_TRUE(empty.hits.empty());
  EXPECT_TRUE(empty.recommendations.empty());
  EXPECT_TRUE(empty.improvement_suggestions.empty());
}

TEST(AntiAIAuditorTest, RecommendationsNameThreeCriticalPatternsAndCountThemAll) {
  // Five different critical patterns: the message must give the full count of five but name just
  // the first three in text order.
  const std::string content = "指尖泛白，死死，精致人偶，四肢百骸，青筋暴起。" + filler(100);
  const auto report = get_anti_ai_auditor().scan_chapter("", content);
  ASSERT_FALSE(report.recommendations.empty());
  EXPECT_EQ(report.recommendations[0],
            "紧急：发现 5 处严重AI味模式（指尖泛白, 死死, 精致人偶），必须修改");
}

TEST(AntiAIAuditorTest, ARepeatedPatternSuggestsOnceAndCountsEachHit) {
  // Four hits of one pattern collapse to one suggestion and one top pattern, while the category
  // count still adds up each hit. A change that removes duplicates before counting would break the
  // last check.
  const auto report = get_anti_ai_auditor().scan_chapter("", "深邃，深邃，深邃，深邃，精致人偶。");
  EXPECT_EQ(report.improvement_suggestions,
            (std::vector<std::string>{"[俗套] 深邃 → 删除或用具体描述",
                                      "[比喻] 精致人偶 → 用具体的外貌/姿态描写"}));
  EXPECT_EQ(report.metrics.top_patterns, (std::vector<std::string>{"深邃", "精致人偶"}));
  EXPECT_EQ(report.metrics.category_distribution, (CategoryCounts{{"俗套", 4}, {"比喻", 1}}));
}

TEST(AntiAIAuditorTest, CategoryRecommendationsNeedMoreThanTheirThreshold) {
  // Four micro-expressions, three metaphors, three voice tags.
  const std::string content =
      "指尖泛白。指节发白。不易察觉。下意识。精致人偶。精密仪器。像小猫。每一个字都带着。不容置疑。"
      "话语充满杀气。";
  // The 4, 3 and 3 hits are enough for each category to add its line, after the urgent one. The
  // urgent line uses pattern names, not matched text: 像小猫 appears there as 小动物比喻.
  const auto report = get_anti_ai_auditor().scan_chapter("", content);
  EXPECT_EQ(report.recommendations,
            (std::vector<std::string>{
                "紧急：发现 6 处严重AI味模式（指尖泛白, 精致人偶, 小动物比喻），必须修改",
                "微表情过多：建议用完整姿态变化或对白本身替代", "比喻过多：建议用感官细节替代比喻",
                "声线标签过多：建议用对白的标点和断句表现语气"}));
}

// ---------------------------------------------------------------- metrics

std::vector<ClicheHit> hits_of(std::initializer_list<const char*> severities) {
  std::vector<ClicheHit> hits;
  // Just the severity varies, since the snapshot tests need hit counts by severity; the fixed
  // offsets need not match the content passed along with them.
  for (const char* severity : severities) hits.push_back({"p", "t", 0, 1, severity, "微表情", ""});
  return hits;
}

TEST(AntiAIMetricsTest, SnapshotDensitiesScoreAndCap) {
  const auto& metrics = get_anti_ai_metrics_service();
  // One critical hit in 500 characters is a density of 2.0 per thousand, and 2.0 * 30 = 60. The
  // filler itself matches nothing, so the result shows that the snapshot uses the hits it is
  // given.
  const auto snapshot = metrics.compute_snapshot("ch-1", 1, filler(500), hits_of({"critical"}));
  EXPECT_EQ(snapshot.total_chars, 500);
  EXPECT_DOUBLE_EQ(snapshot.hit_density, 2.0);
  EXPECT_DOUBLE_EQ(snapshot.critical_density, 2.0);
  EXPECT_DOUBLE_EQ(snapshot.severity_score, 60.0);
  EXPECT_EQ(snapshot.assessment, "严重");
  EXPECT_TRUE(snapshot.is_severe());

  // One hit in one character gives a density of 1000, which is reported as it is; the score of
  // 1000 * 10 is what gets capped at 100.
  const auto tiny = metrics.compute_snapshot("ch-2", 2, "字", hits_of({"warning"}));
  EXPECT_DOUBLE_EQ(tiny.hit_density, 1000.0);
  EXPECT_DOUBLE_EQ(tiny.severity_score, 100.0);

  // The same score as the audit for the same content and hits.
  const std::string content = "指尖泛白" + filler(1994) + "——";
  const auto report = get_anti_ai_auditor().scan_chapter("", content);
  EXPECT_DOUBLE_EQ(metrics.compute_snapshot("", 0, content, report.hits).severity_score,
                   report.metrics.severity_score);
}

// The grade is passed separately from the score, so report tests can choose severe chapters
// without finding matching scores.
ChapterMetricsSnapshot scored(int chapter, double score, const char* grade = "轻微") {
  ChapterMetricsSnapshot snapshot;
  snapshot.chapter_number = chapter;
  snapshot.severity_score = score;
  snapshot.assessment = grade;
  return snapshot;
}

TEST(AntiAIMetricsTest, TrendDirectionLooksAtTheLastThreePoints) {
  struct Case {
    const char* name;
    std::vector<double> scores;
    bool improving;
  };
  // Improving means the last score is not above the first of the last three points: 11 against 12
  // passes even with 15 between them. In the final case 3 is compared with 1, not with 50, so it
  // counts as worse.
  const std::vector<Case> kCases = {
      {"one point", {40}, true},
      {"last at most the first of three", {12, 15, 11}, true},
      {"rising pair", {10, 12}, false},
      {"only the last three count", {50, 1, 2, 3}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<ChapterMetricsSnapshot> snapshots;
    for (std::size_t index = 0; index < c.scores.size(); ++index) {
      // Ascending chapter numbers keep the scores in table order when the trend sorts its points.
      snapshots.push_back(scored(static_cast<int>(index) + 1, c.scores[index]));
    }
    EXPECT_EQ(get_anti_ai_metrics_service().compute_trend("n1", snapshots).is_improving(),
              c.improving);
  }
  // Chapters 1 and 3 tie at 9, and the worst is the earlier one once the points are sorted.
  const auto trend =
      get_anti_ai_metrics_service().compute_trend("n1", {scored(3, 9), scored(1, 9), scored(2, 1)});
  ASSERT_EQ(trend.points.size(), 3u);
  EXPECT_EQ(trend.points[0].chapter_number, 1);
  EXPECT_EQ(trend.worst_chapter()->chapter_number, 1);
  EXPECT_EQ(trend.best_chapter()->chapter_number, 2);
  EXPECT_FALSE(get_anti_ai_metrics_service().compute_trend("n1", {}).worst_chapter().has_value());
}

TEST(AntiAIMetricsTest, ImprovementReportThresholdsAndOrders) {
  const auto& metrics = get_anti_ai_metrics_service();
  // Without snapshots the report is just a status and a message, so the score and chapter keys are
  // absent.
  const auto none = metrics.get_improvement_report({});
  EXPECT_EQ(none, (nlohmann::ordered_json{{"status", "no_data"}, {"message", "暂无数据"}}));

  // Builds ten chapters whose first `severe` ones carry the top grade. The equal scores keep the
  // trend from worsening, which would add a recommendation of its own.
  auto ten = [](int severe) {
    std::vector<ChapterMetricsSnapshot> snapshots;
    for (int chapter = 1; chapter <= 10; ++chapter)
      snapshots.push_back(scored(chapter, 1.0, chapter <= severe ? "严重" : "纯净"));
    return snapshots;
  };
  // 3 of 10 is exactly 30% and stays silent; the share has to exceed 30%, as 4 of 10 does.
  const auto three = metrics.get_improvement_report(ten(3));
  EXPECT_EQ(three["severe_chapters"], 3);
  EXPECT_EQ(three["clean_chapters"], 7);
  EXPECT_TRUE(three["recommendations"].empty()) << three.dump();
  const auto four = metrics.get_improvement_report(ten(4));
  ASSERT_EQ(four["recommendations"].size(), 1u);
  EXPECT_EQ(four["recommendations"][0],
            "超过 30% 的章节（4/10）被评为'中等'或'严重'，建议加强行为协议的注入强度");

  // Out of chapter order: the trend sorts, the recent average keeps the list's last five.
  std::vector<ChapterMetricsSnapshot> mixed = {scored(6, 60), scored(1, 10), scored(2, 20),
                                               scored(3, 30), scored(4, 40), scored(5, 0)};
  // Counts are summed across chapters: 微表情 reaches 13 + 1 = 14 and 比喻 stays at 10, which sets the
  // order of the issues and of their advice.
  mixed[0].category_distribution = {{"微表情", 13}};
  mixed[1].category_distribution = {{"比喻", 10}, {"微表情", 1}};
  const auto report = metrics.get_improvement_report(mixed);
  // Sorted by chapter, the last three scores are 40, 0 and 60, and 60 is above 40. In list order
  // they would be 30, 40 and 0, which counts as improving.
  EXPECT_EQ(report["trend_direction"], "worsening");
  // The six scores sum to 160, and 160 / 6 rounds to 26.7. The last five in the list are 10, 20,
  // 30, 40 and 0, which average 20.
  EXPECT_DOUBLE_EQ(report["average_score"].get<double>(), 26.7);
  EXPECT_DOUBLE_EQ(report["recent_average_score"].get<double>(), 20.0);
  EXPECT_EQ(report["worst_chapter"], 6);
  EXPECT_EQ(report["best_chapter"], 5);
  EXPECT_EQ(report["most_common_issues"], (nlohmann::ordered_json{"微表情", "比喻"}));
  EXPECT_EQ(
      report["recommendations"],
      (nlohmann::ordered_json{
          "⚠️ AI 味趋势在恶化——建议检查最近的提示词是否被意外修改",
          "微表情问题频发——建议在行为协议中强调'写完整姿态变化'",
          "比喻问题频发——建议在行为协议中强调'用感官细节替代比喻'"}));
}

// A chapter graded severe by warnings that no rule names still gets advice
// the author can act on; an unflagged one gets none.
TEST(AntiAIAuditorTest, AFlaggedChapterAlwaysGetsAdvice) {
  // Three dash warnings in 113 characters score far above the cap, so the grade is severe without
  // one critical hit and the urgent line has nothing to name.
  const auto severe = get_anti_ai_auditor().scan_chapter("", "他停下——回头——又走——" + filler(100));
  ASSERT_EQ(severe.metrics.overall_assessment, "严重");
  ASSERT_EQ(severe.metrics.critical_hits, 0);
  ASSERT_EQ(severe.recommendations.size(), 1u);
  EXPECT_EQ(severe.recommendations[0],
            "AI味集中在这些模式（破折号）：请逐句改写命中的句段，换成具体的动作、感官细节或对白");
  const auto light = get_anti_ai_auditor().scan_chapter("", "——" + filler(9998));
  EXPECT_EQ(light.metrics.overall_assessment, "轻微");
  EXPECT_TRUE(light.recommendations.empty());
}

}  // namespace
}  // namespace vellumor::application::audit
