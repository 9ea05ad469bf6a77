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
           {"x*", "汉字"},
           {R"(\d+)", "a1b22c333"},
           {"的[\\x{4e00}-\\x{9fff}]{1,3}", "红的花的树的"},
           {"z", "abc"}}) {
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

TEST(RegexTest, LimitsBoundOnlyThePatternThatCarriesThem) {
  // A pattern from data may backtrack for a long time on a short text: its
  // limit ends the search with an error long before the library default.
  const std::string subject = repeated("a", 24) + "b";
  Regex bounded("(a|aa)+$", RegexLimits{/*match_limit=*/1000, /*depth_limit=*/100});
  EXPECT_THROW(bounded.matches_anywhere(subject), std::runtime_error);
  // The same pattern without limits (and a searched pattern after it on the
  // same thread) runs under the defaults and answers.
  EXPECT_FALSE(Regex("(a|aa)+$").matches_anywhere(subject));
  // Limits leave ordinary searches alone.
  Regex small("指尖.{0,2}泛白", RegexLimits{1000, 100});
  EXPECT_EQ(small.count("她的指尖泛白。指尖有些泛白"), 2u);
}

}  // namespace
}  // namespace vellumor::text
