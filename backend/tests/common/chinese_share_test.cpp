/*
 * Checks the verdict on whole texts, the share of Chinese characters and the warning worded from a
 * share. A text too short to judge, such as "OK", yields nullopt as its share and a false verdict,
 * so it is not reported as foreign.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/text/chinese_share.h"

namespace vellumor::text {
namespace {

TEST(ChineseShareTest, TellsEnglishAnswersFromChineseTextThatNamesThingsInLatin) {
  // Latin names inside Chinese prose must not tip the verdict, and two Chinese characters must not
  // rescue an English sentence.
  const struct {
    const char* name;
    std::string text;
    bool mostly_not_chinese;
  } cases[] = {
      {"chinese prose", "夜色压着城墙，沈舟提灯走过长街。风从北面来，带着雪的味道。他停在城门下。",
       false},
      {"chinese with latin names and numbers",
       "沈舟打开 iPhone，给 Alice 发了一条消息：2025 年的雪来得格外早，城门下站着一个穿灰袍的人。",
       false},
      {"english prose",
       "The young swordsman stepped through the city gate and looked back at the road.", true},
      {"english with a chinese name",
       "Shen Zhou 沈舟 stepped through the city gate and looked back at the road.", true},
      {"russian", "Молодой мечник прошёл через городские ворота и оглянулся на дорогу.", true},
      {"too short to judge", "OK", false},
      {"digits and punctuation only", "1234567890，。！？——……1234567890", false},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(mostly_not_chinese(row.text), row.mostly_not_chinese) << row.name;
  }
  EXPECT_EQ(chinese_share("OK"), std::nullopt);
  // All 22 characters are Chinese and punctuation is left out, so the share is exactly 1.0.
  EXPECT_DOUBLE_EQ(chinese_share("夜色压着城墙沈舟提灯走过长街风从北面来带着雪").value(), 1.0);
  EXPECT_EQ(not_chinese_warning("本章正文", 0.123),
            "本章正文大部分不是中文（中文字符只占 12%），可能是模型没有按中文作答");
}

}  // namespace
}  // namespace vellumor::text
