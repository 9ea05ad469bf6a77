/*
 * Checks how the learning service gathers phrases the known patterns miss and turns them into
 * scanner rows once they are approved. Feeding a chapter's text and known hits creates or
 * strengthens candidates, which are then approved or rejected by a key made of template and
 * phrase. The state lives in the service instance, so the tests depend on feed order and use a
 * fresh instance where counts must start again. Confidence and severity grow with repeated
 * sightings, and a size limit drops weak pending candidates.
 */
#include "application/audit/anti_ai_learning.h"

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vellumor::application::audit {
namespace {

// Distinct ideographs for distinct candidates.
std::string ideograph(int index) {
  std::string out;
  // Code points start at U+4F00 and are written as three UTF-8 bytes, which holds for the small
  // indexes used here: index 0 becomes E4 BC 80.
  const char32_t code = 0x4E00 + 0x100 + index;
  out += static_cast<char>(0xE0 | (code >> 12));
  out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (code & 0x3F));
  return out;
}

using RowTexts = std::vector<std::vector<std::string>>;

// Flattens rows into plain strings so that whole lists can be compared with ==; the column order
// is expression, name, severity, category, hint.
RowTexts texts_of(const std::vector<ClichePatternRow>& rows) {
  RowTexts out;
  for (const auto& row : rows)
    out.push_back({row.expression, row.name, row.severity, row.category, row.hint});
  return out;
}

// Content whose only structural matches are 缓缓 + one distinct ideograph each.
std::string slow_phrases(int from, int count) {
  std::string out;
  // The full stop ends each phrase, so neighbouring phrases do not run together into one
  // candidate.
  for (int index = from; index < from + count; ++index) out += "缓缓" + ideograph(index) + "。";
  return out;
}

TEST(AntiAILearningTest, AStructuralMatchBecomesACandidateOfItsConcretePhrase) {
  AntiAILearningService service;
  const auto created = service.analyze_chapter_audit("n1", 1, "他缓缓站起来。", {});
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].name, "缓缓系列(站起来)");
  EXPECT_EQ(created[0].pattern, "缓缓站起来");
  EXPECT_EQ(created[0].suggested_category, "缓缓");
  EXPECT_EQ(created[0].suggested_severity, "info");
  EXPECT_DOUBLE_EQ(created[0].confidence, 0.2);
  // The approval key joins template and phrase with a colon, unlike the display name, which puts
  // the phrase in parentheses.
  EXPECT_TRUE(service.approve_pattern("缓缓系列:站起来").has_value());

  const auto adverb = service.analyze_chapter_audit("n1", 2, "他轻轻地说", {});
  ASSERT_EQ(adverb.size(), 1u);
  // Name and key drop the 地 between adverb and verb, but the stored pattern keeps it, as the
  // approved row below shows; without it the row would not match the text.
  EXPECT_EQ(adverb[0].name, "副词+动词结构(轻轻说)");
  EXPECT_EQ(adverb[0].suggested_category, "句式");
  EXPECT_TRUE(service.approve_pattern("副词+动词结构:轻轻说").has_value());

  // An approved candidate flags its own phrase, not every phrase of its template.
  EXPECT_EQ(texts_of(service.get_approved_patterns()),
            (RowTexts{{"缓缓站起来", "缓缓系列(站起来)", "info", "缓缓", "从学习服务导入"},
                      {"轻轻地说", "副词+动词结构(轻轻说)", "info", "句式", "从学习服务导入"}}));
  const ClicheScanner scanner(service.get_approved_patterns());
  const auto hits = scanner.scan_cliches("她缓缓走来，他缓缓站起来，轻轻地说。");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].pattern, "缓缓系列(站起来)");
  EXPECT_EQ(hits[1].pattern, "副词+动词结构(轻轻说)");
}

TEST(AntiAILearningTest, AMatchHoldingAKnownHitIsNotLearned) {
  AntiAILearningService service;
  // Offsets count characters with an exclusive end: 站起 is 3 to 5, inside the structural match
  // 缓缓站起来 at 1 to 6. One overlapping known hit is enough to suppress the candidate.
  const std::vector<ClicheHit> hits = {{"x", "站起", 3, 5, "warning", "俗套", ""}};
  EXPECT_TRUE(service.analyze_chapter_audit("n1", 1, "他缓缓站起来。", hits).empty());
}

TEST(AntiAILearningTest, ConfidenceAndSeverityGrowWithHitsAndChapters) {
  struct Step {
    int chapter;
    double confidence;
  };
  AntiAILearningService service;
  // Feeding the same chapter again still counts as a hit: the second adds 0.15 and the third 0.10.
  // A hit that also brings a new chapter adds 0.25, until the value stops at 1.0.
  const std::vector<Step> kSteps = {{1, 0.2}, {1, 0.35}, {1, 0.45}, {2, 0.7}, {3, 0.95}, {4, 1.0}};
  for (const auto& step : kSteps) {
    service.analyze_chapter_audit("n1", step.chapter, "他缓缓站起来。", {});
    const auto report = service.generate_learning_report("n1");
    ASSERT_EQ(report.top_patterns.size(), 1u);
    EXPECT_NEAR(report.top_patterns[0].confidence, step.confidence, 1e-9)
        << "chapter " << step.chapter;
  }

  // Two hits over two chapters reach 0.5, where two hits in one chapter gave 0.35, so spread
  // counts for more than repetition.
  AntiAILearningService spread;
  for (int chapter = 1; chapter <= 2; ++chapter)
    spread.analyze_chapter_audit("n1", chapter, "他缓缓站起来。", {});
  const auto report = spread.generate_learning_report("n1");
  EXPECT_NEAR(report.top_patterns[0].confidence, 0.5, 1e-9);
  ASSERT_EQ(report.top_patterns[0].chapter_occurrences, (std::vector<int>{1, 2}));
  EXPECT_EQ(report.recommendations,
            (std::vector<std::string>{
                "建议审核模式 '缓缓系列(站起来)'（置信度 50%，出现 2 次，跨 2 章）"}));
  EXPECT_EQ(spread.get_pending_patterns().size(), 1u);

  // Continues with the same service, so `chapter` equals the number of chapters seen so far:
  // severity becomes warning at five and critical at ten.
  for (int chapter = 3; chapter <= 10; ++chapter) {
    spread.analyze_chapter_audit("n1", chapter, "他缓缓站起来。", {});
    const auto severity = spread.generate_learning_report("n1").top_patterns[0].suggested_severity;
    EXPECT_EQ(severity, chapter >= 10  ? "critical"
                        : chapter >= 5 ? "warning"
                                       : "info")
        << "chapter " << chapter;
  }
  EXPECT_EQ(spread.generate_learning_report("n1").total_chapters_analyzed, 10);
}

TEST(AntiAILearningTest, TextAroundAHitWithATriggerWordBecomesALiteralCandidate) {
  AntiAILearningService service;
  const std::string content = "她仿佛看见了什么，眼神复杂。";
  const std::vector<ClicheHit> at_start = {{"x", "她", 0, 1, "warning", "微表情", ""}};
  service.analyze_chapter_audit("n1", 1, content, at_start);
  EXPECT_EQ(service.candidate_count(), 0u) << "a hit at offset 0 has no context";

  // The hit covers characters 9 to 13. The text around it contains the trigger 仿佛, and that whole
  // context becomes the literal phrase at the end of the key.
  const std::vector<ClicheHit> later = {
      {"复杂眼神系列", "眼神复杂", 9, 13, "warning", "微表情", ""}};
  service.analyze_chapter_audit("n1", 2, content, later);
  ASSERT_EQ(service.candidate_count(), 1u);
  ASSERT_TRUE(service.approve_pattern("cooccur:仿佛:她仿佛看见了什么，眼神复杂。").has_value());
  const auto rows = service.get_approved_patterns();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "共现模式(仿佛)");
  EXPECT_EQ(rows[0].category, "共现");
}

TEST(AntiAILearningTest, ThePoolIsCleanedOfItsLeastConfidentPendingCandidates) {
  AntiAILearningService service;
  // The 53 phrases are seen once each and so have equal confidence. Three must go to get back to
  // 50, which removes indexes 0 to 2 and leaves index 3 as the oldest survivor.
  const auto created = service.analyze_chapter_audit("n1", 1, slow_phrases(0, 53), {});
  EXPECT_EQ(created.size(), 53u) << "dropped candidates are still answered";
  EXPECT_EQ(service.candidate_count(), 50u);
  EXPECT_FALSE(service.approve_pattern("缓缓系列:" + ideograph(0)).has_value())
      << "equal confidence: oldest first";
  EXPECT_TRUE(service.approve_pattern("缓缓系列:" + ideograph(3)).has_value());

  // With every candidate approved or rejected, only the new pending ones go.
  AntiAILearningService full;
  // Fills the pool to its limit and then decides each candidate, half approved and half rejected,
  // so none is left that cleaning may drop.
  full.analyze_chapter_audit("n1", 1, slow_phrases(0, 50), {});
  for (int index = 0; index < 50; ++index) {
    const std::string key = "缓缓系列:" + ideograph(index);
    ASSERT_TRUE(index % 2 == 0 ? full.approve_pattern(key).has_value()
                               : full.reject_pattern(key).has_value());
  }
  // The pool would grow to 55; the five new pending candidates are dropped at once, and so the
  // report counts no new patterns.
  full.analyze_chapter_audit("n1", 2, slow_phrases(100, 5), {});
  EXPECT_EQ(full.candidate_count(), 50u);
  const auto report = full.generate_learning_report("n1");
  EXPECT_EQ(report.patterns_approved, 25);
  EXPECT_EQ(report.patterns_rejected, 25);
  EXPECT_EQ(report.new_patterns_discovered, 0);
}

TEST(AntiAILearningTest, ApprovalsAreListedInOrderEvenWhenRepeatedOrLaterRejected) {
  AntiAILearningService service;
  service.analyze_chapter_audit("n1", 1, "他缓缓站起来，暗自叹气。", {});
  EXPECT_FALSE(service.approve_pattern("没有这个").has_value());
  service.approve_pattern("缓缓系列:站起来");
  service.approve_pattern("暗自系列:叹气");
  // The list records approval calls in order: approving again adds a second row, and the later
  // rejection does not take the 暗自 row back.
  service.approve_pattern("缓缓系列:站起来");
  service.reject_pattern("暗自系列:叹气");
  std::vector<std::string> names;
  for (const auto& row : service.get_approved_patterns()) names.push_back(row.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"缓缓系列(站起来)", "暗自系列(叹气)", "缓缓系列(站起来)"}));
}

TEST(AntiAILearningTest, SeverityAdjustmentsFollowTheShareOfChaptersHit) {
  AntiAILearningService service;
  const std::vector<ClichePatternRow> known = {{"a", "甲", "warning", "", ""},
                                               {"b", "乙", "warning", "", ""},
                                               {"c", "丙", "info", "", ""},
                                               {"d", "丁", "critical", "", ""}};
  // Hits are looked up by pattern name. Out of ten chapters, 5 lifts a warning to critical while 4
  // does not, 3 lifts info to warning, and a critical pattern has no higher level to move to.
  const std::map<std::string, int, std::less<>> hits = {
      {"甲", 5}, {"乙", 4}, {"丙", 3}, {"丁", 10}};
  EXPECT_EQ(
      service.compute_severity_adjustments("n1", known, hits, 10),
      (std::vector<std::pair<std::string, std::string>>{{"甲", "critical"}, {"丙", "warning"}}));
  // Zero chapters gives no share to compute, so the answer is empty.
  EXPECT_TRUE(service.compute_severity_adjustments("n1", known, hits, 0).empty());
}

TEST(AntiAILearningTest, ConcurrentFeedsKeepEveryChapter) {
  AntiAILearningService service;
  std::vector<std::thread> threads;
  for (int worker = 0; worker < 4; ++worker) {
    threads.emplace_back([&service, worker] {
      for (int chapter = 0; chapter < 50; ++chapter) {
        // Chapter numbers differ between workers, giving 4 * 50 = 200 distinct ones, while the
        // phrase ranges of neighbouring workers overlap, so threads also update the same
        // candidates. The two reads that follow run against other workers' writes.
        service.analyze_chapter_audit("n1", worker * 100 + chapter,
                                      slow_phrases(worker * 7 + chapter % 7, 3), {});
        service.generate_learning_report("n1");
        service.get_pending_patterns();
      }
    });
  }
  // Joining first means the final counts are read after the last write.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(service.generate_learning_report("n1").total_chapters_analyzed, 200);
  EXPECT_LE(service.candidate_count(), AntiAILearningService::kMaxCandidates);
}

}  // namespace
}  // namespace vellumor::application::audit
