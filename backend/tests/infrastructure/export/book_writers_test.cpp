// The exported files judged by the programs a reader would use: epubcheck
// for the EPUB, poppler for the PDF's fonts and text, LibreOffice for the
// DOCX.
#include <gtest/gtest.h>

#include "common/text/code_points.h"
#include "infrastructure/export/docx_writer.h"
#include "infrastructure/export/epub_writer.h"
#include "infrastructure/export/pdf_writer.h"
#include "support/judge_tools.h"
#include "support/temp_dir.h"

namespace vellumor::exporting {
namespace {

// Tests that look for Noto or WenQuanYi by name need the font file at exactly this path; for the
// emoji face the test checks first that the file exists.
constexpr const char* kNoto = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
constexpr const char* kWenQuanYi = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
constexpr const char* kColorEmoji = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

// The oddities feed the assertions below: markup characters in the title, a synopsis padded with
// spaces, a second chapter with a blank title and no text, and terminal colour codes whose escape
// byte may not stand in XML. Changing a string here means changing the tests that quote it.
domain::ExportBook sample_book() {
  return {"n-export",
          "长夜 <行> & 歌",
          "林远",
          "  一个关于归途的故事。  ",
          {{1, "启程", "第一段：雪落无声。\n\n第二段 \"引号\" 与 'quotes'。"},
           {2, "  ", ""},
           {3, "色彩", "模型输出带着\x1b[31m红色\x1b[0m控制码。"}}};
}

// unzip -p prints the bare content of one archive member. The entry name goes to the shell
// unquoted, so it must hold no spaces or special characters.
std::string page_of(const std::filesystem::path& epub, const std::string& entry) {
  return run_tool("unzip -p " + quoted(epub) + " " + entry).output;
}

// One font line of pdffonts: "name type encoding emb sub uni object id".
std::string font_line(const std::string& pdffonts_output, const std::string& name_part) {
  std::size_t start = 0;
  while (start < pdffonts_output.size()) {
    // The last line may lack its newline; it then runs to the end of the text, and start passes
    // the end and stops the loop.
    std::size_t end = pdffonts_output.find('\n', start);
    if (end == std::string::npos) end = pdffonts_output.size();
    std::string line = pdffonts_output.substr(start, end - start);
    if (line.find(name_part) != std::string::npos) return line;
    start = end + 1;
  }
  // An empty result stands for no match, so callers check for it before they index into the line.
  // info_field reads pdfinfo's output through the same function.
  return "";
}

class BookWritersTest : public ::testing::Test {
 protected:
  void require(const char* program) {
    if (!tool_available(program))
      GTEST_SKIP() << program << " is not installed (tools/bootstrap.sh installs it)";
  }
  std::filesystem::path save(const std::string& name, const std::string& bytes) {
    return dir_.write(name, bytes);
  }

  // GoogleTest builds a new fixture for each test, so files saved by one test go through a
  // different TempDir object than those of another.
  TempDir dir_;
};

TEST_F(BookWritersTest, EpubPassesEpubcheckWithAndWithoutChapters) {
  require("epubcheck");
  require("java");
  // Title, author and chapters go but the synopsis stays, so the bare book makes the writer fill
  // in its placeholders.
  auto empty = sample_book();
  empty.chapters.clear();
  empty.title.clear();
  empty.author.clear();
  const auto book = save("book.epub", EpubBookWriter().write(sample_book()));
  const auto bare = save("bare.epub", EpubBookWriter().write(empty));
  for (const auto& file : {book, bare}) {
    const auto check = epubcheck(file);
    EXPECT_EQ(check.exit_code, 0) << check.output;
    EXPECT_EQ(check.output.find("ERROR"), std::string::npos) << check.output;
  }

  const auto intro = page_of(book, "EPUB/intro.xhtml");
  // The title's markup characters must arrive as entities, or the page would gain a stray element.
  // The synopsis checked next has lost the spaces around it.
  EXPECT_NE(intro.find("<h1>长夜 &lt;行&gt; &amp; 歌</h1>"), std::string::npos) << intro;
  EXPECT_NE(intro.find("<p>一个关于归途的故事。</p>"), std::string::npos);
  // A blank title leaves the chapter number alone as the heading, and an empty text still gives
  // one empty paragraph.
  EXPECT_NE(page_of(book, "EPUB/chap_002.xhtml").find("<h1>第 2 章</h1>\n<p></p>"),
            std::string::npos);
  const auto colours = page_of(book, "EPUB/chap_003.xhtml");
  // XML 1.0 has no place for U+001B, so the escape byte goes, while the printable rest of the
  // colour code, such as [31m, stays as text.
  EXPECT_NE(colours.find("带着[31m红色[0m控制码"), std::string::npos) << colours;
  const auto bare_intro = page_of(bare, "EPUB/intro.xhtml");
  EXPECT_NE(bare_intro.find("<h1>未命名</h1>"), std::string::npos);
  EXPECT_NE(bare_intro.find("作者：—"), std::string::npos);
  EXPECT_NE(page_of(bare, "EPUB/content.opf").find("未知作者"), std::string::npos);
}

TEST_F(BookWritersTest, PdfEmbedsASubsetOfTheFirstCandidateAndTheTextComesBack) {
  require("pdffonts");
  require("pdftotext");
  // The candidates are tried in order, so with Noto usable the WenQuanYi file must leave no trace
  // in the font list.
  const auto pdf = save("book.pdf", PdfBookWriter({kNoto, kWenQuanYi}).write(sample_book()));
  const auto fonts = run_tool("pdffonts " + quoted(pdf));
  ASSERT_EQ(fonts.exit_code, 0) << fonts.output;
  const std::string noto = font_line(fonts.output, "NotoSansCJK");
  ASSERT_FALSE(noto.empty()) << fonts.output;
  EXPECT_NE(noto.find("yes yes"), std::string::npos) << "embedded and subset: " << noto;
  // A subset font's name begins with six capital letters and a plus sign, as in
  // ABCDEF+NotoSansCJK, so the plus stands at index 6. This holds because pdffonts starts the line
  // with the name.
  EXPECT_EQ(noto[6], '+') << "subset name tag: " << noto;
  EXPECT_TRUE(font_line(fonts.output, "WenQuanYi").empty()) << fonts.output;

  const auto text = pdf_text(pdf);
  EXPECT_NE(text.output.find("雪落无声"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("第 2 章"), std::string::npos) << text.output;
  // Unlike the EPUB, which leaves an empty paragraph, the PDF prints a placeholder for a chapter
  // without text.
  EXPECT_NE(text.output.find("（无正文）"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("作者：林远"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("带着[31m红色"), std::string::npos) << text.output;
}

TEST_F(BookWritersTest, PdfKeepsAChapterWhoseTextHasACharacterTheFontLacks) {
  // One emoji the CJK font lacks turned the whole chapter into question
  // marks, and the collection's Japanese face drew the Chinese text.
  require("pdffonts");
  require("pdftotext");
  auto book = sample_book();
  // The emoji is U+1F642, which the fallback face can draw. U+10FFFD is a private-use code point,
  // so the second chapter holds a character without a standard shape whichever case runs.
  book.chapters = {{1, "笑脸", "她笑了🙂，雪落无声。"},
                   {2, "符号", "界碑上刻着\U0010FFFD与古字。"}};
  struct Case {
    const char* name;
    std::vector<std::string> fallbacks;
  };
  const Case kCases[] = {{"with the emoji face", {kColorEmoji}}, {"without a fallback face", {}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const auto& fallback : c.fallbacks) {
      if (!std::filesystem::exists(fallback))
        GTEST_SKIP() << fallback << " is not installed (fonts-noto-color-emoji)";
    }
    const auto pdf = save("emoji.pdf", PdfBookWriter({kNoto}, c.fallbacks).write(book));
    const auto fonts = run_tool("pdffonts " + quoted(pdf));
    ASSERT_EQ(fonts.exit_code, 0) << fonts.output;
    // The font collection holds several regional faces in one file, and the name's ending tells
    // which was taken: sc for simplified Chinese, jp for Japanese.
    EXPECT_FALSE(font_line(fonts.output, "NotoSansCJKsc").empty()) << fonts.output;
    EXPECT_TRUE(font_line(fonts.output, "NotoSansCJKjp").empty()) << fonts.output;
    const auto text = pdf_text(pdf);
    ASSERT_EQ(text.exit_code, 0) << text.output;
    // The sentence is checked in two halves, since what stands for the emoji between them may
    // differ with and without the fallback face.
    EXPECT_NE(text.output.find("她笑了"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("，雪落无声。"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("界碑上刻着与古字。"), std::string::npos) << text.output;
    // Two question marks in a row would mean that a run of characters was replaced. A single one
    // would pass this check.
    EXPECT_EQ(text.output.find("??"), std::string::npos) << text.output;
  }
}

TEST_F(BookWritersTest, PdfGivesBackTheTextOfLinesCutInsideAWordAndAroundInvisibleCharacters) {
  // The lines' glyphs go to cairo tied to their text; a hyphen added at a
  // cut, or a character drawn as no glyph, must not part the two, or cairo
  // stops drawing and the pages end early.
  require("pdftotext");
  auto book = sample_book();
  // 160 letters without a space do not fit on one line, so the word has to be cut. The check below
  // asks for 40 of them in a row, few enough to lie within one line, and for the b that ends the
  // word.
  const std::string word(160, 'a');
  book.chapters = {{1, "断词", word + "b 尾声。"},
                   {2, "零宽", "甲\u200b乙\u200d丙，雪落无声。"},
                   {3, "末章", "最后一行。"}};
  const auto pdf = save("cut.pdf", PdfBookWriter({kNoto}).write(book));
  const auto text = pdf_text(pdf);
  ASSERT_EQ(text.exit_code, 0) << text.output;
  EXPECT_NE(text.output.find(std::string(40, 'a')), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("b 尾声。"), std::string::npos) << text.output;
  // Only the text after the last invisible character is compared, so it does not matter whether
  // U+200B and U+200D themselves come back.
  EXPECT_NE(text.output.find("丙，雪落无声。"), std::string::npos) << text.output;
  // The last chapter shows that drawing went on past both difficult ones.
  EXPECT_NE(text.output.find("最后一行。"), std::string::npos) << text.output;
}

TEST_F(BookWritersTest, PdfSkipsMissingAndBrokenFontFilesForTheOverride) {
  require("pdffonts");
  const auto broken = save("broken.ttf", "not a font at all");
  // The first path does not exist and the second is no font, so WenQuanYi in third place is the
  // first usable candidate. Noto after it would work too and must stay unused.
  const auto pdf =
      save("wqy.pdf",
           PdfBookWriter({(dir_ / "missing.ttf").string(), broken.string(), kWenQuanYi, kNoto})
               .write(sample_book()));
  const auto fonts = run_tool("pdffonts " + quoted(pdf));
  const std::string wqy = font_line(fonts.output, "WenQuanYi");
  ASSERT_FALSE(wqy.empty()) << fonts.output;
  EXPECT_NE(wqy.find("yes yes"), std::string::npos) << wqy;
  EXPECT_TRUE(font_line(fonts.output, "Noto").empty())
      << "only the first working candidate serves: " << fonts.output;
}

// Whether every entry of the PDF's cross-reference table points at the
// object it numbers, and the trailer at the table; empty when it does, else
// what is wrong.
std::string xref_fault(const std::string& pdf) {
  // The search runs from the end because a PDF closes with this keyword and the table's byte
  // offset. The 10 added below is the length of the keyword with its newline.
  const std::size_t start_at = pdf.rfind("startxref\n");
  if (start_at == std::string::npos) return "no startxref";
  const std::size_t table = std::stoul(pdf.substr(start_at + 10));
  // These seven characters open a table whose numbering starts at object 0; the count of entries
  // follows them directly.
  if (pdf.compare(table, 7, "xref\n0 ") != 0) return "startxref does not point at the table";
  const std::size_t count = std::stoul(pdf.substr(table + 7));
  std::size_t entry = pdf.find('\n', table + 7) + 1;
  // Entries are exactly 20 bytes long, line end included. Entry 0 heads the list of free objects
  // and has generation 65535.
  if (pdf.compare(entry, 20, "0000000000 65535 f \n") != 0) return "entry 0 is not free";
  for (std::size_t number = 1; number < count; ++number) {
    // Fixed-length entries let the loop step by 20. For object 3 the first ten digits are an
    // offset, and the bytes there must read "3 0 obj"; the other ten bytes of the entry mark it as
    // in use.
    entry += 20;
    const std::size_t offset = std::stoul(pdf.substr(entry, 10));
    const std::string header = std::to_string(number) + " 0 obj\n";
    if (pdf.compare(entry + 10, 10, " 00000 n \n") != 0 ||
        pdf.compare(offset, header.size(), header) != 0) {
      return "entry " + std::to_string(number) + " does not point at its object";
    }
  }
  // The space after the count keeps a size of 120 from passing for 12. The search starts at the
  // last entry, so earlier bytes of the file cannot match.
  if (pdf.find("trailer\n<< /Size " + std::to_string(count) + " ", entry) == std::string::npos)
    return "trailer size";
  return "";
}

// pdftotext ends lines with \n and pages with \f.
std::string without_line_breaks(std::string text) {
  // Layout breaks a long run of text over lines and pages; with the breaks gone it can be searched
  // for as one string.
  std::erase_if(text, [](char c) { return c == '\n' || c == '\f'; });
  return text;
}

// The value of a field pdfinfo prints ("Title:   ...").
std::string info_field(const std::string& pdfinfo_output, const std::string& field) {
  const std::string line = font_line(pdfinfo_output, field + ":");
  // The search starts behind the name and its colon and skips the padding: for "Pages:    12" it
  // starts at index 6 and returns "12". A missing field gives an empty line and so an empty value.
  const std::size_t value = line.find_first_not_of(' ', field.size() + 1);
  return value == std::string::npos ? "" : line.substr(value);
}

TEST_F(BookWritersTest, PdfPagesGiveBackEveryCharacterInAnEmbeddedSubsetWithAValidCrossReference) {
  // Thousands of distinct ideographs over many pages: their glyph codes take
  // every byte value, parentheses, backslash and carriage return among them,
  // which a page must write so that a reader does not end the string or the
  // line there.
  require("pdffonts");
  require("pdftotext");
  require("pdfinfo");
  std::string ideographs;
  // The step of 11 shares no factor with 20902, so all 3000 ideographs differ. They lie between
  // U+4E00 and U+9FA5: i = 1900 gives offset 20900, and i = 1901 wraps round to 9.
  for (int i = 0; i < 3000; ++i)
    text::append_utf8(ideographs, static_cast<char32_t>(0x4E00 + (i * 11) % 20902));
  auto book = sample_book();
  book.chapters = {{1, "千字", ideographs},
                   {2, "混排", "Office (a\\b) 12%，雪落无声。"},
                   {3, "末章", "最后一行。"}};
  struct Case {
    const char* file;
    const char* face;
    const char* type;
  };
  // The two files hold different kinds of outlines, CFF in Noto and TrueType in WenQuanYi, so both
  // ways of embedding a font are covered.
  const Case kCases[] = {{kNoto, "NotoSansCJKsc-Regular", "CID Type 0C"},
                         {kWenQuanYi, "WenQuanYi", "CID TrueType"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.face);
    const std::string bytes = PdfBookWriter({c.file}).write(book);
    EXPECT_EQ(xref_fault(bytes), "");
    // A subset of some three thousand glyphs, not the font file of tens of
    // thousands.
    EXPECT_LT(bytes.size(), std::filesystem::file_size(c.file) / 4);
    const auto pdf = save("pages.pdf", bytes);

    const auto info = run_tool("pdfinfo " + quoted(pdf));
    ASSERT_EQ(info.exit_code, 0) << info.output;
    EXPECT_EQ(info.output.find("Error"), std::string::npos) << info.output;
    EXPECT_EQ(info_field(info.output, "Title"), "长夜 <行> & 歌");
    EXPECT_EQ(info_field(info.output, "Creator"), "Vellumor");
    // A4 is 210 by 297 mm; at 72 points to 25.4 mm that makes 595.276 by 841.89 points.
    EXPECT_EQ(info_field(info.output, "Page size"), "595.276 x 841.89 pts (A4)");
    EXPECT_GT(std::stoi(info_field(info.output, "Pages")), 1) << "the chapters take several pages";

    const auto fonts = run_tool("pdffonts " + quoted(pdf));
    ASSERT_EQ(fonts.exit_code, 0) << fonts.output;
    const std::string line = font_line(fonts.output, c.face);
    ASSERT_FALSE(line.empty()) << fonts.output;
    EXPECT_EQ(line[6], '+') << line;
    EXPECT_NE(line.find(c.type), std::string::npos) << line;
    // Identity-H takes the two-byte codes in the page as CIDs directly, so those codes must agree
    // with the numbering of the embedded font.
    EXPECT_NE(line.find("Identity-H"), std::string::npos) << line;
    EXPECT_NE(line.find("yes yes yes"), std::string::npos)
        << "embedded, subset, with a ToUnicode map: " << line;

    const auto text = pdf_text(pdf);
    ASSERT_EQ(text.exit_code, 0) << text.output;
    const std::string flowing = without_line_breaks(text.output);
    // The whole run must come back unbroken, so one lost or wrong character fails, and so would a
    // page number printed between the pages' text.
    EXPECT_NE(flowing.find(ideographs), std::string::npos) << text.output;
    // This search keeps the line breaks, so the chapter's sentence has to fit on one line.
    EXPECT_NE(text.output.find("Office (a\\b) 12%，雪落无声。"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("最后一行。"), std::string::npos) << text.output;
  }
}

TEST_F(BookWritersTest, PdfStopsWithTheOutputsFailureWhileChaptersAreStillBeingLaidOut) {
  // The pages go out as they end, so a full disk stops the export there,
  // with the layout threads still at work.
  class FullDisk final : public domain::ExportOutput {
   public:
    void write(std::string_view bytes) override {
      // The bytes are counted before the check, so the write that takes the total past 65536 is
      // the first to throw, and later ones throw as well.
      written_ += bytes.size();
      if (written_ > 64 * 1024) throw std::runtime_error("磁盘空间不足");
    }

   private:
    std::size_t written_ = 0;
  };
  std::string prose;
  for (int i = 0; i < 2000; ++i)
    text::append_utf8(prose, static_cast<char32_t>(0x4E00 + (i * 13) % 20902));
  auto book = sample_book();
  book.chapters.clear();
  // 200 chapters of 2000 ideographs make 400,000 characters to lay out, against the 64 KiB the
  // output takes.
  for (int number = 1; number <= 200; ++number) book.chapters.push_back({number, "章", prose});
  FullDisk out;
  try {
    // The output's exception has to reach this caller with its message unchanged. A writer that
    // waited forever for its layout threads would hang here.
    PdfBookWriter({kNoto}).write_to(book, out);
    FAIL() << "the export went on past the failed write";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "磁盘空间不足");
  }
}

TEST_F(BookWritersTest, PdfWithoutAnyUsableFontShowsQuestionMarks) {
  require("pdftotext");
  const auto broken = save("broken.ttc", "nope");
  const auto pdf =
      save("plain.pdf",
           PdfBookWriter({broken.string(), (dir_ / "gone.ttc").string()}).write(sample_book()));
  const auto text = pdf_text(pdf);
  ASSERT_EQ(text.exit_code, 0) << text.output;
  EXPECT_EQ(text.output.find("雪"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("?? <?> & ?"), std::string::npos) << text.output;  // "长夜 <行> & 歌"
  // Each character outside ASCII becomes one question mark: 着 gives the first, 红色 the next two and
  // 控制码 the last three. The escape bytes between them leave no mark.
  EXPECT_NE(text.output.find("?[31m??[0m???"), std::string::npos) << text.output;
}

TEST_F(BookWritersTest, LibreOfficeReadsTheDocx) {
  require("soffice");
  const auto docx = save("book.docx", DocxBookWriter().write(sample_book()));
  const auto converted = docx_to_text(docx, dir_.path());
  ASSERT_EQ(converted.exit_code, 0) << converted.output;
  // The converted text lies in the directory passed above, under the document's name with the
  // ending txt.
  const std::string text = read_file(dir_ / "book.txt");
  for (const char* expected :
       {"长夜 <行> & 歌", "作者：林远", "简介：一个关于归途的故事。", "第 1 章 启程",
        "第一段：雪落无声。", "第二段 \"引号\" 与 'quotes'。", "第 2 章", "（无正文）",
        "模型输出带着[31m红色[0m控制码。"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // The loop shows that the printable part of the colour codes stays; this shows that the escape
  // byte itself is gone.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace vellumor::exporting
