/*
 * Compares exact strings to pin down how prose is cleaned and cut before it enters a book:
 * forbidden characters go, HTML paragraphs drop blank lines, and DOCX lines keep them.
 */
#include <gtest/gtest.h>

#include "infrastructure/export/docx_writer.h"
#include "infrastructure/export/epub_writer.h"
#include "infrastructure/export/export_text.h"

namespace vellumor::exporting {
namespace {

TEST(ExportTextTest, XmlSafeTextDropsOnlyWhatXmlForbids) {
  EXPECT_EQ(xml_safe_text("红\x1b[31m字\x1b[0m"), "红[31m字[0m");
  // The explicit length of 6 keeps the zero byte in the string, which would otherwise end after
  // the a.
  EXPECT_EQ(xml_safe_text(std::string("a\0b\x0b\x0c\x1f", 6)), "ab");
  EXPECT_EQ(xml_safe_text("tab\tline\ncr\r"), "tab\tline\ncr\r");
  EXPECT_EQ(xml_safe_text("x\xEF\xBF\xBEy\xEF\xBF\xBFz"), "xyz");  // U+FFFE, U+FFFF
  EXPECT_EQ(xml_safe_text("bad\xFF"), "bad\xEF\xBF\xBD");          // invalid byte -> U+FFFD
}

TEST(ExportTextTest, ProseParagraphsForHtml) {
  const struct {
    std::string prose;
    std::string html;
  } cases[] = {
      {"", "<p></p>"},
      {" \r\n \n", "<p></p>"},
      {"一\r\n二\r三\n\n  四  ", "<p>一</p>\n<p>二</p>\n<p>三</p>\n<p>四</p>"},
      {"<a> & \"b\" 'c'", "<p>&lt;a&gt; &amp; &quot;b&quot; &#x27;c&#x27;</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(prose_paragraphs_html(c.prose), c.html) << c.prose;
}

TEST(ExportTextTest, DocxLinesSplitAtEveryLineBoundary) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(split_lines("a\nb\r\nc\rd"), (Lines{"a", "b", "c", "d"}));
  // An inner blank line and the spaces around b stay, but the final newline opens no further line.
  EXPECT_EQ(split_lines("a\n\n b \n"), (Lines{"a", "", " b "}));
  // U+2028, U+0085 and vertical tab also end lines. The literal is split because a hex escape
  // would swallow the letter after it.
  EXPECT_EQ(split_lines("a\xE2\x80\xA8"
                        "b\xC2\x85"
                        "c\x0b"
                        "d"),
            (Lines{"a", "b", "c", "d"}));
  EXPECT_EQ(split_lines(""), Lines{});
}

}  // namespace
}  // namespace vellumor::exporting
