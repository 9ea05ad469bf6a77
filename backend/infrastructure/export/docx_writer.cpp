/*
 * Writes a book as a .docx archive straight into the output. The fixed package parts and
 * word/document.xml go in first, the latter streamed through a buffer that is flushed between
 * paragraphs, and the relationships and styles follow once that entry is closed. Chapters arrive
 * one at a time through a callback and are split into lines, which become paragraphs. Text is
 * cleaned and escaped where it enters a run, so callers pass it raw.
 */
#include "infrastructure/export/docx_writer.h"

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/export/export_text.h"
#include "infrastructure/export/zip_package.h"

namespace vellumor::exporting {

namespace {

// The URI must equal the one in kStyles, since both parts use the same vocabulary.
constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Declares the type of each part: a default by extension, and overrides for the two main XML
// parts. A new part of another type needs its own entry here.
constexpr const char* kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/"
    "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "</Types>";

// Leads a reader from the package root to the main document.
constexpr const char* kPackageRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/></Relationships>";

// The target is relative to the word folder, where document.xml lies. Without this link the style
// names used in the paragraphs would have no definitions.
constexpr const char* kDocumentRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/></Relationships>";

// Normal text, the document title and the level-1 heading.
constexpr const char* kStyles =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:eastAsia=\"Noto Serif CJK SC\"/><w:sz "
    "w:val=\"22\"/>"
    "<w:lang w:val=\"zh-CN\" w:eastAsia=\"zh-CN\"/></w:rPr></w:rPrDefault></w:docDefaults>"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
    "<w:pPr><w:spacing w:after=\"120\"/></w:pPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/><w:basedOn "
    "w:val=\"Normal\"/>"
    "<w:next w:val=\"Normal\"/><w:pPr><w:spacing w:after=\"240\"/></w:pPr><w:rPr><w:b/><w:sz "
    "w:val=\"52\"/>"
    "</w:rPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:pPr><w:keepNext/><w:spacing "
    "w:before=\"480\" "
    "w:after=\"120\"/><w:outlineLvl w:val=\"0\"/></w:pPr><w:rPr><w:b/><w:sz "
    "w:val=\"32\"/></w:rPr></w:style>"
    "</w:styles>";

// Takes a decoded code point, not a byte, because NEL, LS and PS take several bytes in UTF-8.
bool is_line_boundary(char32_t c) {
  return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
         c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// word/document.xml written into its archive entry as it is made: a book's
// paragraphs are never held as one document.
class DocumentStream {
 public:
  // Opens the archive entry at once and leaves it open until finish(), so no other part may be
  // added to the archive in between.
  explicit DocumentStream(ZipPackage& zip) : zip_(zip) {
    zip_.begin("word/document.xml");
    pending_ =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"";
    pending_ += kWordNs;
    pending_ += "\"><w:body>";
  }

  // The style is a styleId from kStyles, such as "Title" or "Heading1", and is written unescaped.
  // Runs may follow until close_paragraph().
  void open_paragraph(const char* style = nullptr) {
    pending_ += "<w:p>";
    if (style != nullptr) {
      pending_ += "<w:pPr><w:pStyle w:val=\"";
      pending_ += style;
      pending_ += "\"/></w:pPr>";
    }
  }

  void close_paragraph() {
    pending_ += "</w:p>";
    // The size is tested at paragraph ends alone, so the buffer can exceed the limit by the length
    // of one paragraph.
    if (pending_.size() >= kFlushBytes) flush();
  }

  // Tabs become tab elements, as word processors keep them.
  void run(std::string_view text, bool bold = false) {
    pending_ += bold ? "<w:r><w:rPr><w:b/></w:rPr>" : "<w:r>";
    const std::string clean = xml_safe_text(text);
    std::size_t start = 0;
    // Alternates text pieces and tab elements: "a<TAB>b" gives a text, a tab and a text, while a
    // leading, trailing or doubled tab yields no empty text element. The search uses the cleaned
    // copy, which the pieces point into.
    while (true) {
      const std::size_t tab = clean.find('\t', start);
      const std::string_view piece = std::string_view(clean).substr(
          start, tab == std::string::npos ? std::string::npos : tab - start);
      if (!piece.empty()) {
        // Without xml:space="preserve" a word processor may drop spaces at either end of the
        // piece.
        pending_ += "<w:t xml:space=\"preserve\">";
        append_escaped(piece);
        pending_ += "</w:t>";
      }
      if (tab == std::string::npos) break;
      pending_ += "<w:tab/>";
      start = tab + 1;
    }
    pending_ += "</w:r>";
  }

  void text_paragraph(std::string_view text, const char* style = nullptr) {
    open_paragraph(style);
    run(text);
    close_paragraph();
  }

  // Must be called once, after the last paragraph: nothing else writes the closing tags or the
  // rest of the buffer, or ends the entry. The section properties have to be the last child of the
  // body; sizes are in twentieths of a point, so 11906 by 16838 is A4 and 1440 is one inch.
  void finish() {
    pending_ +=
        "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
        "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\"/></w:sectPr>"
        "</w:body></w:document>";
    flush();
    zip_.end();
  }

 private:
  static constexpr std::size_t kFlushBytes = 64 * 1024;

  // Covers element content only; quotes are not escaped, so the result does not suit attribute
  // values.
  void append_escaped(std::string_view text) {
    for (const char c : text) {
      switch (c) {
        case '&':
          pending_ += "&amp;";
          break;
        case '<':
          pending_ += "&lt;";
          break;
        case '>':
          pending_ += "&gt;";
          break;
        default:
          pending_ += c;
      }
    }
  }

  // clear() empties the text but normally keeps the capacity, so the buffer is reused for the
  // following paragraphs.
  void flush() {
    zip_.append(pending_);
    pending_.clear();
  }

  // Held by reference, so the archive must outlive this stream.
  ZipPackage& zip_;
  std::string pending_;
};

// Tests for an empty string alone; a value of spaces counts as given unless the caller strips it
// first.
std::string or_default(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

// For example, "a", CR LF, "b", LF, LF, "c", LF gives "a", "b", "" and "c". An empty text gives no
// lines.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t offset = 0;
  std::size_t line_start = 0;
  while (offset < text.size()) {
    // Remembers where the character begins, since decoding moves `offset` past it; the line then
    // ends before the boundary, however many bytes that takes.
    const std::size_t start = offset;
    const char32_t c = text::decode_next(text, offset);
    if (!is_line_boundary(c)) continue;
    lines.emplace_back(text.substr(line_start, start - line_start));
    // Takes the LF of a CR LF pair along, which would otherwise count as a second boundary and add
    // an empty line.
    if (c == U'\r' && offset < text.size() && text[offset] == '\n') ++offset;
    line_start = offset;
  }
  if (line_start < text.size()) lines.emplace_back(text.substr(line_start));
  return lines;
}

// The order of calls matters: the document entry is open from the construction of the stream to
// its finish(), and the remaining parts can be added only outside that span.
void DocxBookWriter::write_to(const domain::ExportBook& book, domain::ExportOutput& out) const {
  ZipPackage zip(out);
  zip.add("[Content_Types].xml", kContentTypes);
  zip.add("_rels/.rels", kPackageRels);
  DocumentStream document(zip);
  document.text_paragraph(or_default(book.title, "未命名"), "Title");
  document.text_paragraph("作者：" + or_default(book.author, "—"));
  document.open_paragraph();
  document.run("简介：", true);
  document.run(or_default(text::strip(book.premise), "（无）"));
  document.close_paragraph();
  book.for_each_chapter([&](const domain::ExportChapter& chapter) {
    document.text_paragraph(chapter.display_title(), "Heading1");
    // A blank chapter still gets one paragraph under its heading, so it shows as empty rather than
    // missing.
    if (text::is_blank(chapter.content)) {
      document.text_paragraph("（无正文）");
      return;
    }
    for (const auto& line : split_lines(chapter.content)) document.text_paragraph(line);
  });
  document.finish();
  zip.add("word/_rels/document.xml.rels", kDocumentRels);
  zip.add("word/styles.xml", kStyles);
  zip.finish();
}

}  // namespace vellumor::exporting
