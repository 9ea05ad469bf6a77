// Book downloads through the real backend program, the files judged by
// epubcheck, poppler and LibreOffice as a reader's tools would.
#include "interfaces/api/export/export_routes.h"

#include "interfaces/api/manuscript_http_fixture.h"
#include "support/judge_tools.h"

namespace {

using nlohmann::ordered_json;

// Fetches book and chapter downloads over HTTP and hands the files to outside programs, which
// decide whether the EPUB is valid, which fonts the PDF embeds and what text survives. The suite
// builds the book "exp" once, with a space in its title, control characters in one chapter and a
// blank title on another, and the tests only read it. Each download collects status, body and
// headers in one value; tests check the status first, then save the bytes to a temporary folder
// for the tools. Markdown is compared directly as text.
struct Download {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string disposition;
};

// "长夜_行" percent-encoded.
constexpr const char* kEncodedStem = "%E9%95%BF%E5%A4%9C_%E8%A1%8C";

class ExportRoutesTest : public ManuscriptHttpTest {
 protected:
  // Each oddity in this book serves a later check. The space in the title has to become an
  // underscore in file names, the escape characters in chapter 2 must not reach the PDF or the
  // DOCX, and the blank title of chapter 3 forces the heading to be made from its number.
  static void SetUpTestSuite() {
    ManuscriptHttpTest::SetUpTestSuite();
    create_novel("exp", {{"title", "长夜 行"}, {"author", "林远"}, {"premise", "归途之书。"}});
    add_chapter("exp", 1, "第一段：雪落无声。\n第二段：风起。");
    add_chapter("exp", 2, "长路\x1b[31m尽头\x1b[0m。");
    auto blank =
        call("POST", "/api/v1/novels/exp/chapters",
             ordered_json{
                 {"chapter_id", "exp-c3"}, {"number", 3}, {"title", " "}, {"content", "终章。"}});
    ASSERT_EQ(blank.status, 201) << blank.body.dump();
  }

  // Sends two requests per call: the client's for status, body and content type, and a second by
  // curl for the raw disposition header. A request that gets no answer yields status 0, so the
  // caller's status check fails instead of a crash.
  static Download download(const std::string& path) {
    httplib::Client client = backend_->client();
    client.set_read_timeout(120, 0);
    auto result = client.Get(path);
    if (!result) return {};
    return {result->status, result->body, result->get_header_value("Content-Type"),
            raw_disposition(path)};
  }

  // The header as sent: the HTTP client library decodes percent-escapes in
  // header values, curl shows the bytes on the wire.
  static std::string raw_disposition(const std::string& path) {
    // "-D -" prints the headers to standard output while "-o /dev/null" drops the body, so the
    // output holds headers alone. The token is added by hand because curl does not go through the
    // fixture's client. The single quotes keep the "&" of a query string from being read by the
    // shell.
    const auto head =
        run_tool("curl -s -o /dev/null -D - -H 'X-Vellumor-Token: " + backend_->token() +
                 "' 'http://127.0.0.1:" + std::to_string(backend_->port()) + path + "'");
    const std::string name = "Content-Disposition: ";
    const auto start = head.output.find(name);
    // A missing header gives an empty string, which then fails the comparison in the test that
    // asked for it.
    if (start == std::string::npos) return "";
    const auto end = head.output.find("\r\n", start);
    return head.output.substr(start + name.size(), end - start - name.size());
  }

  static std::string detail(const Download& answer) {
    return nlohmann::json::parse(answer.body, nullptr, false).value("detail", "");
  }

  std::filesystem::path save(const std::string& name, const std::string& bytes) {
    return files_.write(name, bytes);
  }
  static void require(const char* program) {
    if (!tool_available(program))
      GTEST_SKIP() << program << " is not installed (tools/bootstrap.sh installs it)";
  }

  // GoogleTest builds a new fixture object for every test, so each test gets its own folder and
  // names such as "b.pdf" do not collide.
  TempDir files_;
};

// Letters, digits and the characters - _ . ~ / stay as they are, and other bytes become a percent
// sign and two hex digits. "长" is the three bytes E9 95 BF in UTF-8 and becomes "%E9%95%BF". A
// space, semicolon, quote or percent sign must be encoded too, because a bare semicolon would end
// the header parameter. The plain filename gets the same encoded form as filename*, which keeps
// the header pure ASCII.
TEST(AttachmentDispositionTest, PercentEncodesTheUtf8BytesInBothPlaces) {
  const struct {
    std::string filename;
    std::string encoded;
  } cases[] = {
      {"novel.epub", "novel.epub"},
      {"A-z_0.9~/x.md", "A-z_0.9~/x.md"},
      {"长夜_行.pdf", "%E9%95%BF%E5%A4%9C_%E8%A1%8C.pdf"},
      {"a b;c\"d%.docx", "a%20b%3Bc%22d%25.docx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vellumor::interfaces::attachment_disposition(c.filename),
              "attachment; filename=" + c.encoded + "; filename*=UTF-8''" + c.encoded);
  }
}

TEST_F(ExportRoutesTest, EpubOfTheNovelPassesEpubcheck) {
  require("epubcheck");
  require("java");
  const auto answer = download("/api/v1/export/novel/exp?format=epub");
  ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
  EXPECT_EQ(answer.content_type, "application/epub+zip");
  // The title "长夜 行" has a space, but the expected stem has an underscore, so the replacement
  // happens before the encoding; otherwise "%20" would stand there.
  EXPECT_EQ(answer.disposition, std::string("attachment; filename=") + kEncodedStem +
                                    ".epub; filename*=UTF-8''" + kEncodedStem + ".epub");
  const auto check = epubcheck(save("b.epub", answer.body));
  EXPECT_EQ(check.exit_code, 0) << check.output;
  // The default format is EPUB as well.
  EXPECT_EQ(download("/api/v1/export/novel/exp").content_type, "application/epub+zip");
}

TEST_F(ExportRoutesTest, PdfEmbedsASubsetCjkFontAndKeepsTheText) {
  require("pdffonts");
  require("pdftotext");
  const auto answer = download("/api/v1/export/novel/exp?format=pdf");
  ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
  EXPECT_EQ(answer.content_type, "application/pdf");
  const auto pdf = save("b.pdf", answer.body);
  const auto fonts = run_tool("pdffonts " + quoted(pdf));
  EXPECT_NE(fonts.output.find("CJK"), std::string::npos) << fonts.output;
  // pdffonts prints the columns for embedded and subset side by side, so two adjacent "yes"
  // entries show a font that is embedded as a subset.
  EXPECT_NE(fonts.output.find("yes yes"), std::string::npos) << fonts.output;
  const auto text = pdf_text(pdf).output;
  // Of the colour codes in chapter 2 only the escape byte is dropped: "\x1b[31m" leaves "[31m" as
  // ordinary text. "第 3 章" is the heading made for the chapter with the blank title.
  for (const char* expected :
       {"长夜 行", "第一段：雪落无声。", "长路[31m尽头[0m。", "第 3 章", "终章。"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

TEST_F(ExportRoutesTest, LibreOfficeConvertsTheDocx) {
  require("soffice");
  const auto answer = download("/api/v1/export/novel/exp?format=docx");
  ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
  const auto converted = docx_to_text(save("b.docx", answer.body), files_.path());
  ASSERT_EQ(converted.exit_code, 0) << converted.output;
  // The converter names its output after the input, so "b.docx" becomes "b.txt" in the folder
  // passed to it.
  const std::string text = read_file(files_ / "b.txt");
  for (const char* expected : {"长夜 行", "作者：林远", "简介：归途之书。", "第二段：风起。",
                               "长路[31m尽头[0m。", "第 3 章"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

// A chapter's file name joins the book's stem with "-第3章", written without spaces, while the
// heading made for a blank title has them: "第 3 章". When both the novel and the number are given
// they win over the id in the path, so even the made-up id "ignored" finds chapter 1.
TEST_F(ExportRoutesTest, ChapterDownloadsAreNamedAfterTheChapter) {
  const auto by_id = download("/api/v1/export/chapter/exp-c3?format=markdown");
  ASSERT_EQ(by_id.status, 200) << by_id.body;
  EXPECT_EQ(by_id.content_type, "text/markdown; charset=utf-8");
  EXPECT_EQ(by_id.body,
            "# 长夜 行\n\n**作者**: 林远\n\n## 简介\n\n归途之书。\n\n## 第 3 章\n\n终章。\n");
  const std::string name =
      std::string(kEncodedStem) + "-%E7%AC%AC3%E7%AB%A0.md";  // 长夜_行-第3章.md
  EXPECT_EQ(by_id.disposition, "attachment; filename=" + name + "; filename*=UTF-8''" + name);

  // Novel and number pick the chapter; the novel alone keeps the path's.
  const auto by_number =
      download("/api/v1/export/chapter/ignored?format=markdown&novel_id=exp&chapter_number=1");
  ASSERT_EQ(by_number.status, 200) << by_number.body;
  EXPECT_NE(by_number.body.find("## 第1章\n\n第一段"), std::string::npos) << by_number.body;
  const auto novel_only = download("/api/v1/export/chapter/exp-c2?format=markdown&novel_id=exp");
  ASSERT_EQ(novel_only.status, 200) << novel_only.body;
  EXPECT_NE(novel_only.body.find("## 第2章"), std::string::npos);
}

// A title without a number gets one in front, so "雨夜" becomes "第 1 章 雨夜". "第2章 渡口" already carries
// its number and is printed unchanged, otherwise it would show up twice. The author "作者" is the
// placeholder and is printed as a dash.
TEST_F(ExportRoutesTest, HeadingsCarryTheChapterNumberAndThePlaceholderAuthorIsNotPrinted) {
  create_novel("exp-anon", {{"title", "无名"}, {"author", "作者"}, {"premise", "夜渡。"}});
  for (const auto& [number, title] : {std::pair{1, "雨夜"}, {2, "第2章 渡口"}}) {
    auto made = call("POST", "/api/v1/novels/exp-anon/chapters",
                     ordered_json{{"chapter_id", "exp-anon-c" + std::to_string(number)},
                                  {"number", number},
                                  {"title", title},
                                  {"content", "灯下。"}});
    ASSERT_EQ(made.status, 201) << made.body.dump();
  }
  const auto book = download("/api/v1/export/novel/exp-anon?format=markdown");
  ASSERT_EQ(book.status, 200) << book.body;
  EXPECT_EQ(book.body,
            "# 无名\n\n**作者**: —\n\n## 简介\n\n夜渡。\n\n## 第 1 章 雨夜\n\n灯下。\n\n## 第2章 "
            "渡口\n\n灯下。\n");
}

// The format is checked before the book or chapter is looked up: an unknown book with format=txt
// answers 400, and the same book with format=pdf answers 404. When a chapter is chosen by novel
// and number, the message names these two and not the id in the path.
TEST_F(ExportRoutesTest, BadRequestsAreRefusedWithTheirTexts) {
  const struct {
    std::string path;
    int status;
    std::string detail;
  } cases[] = {
      {"/api/v1/export/novel/exp?format=txt", 400, "不支持的导出格式: txt"},
      {"/api/v1/export/novel/nope?format=txt", 400, "不支持的导出格式: txt"},
      {"/api/v1/export/chapter/nope?format=txt", 400, "不支持的导出格式: txt"},
      {"/api/v1/export/novel/nope?format=pdf", 404, "小说不存在: nope"},
      {"/api/v1/export/chapter/nope?format=docx", 404, "章节不存在: nope"},
      {"/api/v1/export/chapter/exp-c1?novel_id=exp&chapter_number=9", 404,
       "章节不存在: 小说=exp, 编号=9"},
  };
  for (const auto& c : cases) {
    const auto answer = download(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << answer.body;
    EXPECT_EQ(detail(answer), c.detail) << c.path;
  }
  EXPECT_EQ(download("/api/v1/export/chapter/exp-c1?novel_id=exp&chapter_number=x").status, 422);
}

}  // namespace
