#include "application/novels/chapter_structure.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vellumor::application {
namespace {

// Latin letters written between Chinese characters counted as a word
// ("一二abc三四五" counted 6): in the text as written they stand glued to an
// ideograph, and so are none.
TEST(ChapterStructureTest, CountsIdeographsAndStandaloneLatinWords) {
  struct Row {
    const char* text;
    std::int64_t words;
  };
  const Row rows[] = {
      {"一二三abc四五", 5},  // letters between ideographs are no word
      {"一二abc三四五", 5},
      {"word 汉字", 3},         // one word, a blank, two ideographs
      {"word汉字", 2},          // glued to an ideograph
      {"abc123 x_y ab-cd", 2},  // digits and underscores glue, hyphens separate
      {"don't", 2},
      {"𠀀", 0},  // the basic block only: extension ideographs do not count
      {"，。「」", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(analyze_chapter_structure(row.text).word_count, row.words);
  }
}

TEST(ChapterStructureTest, BlankProseAnalysesToNothing) {
  for (const char* blank : {"", "  \n\n", "\u3000\u3000\n"}) {
    SCOPED_TRACE(blank);
    EXPECT_EQ(analyze_chapter_structure(blank).to_dict(),
              (nlohmann::ordered_json{{"word_count", 0},
                                      {"paragraph_count", 0},
                                      {"dialogue_ratio", 0.0},
                                      {"scene_count", 0},
                                      {"pacing", "medium"}}));
  }
}

TEST(ChapterStructureTest, DialogueCountsQuotedTextOnOneLine) {
  // 11 words, 3 + 2 characters quoted, with straight or Chinese quotation marks.
  EXPECT_EQ(analyze_chapter_structure("五个字前缀\"甲乙丙\"和\"丁戊\"").dialogue_ratio, 0.45);
  EXPECT_EQ(
      analyze_chapter_structure("五个字前缀\u201c甲乙丙\u201d和\u201c丁戊\u201d").dialogue_ratio,
      0.45);
  EXPECT_EQ(analyze_chapter_structure("五个字前缀「甲乙丙」和『丁戊』").dialogue_ratio, 0.45);
  // A quote without a partner on its line opens nothing: 2 of 11 quoted.
  EXPECT_EQ(analyze_chapter_structure("一二三四五六七\"八九\n\"十一\"").dialogue_ratio, 0.18);
}

TEST(ChapterStructureTest, SceneBreaksAndPacingBands) {
  struct Row {
    std::string text;
    std::int64_t scenes;
  };
  const Row rows[] = {
      {"甲------乙", 2}, {"甲---乙", 2},          {"甲\n\n乙", 1},
      {"甲\n\n\n乙", 2}, {"甲\r\n\r\n\r\n乙", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(analyze_chapter_structure(row.text).scene_count, row.scenes);
  }

  auto ideographs = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "字";
    return text;
  };
  struct Band {
    int per_paragraph;
    const char* pacing;
  };
  const Band bands[] = {{29, "fast"}, {30, "medium"}, {80, "medium"}, {81, "slow"}};
  for (const auto& band : bands) {
    SCOPED_TRACE(band.per_paragraph);
    const std::string paragraph = ideographs(band.per_paragraph);
    EXPECT_EQ(analyze_chapter_structure(paragraph + "\n" + paragraph).pacing, band.pacing);
  }
}

}  // namespace
}  // namespace vellumor::application
