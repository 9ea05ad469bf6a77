/*
 * Pins the text rules for exporting a book: how a title becomes a file name stem, how a chapter
 * heading gets its number, and which format names are known. The expected texts are exact, so a
 * change of wording, trimming or cut length fails here.
 */
#include "domain/export/export_book.h"

#include <gtest/gtest.h>

namespace vellumor::domain {
namespace {

TEST(SafeFilenameStemTest, KeepsWhatEverySystemAcceptsAndNothingElse) {
  // Unsafe characters become underscores, and blanks, dots and underscores are stripped from both
  // ends. " . _ .. " has nothing left after that, so it falls back to "novel".
  const struct {
    std::string title;
    std::string stem;
  } cases[] = {
      {"长夜行", "长夜行"},
      {"", "novel"},
      {"   ", "novel"},
      {" . _ .. ", "novel"},
      {"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
      {"雪 中 行", "雪_中_行"},
      {"..隐.秘_", "隐.秘"},
      {"标题\x1b[31m红\x01", "标题_[31m红"},
      {"  两端空白  ", "两端空白"},
      {"My Book-第3章", "My_Book-第3章"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_filename_stem(c.title), c.stem) << c.title;
}

TEST(SafeFilenameStemTest, CutsToEightyCodePoints) {
  std::string title;
  // 字 takes three bytes in UTF-8, so a limit counted in bytes would keep far fewer than 80
  // characters.
  for (int i = 0; i < 100; ++i) title += "字";
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += "字";
  EXPECT_EQ(safe_filename_stem(title), expected);
}

TEST(ExportChapterTest, EveryHeadingCarriesItsNumberOnce) {
  // A title that already starts with its own number in digits is kept as it stands. The numeral in
  // 第七章 is not recognised, so that title still gets the prefix.
  const struct {
    const char* title;
    const char* heading;
  } cases[] = {
      {"  ", "第 7 章"},
      {" 归来 ", "第 7 章 归来"},
      {"第7章 归来", "第7章 归来"},
      {"第 7 章", "第 7 章"},
      {"第七章 归来", "第 7 章 第七章 归来"},
  };
  for (const auto& c : cases)
    EXPECT_EQ((ExportChapter{7, c.title, ""}.display_title()), c.heading) << c.title;
}

TEST(ExportFormatTest, OnlyTheFourFormatsAreKnown) {
  EXPECT_EQ(parse_export_format("epub"), ExportFormat::kEpub);
  EXPECT_EQ(parse_export_format("markdown"), ExportFormat::kMarkdown);
  EXPECT_FALSE(parse_export_format("txt"));
  EXPECT_FALSE(parse_export_format("md"));
  EXPECT_FALSE(parse_export_format("EPUB"));
  EXPECT_EQ(export_extension(ExportFormat::kMarkdown), "md");
  EXPECT_EQ(export_media_type(ExportFormat::kDocx),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
}

}  // namespace
}  // namespace vellumor::domain
