#include "application/props/prop_extraction_memo.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumor::application::props {
namespace {

TEST(ChangedCodePointsTest, CountsTheCharactersBetweenCommonHeadAndTail) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    std::size_t changed;
  };
  const Case kCases[] = {
      {"same", "他拿起铜镜。", "他拿起铜镜。", 0},
      {"one character replaced", "他拿起铜镜。", "他放下铜镜。", 2},
      {"appended", "他拿起铜镜", "他拿起铜镜，转身离去。", 6},
      {"removed in the middle", "他拿起了铜镜。", "他拿起铜镜。", 1},
      // Both differ in the last byte of a three-byte character: one character.
      {"split inside a character", "甲乙", "甲么", 1},
      {"from nothing", "", "铜镜", 2},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(changed_code_points(row.before, row.after), row.changed);
  }
}

// A chapter saved again with nothing the model reads changed, or only a typo
// fixed, asked the model again: the memo says no until the excerpt changed
// in 20 characters or the props summary changed, and a failed call is
// forgotten so that it is asked again.
TEST(PropExtractionMemoTest, AsksAgainOnlyWhenTheInputChangedEnough) {
  PropExtractionMemo memo;
  const std::string excerpt = "夜色沉沉，古镜在案上泛着幽光，阿青握紧了伞柄，雨落长街。";
  EXPECT_TRUE(memo.claim("n1", 1, "- 铜镜", excerpt));
  EXPECT_FALSE(memo.claim("n1", 1, "- 铜镜", excerpt));
  EXPECT_FALSE(
      memo.claim("n1", 1, "- 铜镜", "夜色深深，古镜在案上泛着幽光，阿青握紧了伞柄，雨落长街。"));
  EXPECT_TRUE(memo.claim("n1", 2, "- 铜镜", excerpt));
  EXPECT_TRUE(memo.claim("n2", 1, "- 铜镜", excerpt));
  EXPECT_TRUE(memo.claim("n1", 1, "- 铜镜\n- 长剑", excerpt));
  EXPECT_TRUE(memo.claim("n1", 1, "- 铜镜\n- 长剑",
                         "铜镜碎成了三片，阿青把碎片收进袖中，转身离去。" + excerpt));
  memo.forget("n1", 1);
  EXPECT_TRUE(memo.claim("n1", 1, "- 铜镜\n- 长剑",
                         "铜镜碎成了三片，阿青把碎片收进袖中，转身离去。" + excerpt));
}

TEST(PropExtractionMemoTest, ForgetsTheLeastRecentlyAskedChapterFirst) {
  PropExtractionMemo memo(/*capacity=*/2);
  EXPECT_TRUE(memo.claim("n1", 1, "p", "x"));
  EXPECT_TRUE(memo.claim("n1", 2, "p", "x"));
  EXPECT_FALSE(memo.claim("n1", 1, "p", "x"));  // chapter 1 is now the most recent
  EXPECT_TRUE(memo.claim("n1", 3, "p", "x"));   // chapter 2 goes
  EXPECT_FALSE(memo.claim("n1", 1, "p", "x"));
  EXPECT_TRUE(memo.claim("n1", 2, "p", "x"));
}

}  // namespace
}  // namespace vellumor::application::props
