/*
 * Tests the cliché table and the scanner built on it, from row counts through single hits to
 * grouping and learned rows. Most expectations go through brief, which cuts a ClicheHit down to
 * pattern, text and offsets so that whole hit lists can be compared at once. Severity, category
 * and hint are checked separately on the full hits. Offsets are half-open and count code points,
 * and hits are ordered by start, with table order deciding ties.
 */
#include "application/audit/cliche_scanner.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/audit/cliche_table.h"

namespace vellumor::application::audit {
namespace {

std::string repeat(const std::string& piece, int count) {
  std::string out;
  for (int index = 0; index < count; ++index) out += piece;
  return out;
}

struct ExpectedHit {
  std::string pattern;
  std::string text;
  int start;
  int end;
};

// Drops severity, category and hint, so a case in the table below fails on what was matched and
// where, not on the wording of a hint.
std::vector<ExpectedHit> brief(const std::vector<ClicheHit>& hits) {
  std::vector<ExpectedHit> out;
  for (const auto& hit : hits) out.push_back({hit.pattern, hit.text, hit.start, hit.end});
  return out;
}

// Has to sit in the same namespace as ExpectedHit: EXPECT_EQ compares whole vectors, and
// argument-dependent lookup finds the element comparison there.
bool operator==(const ExpectedHit& a, const ExpectedHit& b) {
  return a.pattern == b.pattern && a.text == b.text && a.start == b.start && a.end == b.end;
}

// GoogleTest finds this by name and prints a failed case as readable text instead of raw bytes.
void PrintTo(const ExpectedHit& hit, std::ostream* out) {
  *out << hit.pattern << " 「" << hit.text << "」 " << hit.start << "-" << hit.end;
}

// Adding or removing a row means changing several numbers together: the severities (30 + 21) and
// the eight categories must each still sum to 51.
TEST(ClicheTableTest, HoldsFiftyOneRowsWithTheirSeveritiesAndCategories) {
  const auto& rows = ai_cliche_patterns_enhanced();
  ASSERT_EQ(rows.size(), 51u);
  std::map<std::string, int> severities;
  std::map<std::string, int> categories;
  std::set<std::string> names;
  for (const auto& row : rows) {
    ++severities[row.severity];
    ++categories[row.category];
    names.insert(row.name);
    EXPECT_FALSE(row.hint.empty()) << row.name;
  }
  // The set swallows duplicates, so a size below the row count means two rows share a name.
  EXPECT_EQ(names.size(), 51u) << "names are unique";
  EXPECT_EQ(severities, (std::map<std::string, int>{{"critical", 30}, {"warning", 21}}));
  EXPECT_EQ(categories, (std::map<std::string, int>{{"俗套", 15},
                                                    {"微表情", 10},
                                                    {"比喻", 10},
                                                    {"声线", 8},
                                                    {"情绪", 3},
                                                    {"生理", 2},
                                                    {"句式", 2},
                                                    {"严禁词", 1}}));
  EXPECT_EQ(ClicheScanner().row_count(), 51u);
  EXPECT_EQ(ClicheScanner(false).row_count(), 10u);
}

TEST(ClicheScannerTest, ReportsEveryRowsHitsInStartOrderWithCodePointOffsets) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<ExpectedHit> hits;
  };
  // In "生理性泪水" two rows start at 0, and the 0-5 hit precedes the 0-3 hit because of table order,
  // not length. In "死死死死死" the row matches at 0-2 and 2-4; the fifth character is left without a
  // partner, and no match starts at 1.
  const std::vector<Case> kCases = {
      {"empty text", "", {}},
      {"one micro-expression", "她的指尖泛白。", {{"指尖泛白", "指尖泛白", 2, 6}}},
      {"a double dash", "他向前一步——又停住了", {{"破折号", "——", 5, 7}}},
      {"a single dash is no hit", "他向前一步—又停住了", {}},
      {"overlapping rows at one start keep table order",
       "生理性泪水",
       {{"生理性液体", "生理性泪水", 0, 5}, {"生理性前缀", "生理性", 0, 3}}},
      {"a shorter row inside a longer one",
       "目光深邃",
       {{"深邃眼神系列", "目光深邃", 0, 4}, {"深邃", "深邃", 2, 4}}},
      {"two rows on the same phrase",
       "熊熊烈火",
       {{"熊熊系列", "熊熊烈火", 0, 4}, {"经典俗套", "熊熊", 0, 2}}},
      {"the lazy row reaches the first smile",
       "嘴角上扬，露出笑容",
       {{"嘴角笑意系列", "嘴角上扬，露出笑", 0, 8}, {"嘴角微表情", "嘴角上扬", 0, 4}}},
      {"the dot does not cross a line feed",
       "嘴角上扬\n他笑了",
       {{"嘴角微表情", "嘴角上扬", 0, 4}}},
      {"offsets count characters, not bytes",
       repeat("字", 100) + "指尖泛白",
       {{"指尖泛白", "指尖泛白", 100, 104}}},
      {"matches of one row do not overlap",
       "死死死死死",
       {{"死死", "死死", 0, 2}, {"死死", "死死", 2, 4}}},
      {"only the smile of its own line ends the lazy row",
       "嘴角上扬笑\n嘴角上扬",
       {{"嘴角笑意系列", "嘴角上扬笑", 0, 5},
        {"嘴角微表情", "嘴角上扬", 0, 4},
        {"嘴角微表情", "嘴角上扬", 6, 10}}},
  };
  const ClicheScanner scanner;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(brief(scanner.scan_cliches(c.text)), c.hits);
  }
}

TEST(ClicheScannerTest, AHitCarriesItsRowsSeverityCategoryAndHint) {
  const auto hits = ClicheScanner().scan_cliches("她的指尖泛白。");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].severity, "critical");
  EXPECT_EQ(hits[0].category, "微表情");
  EXPECT_EQ(hits[0].replacement_hint, "用行为传递紧张感");
}

TEST(ClicheScannerTest, ThePlainTableKeepsTheFirstTenRowsAsWarningsWithoutCategory) {
  const ClicheScanner plain(false);
  // The full table reports this phrase as "嘴角微表情"; that row is not among the ten plain ones.
  EXPECT_TRUE(plain.scan_cliches("嘴角上扬").empty());
  // With the full table these two phrases also hit the shorter rows "经典俗套" and "深邃", so exactly
  // two hits shows that those are absent here.
  const auto hits = plain.scan_cliches("熊熊烈火，目光深邃");
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& hit : hits) {
    EXPECT_EQ(hit.severity, "warning");
    EXPECT_EQ(hit.category, "");
    EXPECT_EQ(hit.replacement_hint, "");
  }
  EXPECT_EQ(hits[0].pattern, "熊熊系列");
  EXPECT_EQ(hits[1].pattern, "深邃眼神系列");
}

TEST(ClicheScannerTest, CategoryViewsFollowTheOrderOfFirstHit) {
  const ClicheScanner scanner;
  // Three hits, one in "俗套" and then two in "比喻"; the expected categories follow that order of
  // appearance rather than an alphabetical one.
  const std::string text = "深邃。精致人偶，精密仪器";
  EXPECT_EQ(scanner.get_category_stats(text), (CategoryCounts{{"俗套", 1}, {"比喻", 2}}));
  EXPECT_EQ(scanner.get_critical_count(text), 1);
  const auto by_category = scanner.scan_by_category(text);
  ASSERT_EQ(by_category.size(), 2u);
  EXPECT_EQ(by_category[1].second[0].pattern, "精致人偶");
  EXPECT_EQ(by_category[1].second[1].pattern, "精密仪器比喻");
}

// A long line full of the lazy row's head: every head is still reported by
// the plain row, and one smile at the very end closes a single lazy hit.
TEST(ClicheScannerTest, ALongLineOfLazyHeadsGivesTheSameHitsAsTheRowsMeaning) {
  const ClicheScanner scanner;
  const std::string heads = repeat("嘴角上扬", 2000);
  const auto without_smile = scanner.scan_cliches(heads);
  EXPECT_EQ(without_smile.size(), 2000u);
  // ASSERT rather than EXPECT, so a wrong row stops the test at once instead of printing up to
  // 2000 failures.
  for (const auto& hit : without_smile) ASSERT_EQ(hit.pattern, "嘴角微表情");

  const auto with_smile = scanner.scan_cliches(heads + "笑");
  // 2000 heads of four characters make 8000, and the smile ends at 8001. The lazy row starts at
  // the first head and consumes everything up to the smile, leaving no room for a second lazy hit:
  // 2000 + 1 hits.
  ASSERT_EQ(with_smile.size(), 2001u);
  EXPECT_EQ(brief({with_smile[0]})[0], (ExpectedHit{"嘴角笑意系列", heads + "笑", 0, 8001}));
}

TEST(ClicheScannerTest, LearnedRowsAreBoundedAndABrokenOneIsLeftOut) {
  const ClicheScanner scanner(std::vector<ClichePatternRow>{
      {"缓缓站起来", "缓缓系列(站起来)", "info", "缓缓", "从学习服务导入"},
      {"(未闭合", "坏模式", "info", "", ""},
      {"(a+)+$", "回溯模式", "info", "", ""},
  });
  // 51 built-in rows plus two learned ones: the unclosed bracket does not compile and is dropped,
  // while the nested quantifier is valid and stays.
  EXPECT_EQ(scanner.row_count(), 53u);
  // The run of forty "a" closed by "b" is the worst case for the nested quantifier: a naive
  // backtracking matcher would try exponentially many splits before giving up. The second "缓缓" is
  // followed by other words, so the learned row matches once.
  const auto hits = scanner.scan_cliches("他缓缓站起来，又缓缓走来。" + repeat("a", 40) + "b");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].pattern, "缓缓系列(站起来)");
  EXPECT_EQ(hits[0].start, 1);
}

}  // namespace
}  // namespace vellumor::application::audit
