/*
 * Checks the sentence that tells the author where writing will start and which chapters stay
 * untouched, with the author's chapters and the autopilot's drafts present alone, together or not
 * at all.
 */
#include <gtest/gtest.h>

#include "engine/runtime/autopilot/chapter_outlook.h"

namespace vellumor::engine::autopilot {
namespace {

TEST(ChapterOutlookSentence, NamesEveryChapterWithTextBeforeTheFirstItWrites) {
  struct Case {
    std::vector<int> kept;
    // A count can exceed its list: 2 and 3 with a count of 40 read as 第 2、3 等 40 章, while a
    // complete list is named without a total.
    int kept_count;
    std::vector<int> drafted;
    int drafted_count;
    int first;
    const char* expected;
  } cases[] = {
      {{}, 0, {}, 0, 1, "将从第 1 章写起"},
      {{1, 2}, 2, {}, 0, 3, "将从第 3 章写起；第 1、2 章已有正文，保持不动"},
      {{1, 2, 3},
       3,
       {4, 5, 6},
       3,
       7,
       "将从第 7 章写起；第 1、2、3 章已有你的正文，第 4、5、6 章已有自动驾驶写的正文，均保持不动"},
      {{}, 0, {1, 2}, 2, 3, "将从第 3 章写起；第 1、2 章已有自动驾驶写的正文，保持不动"},
      {{1},
       1,
       {2, 3},
       40,
       42,
       "将从第 42 章写起；第 1 章已有你的正文，第 2、3 等 40 章已有自动驾驶写的正文，均保持不动"},
  };
  for (const Case& c : cases) {
    ChapterOutlook outlook;
    outlook.kept = c.kept;
    outlook.kept_count = c.kept_count;
    outlook.drafted = c.drafted;
    outlook.drafted_count = c.drafted_count;
    outlook.first_to_write = c.first;
    EXPECT_EQ(outlook.sentence(), c.expected);
  }
}

}  // namespace
}  // namespace vellumor::engine::autopilot
