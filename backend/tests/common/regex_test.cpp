#include "common/text/regex.h"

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

}  // namespace
}  // namespace vellumor::text
