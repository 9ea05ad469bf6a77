#include "common/text/regex.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vellumor::text {
namespace {

TEST(RegexTest, UnicodeClassesAndLazyGroups) {
  Regex pattern(R"(【类型：\s*([^】；]+?)\s*[；;]\s*世界观基调：\s*([^】]+?)\s*】)");
  auto match = pattern.search("前言【类型：仙侠 ；世界观基调：　东方古典】后");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->group(1), "仙侠");
  EXPECT_EQ(match->group(2), "东方古典");  // the full-width blank is white space
}

TEST(RegexTest, FindAllReplaceAndErrors) {
  Regex digits(R"(\d+)");
  EXPECT_EQ(digits.find_all("a1b22c333").size(), 3u);
  EXPECT_EQ(digits.replace_all("第1章第22节", "#"), "第#章第#节");
  EXPECT_EQ(Regex("x*").find_all("汉字").size(), 3u);  // empty matches step over whole characters
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
  EXPECT_FALSE(Regex("a", /*case_insensitive=*/false).matches_anywhere("A"));
  EXPECT_TRUE(Regex("a", /*case_insensitive=*/true).matches_anywhere("A"));
}

TEST(RegexTest, SearchesOnOneThreadKeepEachPatternsGroups) {
  // Searches reuse one match block per thread; a wide pattern before a narrow
  // one must not leak groups into the narrow one's answer.
  Regex wide("(a)(b)?(c)(d)(e)");
  Regex narrow("(x)(y)?");
  auto first = wide.search("abcde");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->groups.size(), 6u);
  EXPECT_EQ(first->group(2), "b");
  auto second = narrow.search("..x");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->groups.size(), 3u);
  EXPECT_EQ(second->begin, 2u);
  EXPECT_FALSE(second->groups[2].has_value());
  auto third = wide.search("acde");
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->groups[2].has_value());
  EXPECT_EQ(third->group(5), "e");
}

TEST(RegexTest, SpansAndCountFollowFindAll) {
  for (const auto& [pattern, subject] : std::vector<std::pair<const char*, const char*>>{
           {"x*", "汉字"}, {R"(\d+)", "a1b22c333"}, {"的[\\x{4e00}-\\x{9fff}]{1,3}", "红的花的树的"}, {"z", "abc"}}) {
    Regex regex(pattern);
    auto matches = regex.find_all(subject);
    auto spans = regex.find_spans(subject);
    ASSERT_EQ(spans.size(), matches.size()) << pattern;
    EXPECT_EQ(regex.count(subject), matches.size()) << pattern;
    for (std::size_t index = 0; index < spans.size(); ++index) {
      EXPECT_EQ(spans[index].begin, matches[index].begin);
      EXPECT_EQ(spans[index].end, matches[index].end);
    }
  }
}


std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int index = 0; index < times; ++index) out += piece;
  return out;
}

TEST(RegexTest, LongRepeatedRunsStillMatch) {
  // Long repeated runs exhausted the JIT's small stack, and the failed search
  // was taken for "no match".
  const char* kStack = "(?:[\\x{4e00}-\\x{9fff}]{2,5}的){3,}[\\x{4e00}-\\x{9fff}]{1,4}";
  struct Case {
    const char* name;
    const char* pattern;
    std::string subject;
    std::size_t matches;
  };
  const Case kCases[] = {
      {"attributive run x1000", kStack, repeated("的古老的幽深的静谧的", 1000), 1},
      {"attributive run x5000", kStack, repeated("的古老的幽深的静谧的", 5000), 1},
      {"adverb run x3000", "(?:(?:轻轻|缓缓)地){2,}", repeated("轻轻地缓缓地", 3000), 1},
      {"lazy dot over 200k characters", "开.*?终", "开" + repeated("字", 200000) + "终", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Regex(c.pattern).count(c.subject), c.matches);
  }
}

TEST(RegexTest, AFailedSearchThrowsInsteadOfAnsweringNoMatch) {
  // Nested quantifiers before a failing end run into the match limit.
  Regex runaway("(a+)+$");
  EXPECT_THROW(runaway.matches_anywhere(repeated("a", 64) + "b"), std::runtime_error);
  EXPECT_FALSE(Regex("(a+)+$").matches_anywhere("b"));
}

}  // namespace
}  // namespace vellumor::text
