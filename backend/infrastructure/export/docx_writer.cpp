#include "infrastructure/export/docx_writer.h"

#include <pugixml.hpp>
#include <sstream>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/export/export_text.h"
#include "infrastructure/export/zip_package.h"

namespace vellumor::exporting {

namespace {

constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

constexpr const char* kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "</Types>";

constexpr const char* kPackageRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/></Relationships>";

constexpr const char* kDocumentRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/></Relationships>";

// Normal text, the document title and the level-1 heading.
constexpr const char* kStyles =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:eastAsia=\"Noto Serif CJK SC\"/><w:sz w:val=\"22\"/>"
    "<w:lang w:val=\"zh-CN\" w:eastAsia=\"zh-CN\"/></w:rPr></w:rPrDefault></w:docDefaults>"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
    "<w:pPr><w:spacing w:after=\"120\"/></w:pPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:next w:val=\"Normal\"/><w:pPr><w:spacing w:after=\"240\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"52\"/>"
    "</w:rPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:pPr><w:keepNext/><w:spacing w:before=\"480\" "
    "w:after=\"120\"/><w:outlineLvl w:val=\"0\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"32\"/></w:rPr></w:style>"
    "</w:styles>";

bool is_line_boundary(char32_t c) {
  return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

class DocumentBuilder {
 public:
  DocumentBuilder() {
    auto declaration = document_.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    declaration.append_attribute("standalone") = "yes";
    auto root = document_.append_child("w:document");
    root.append_attribute("xmlns:w") = kWordNs;
    body_ = root.append_child("w:body");
  }

  pugi::xml_node paragraph(const char* style = nullptr) {
    auto p = body_.append_child("w:p");
    if (style != nullptr) p.append_child("w:pPr").append_child("w:pStyle").append_attribute("w:val") = style;
    return p;
  }

  // Tabs become tab elements, as word processors keep them.
  static void run(pugi::xml_node paragraph, std::string_view text, bool bold = false) {
    auto r = paragraph.append_child("w:r");
    if (bold) r.append_child("w:rPr").append_child("w:b");
    const std::string clean = xml_safe_text(text);
    std::size_t start = 0;
    while (true) {
      const std::size_t tab = clean.find('\t', start);
      const std::string piece = clean.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      if (!piece.empty()) {
        auto t = r.append_child("w:t");
        t.append_attribute("xml:space") = "preserve";
        t.text() = piece.c_str();
      }
      if (tab == std::string::npos) break;
      r.append_child("w:tab");
      start = tab + 1;
    }
  }

  void text_paragraph(std::string_view text, const char* style = nullptr) { run(paragraph(style), text); }

  std::string finish() {
    auto section = body_.append_child("w:sectPr");
    auto size = section.append_child("w:pgSz");
    size.append_attribute("w:w") = 11906;
    size.append_attribute("w:h") = 16838;
    auto margins = section.append_child("w:pgMar");
    for (const char* side : {"w:top", "w:right", "w:bottom", "w:left"}) margins.append_attribute(side) = 1440;
    std::ostringstream out;
    document_.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
  }

 private:
  pugi::xml_document document_;
  pugi::xml_node body_;
};

std::string or_default(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t offset = 0;
  std::size_t line_start = 0;
  while (offset < text.size()) {
    const std::size_t start = offset;
    const char32_t c = text::decode_next(text, offset);
    if (!is_line_boundary(c)) continue;
    lines.emplace_back(text.substr(line_start, start - line_start));
    if (c == U'\r' && offset < text.size() && text[offset] == '\n') ++offset;
    line_start = offset;
  }
  if (line_start < text.size()) lines.emplace_back(text.substr(line_start));
  return lines;
}

std::string DocxBookWriter::write(const domain::ExportBook& book) const {
  DocumentBuilder document;
  document.text_paragraph(or_default(book.title, "未命名"), "Title");
  document.text_paragraph("作者：" + or_default(book.author, "—"));
  auto premise = document.paragraph();
  DocumentBuilder::run(premise, "简介：", true);
  DocumentBuilder::run(premise, or_default(text::strip(book.premise), "（无）"));
  for (const auto& chapter : book.chapters) {
    document.text_paragraph(chapter.display_title(), "Heading1");
    if (text::is_blank(chapter.content)) {
      document.text_paragraph("（无正文）");
      continue;
    }
    for (const auto& line : split_lines(chapter.content)) document.text_paragraph(line);
  }

  ZipPackage zip;
  zip.add("[Content_Types].xml", kContentTypes);
  zip.add("_rels/.rels", kPackageRels);
  zip.add("word/document.xml", document.finish());
  zip.add("word/_rels/document.xml.rels", kDocumentRels);
  zip.add("word/styles.xml", kStyles);
  return zip.finish();
}

}  // namespace vellumor::exporting
