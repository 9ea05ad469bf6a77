/*
 * Writes a book as an EPUB 3 archive with an introduction page and one page per chapter. Pages are
 * added to the archive as the chapters arrive, and just their file names and titles are kept in a
 * list. From that list the navigation page, the NCX and the package document are built at the end,
 * so all three agree on names and order. Hand-formatted markup escapes its text itself, while the
 * pugixml documents rely on the library for that.
 */
#include "infrastructure/export/epub_writer.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <pugixml.hpp>
#include <sstream>

#include "common/text/unicode.h"
#include "infrastructure/export/export_text.h"
#include "infrastructure/export/zip_package.h"

namespace vellumor::exporting {

namespace {

// Readers open this part first to find the package document; its path must match the entry name
// used in write_to().
constexpr const char* kContainerXml =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<container xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\" version=\"1.0\">\n"
    "  <rootfiles>\n"
    "    <rootfile full-path=\"EPUB/content.opf\" media-type=\"application/oebps-package+xml\"/>\n"
    "  </rootfiles>\n"
    "</container>\n";

// What the navigation needs to know of a page. `file` is relative to the EPUB folder, where the
// navigation files and the package document also lie, so it serves as a link unchanged.
struct Page {
  std::string file;
  std::string title;
};

std::string or_default(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// Indents by two spaces and fixes the encoding to the UTF-8 that the declaration from
// new_document() announces.
std::string xml_text(const pugi::xml_document& document) {
  std::ostringstream out;
  document.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

pugi::xml_document new_document() {
  pugi::xml_document document;
  auto declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "utf-8";
  return document;
}

// The shared frame of every page: XML declaration, HTML document type, html
// in the XHTML namespace (with the epub prefix on chapter pages), a head
// with the title and the charset.
std::string xhtml_page(std::string_view title, std::string_view body, bool epub_prefix) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\"{} lang=\"zh\" xml:lang=\"zh\">\n"
      "<head><title>{}</title><meta charset=\"utf-8\"/></head>\n<body>{}</body>\n</html>\n",
      epub_prefix ? " xmlns:epub=\"http://www.idpf.org/2007/ops\"" : "", escape_html(title), body);
}

// Expects the cleaned copy of the book made in write_to(). The premise is stripped before the
// fall-back is chosen, so one made of spaces counts as missing; it becomes a single paragraph
// whatever line breaks it holds.
std::string intro_page(const domain::ExportBook& book) {
  const std::string premise = text::strip(book.premise);
  const std::string body = fmt::format(
      "<h1>{}</h1>\n<p>作者：{}</p>\n<p>{}</p>", escape_html(or_default(book.title, "未命名")),
      escape_html(or_default(book.author, "—")), escape_html(or_default(premise, "（无简介）")));
  return xhtml_page("简介", body, false);
}

// The title is passed raw, as it is escaped separately for the head and for the heading. The prose
// helper returns finished markup, which must not be escaped again.
std::string chapter_page(const std::string& title, std::string_view prose) {
  return xhtml_page(
      title, fmt::format("<h1>{}</h1>\n{}", escape_html(title), prose_paragraphs_html(prose)),
      true);
}

std::string nav_document(const std::vector<Page>& pages) {
  std::string items;
  for (const auto& page : pages) {
    // The file name goes in unescaped because it is generated here from fixed text and a number;
    // the title comes from the book and has to be escaped.
    items += fmt::format("<li><a href=\"{}\">{}</a></li>\n", page.file, escape_html(page.title));
  }
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" "
      "lang=\"zh\" "
      "xml:lang=\"zh\">\n<head><title>目录</title><meta charset=\"utf-8\"/></head>\n<body>\n"
      "<nav epub:type=\"toc\" id=\"toc\"><h1>目录</h1>\n<ol>\n{}</ol></nav>\n</body>\n</html>\n",
      items);
}

// The NCX is the EPUB 2 table of contents, kept beside the EPUB 3 navigation page for older
// readers. Its dtb:uid has to equal the identifier in the package document, so both receive the
// same string.
std::string ncx_document(const std::string& identifier, const std::string& title,
                         const std::vector<Page>& pages) {
  auto document = new_document();
  auto ncx = document.append_child("ncx");
  ncx.append_attribute("xmlns") = "http://www.daisy.org/z3986/2005/ncx/";
  ncx.append_attribute("version") = "2005-1";
  auto head = ncx.append_child("head");
  const std::pair<const char*, std::string> metas[] = {{"dtb:uid", identifier},
                                                       {"dtb:depth", "1"},
                                                       {"dtb:totalPageCount", "0"},
                                                       {"dtb:maxPageNumber", "0"}};
  for (const auto& [name, content] : metas) {
    auto meta = head.append_child("meta");
    meta.append_attribute("name") = name;
    meta.append_attribute("content") = content.c_str();
  }
  // Titles are set raw because pugixml escapes them on saving; escaping them here would show the
  // entities to the reader.
  ncx.append_child("docTitle").append_child("text").text() = title.c_str();
  auto nav_map = ncx.append_child("navMap");
  int order = 0;
  for (const auto& page : pages) {
    ++order;
    auto point = nav_map.append_child("navPoint");
    point.append_attribute("id") = fmt::format("np_{}", order).c_str();
    // Counts from 1 in list order, so the introduction is 1 and the first chapter 2.
    point.append_attribute("playOrder") = order;
    point.append_child("navLabel").append_child("text").text() = page.title.c_str();
    point.append_child("content").append_attribute("src") = page.file.c_str();
  }
  return xml_text(document);
}

std::string package_document(const domain::ExportBook& book, const std::string& identifier,
                             const std::vector<Page>& pages) {
  auto document = new_document();
  auto package = document.append_child("package");
  package.append_attribute("xmlns") = "http://www.idpf.org/2007/opf";
  package.append_attribute("version") = "3.0";
  package.append_attribute("unique-identifier") = "book-id";
  package.append_attribute("xml:lang") = "zh";

  auto metadata = package.append_child("metadata");
  metadata.append_attribute("xmlns:dc") = "http://purl.org/dc/elements/1.1/";
  // This id is what the package's unique-identifier attribute refers to, so the two must change
  // together.
  auto id = metadata.append_child("dc:identifier");
  id.append_attribute("id") = "book-id";
  id.text() = identifier.c_str();
  metadata.append_child("dc:title").text() =
      xml_safe_text(or_default(book.title, "未命名")).c_str();
  metadata.append_child("dc:language").text() = "zh";
  metadata.append_child("dc:creator").text() =
      xml_safe_text(or_default(book.author, "未知作者")).c_str();
  auto modified = metadata.append_child("meta");
  modified.append_attribute("property") = "dcterms:modified";
  // Cut to whole seconds, since the required form has no fraction and %S would otherwise print
  // one. The system clock counts in UTC, which the literal Z states.
  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  modified.text() = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now).c_str();

  auto manifest = package.append_child("manifest");
  // Returns the new node so that a caller can add attributes, as the navigation page does with its
  // properties.
  const auto add_item = [&](const std::string& item_id, const std::string& href,
                            const char* media_type) {
    auto item = manifest.append_child("item");
    item.append_attribute("id") = item_id.c_str();
    item.append_attribute("href") = href.c_str();
    item.append_attribute("media-type") = media_type;
    return item;
  };
  add_item("ncx", "toc.ncx", "application/x-dtbncx+xml");
  add_item("nav", "nav.xhtml", "application/xhtml+xml").append_attribute("properties") = "nav";
  for (std::size_t i = 0; i < pages.size(); ++i)
    add_item(fmt::format("page_{}", i), pages[i].file, "application/xhtml+xml");

  auto spine = package.append_child("spine");
  // Names the manifest id of the NCX, which must stay "ncx" in both places.
  spine.append_attribute("toc") = "ncx";
  // The spine sets the reading order. Its idrefs rebuild the manifest ids from the same index, so
  // page_0 is the introduction in both lists.
  for (std::size_t i = 0; i < pages.size(); ++i) {
    spine.append_child("itemref").append_attribute("idref") = fmt::format("page_{}", i).c_str();
  }
  return xml_text(document);
}

}  // namespace

// Makes a paragraph of each line that is not blank and strips its ends: "a", CR LF, CR LF, "  b"
// gives "<p>a</p>" and "<p>b</p>" with a line feed between.
std::string prose_paragraphs_html(std::string_view prose) {
  const std::string unified = text::replace_all(text::replace_all(prose, "\r\n", "\n"), "\r", "\n");
  std::string html;
  std::size_t start = 0;
  // The equality allows a last, empty line after a final line feed and one pass for empty prose.
  // Once the end is reached, start becomes size + 1 and the loop stops.
  while (start <= unified.size()) {
    std::size_t end = unified.find('\n', start);
    if (end == std::string::npos) end = unified.size();
    const std::string line = text::strip(std::string_view(unified).substr(start, end - start));
    if (!line.empty()) {
      if (!html.empty()) html += '\n';
      html += "<p>" + escape_html(line) + "</p>";
    }
    start = end + 1;
  }
  // Prose without any text still yields one element, so a chapter page has a paragraph below its
  // heading.
  return html.empty() ? "<p></p>" : html;
}

void EpubBookWriter::write_to(const domain::ExportBook& book, domain::ExportOutput& out) const {
  const std::string identifier = "vellumor:" + xml_safe_text(book.novel_id);
  // The introduction is listed before any chapter, which puts it first in the navigation and the
  // spine.
  std::vector<Page> pages{{"intro.xhtml", "简介"}};
  ZipPackage zip(out);
  // The EPUB container format requires this entry to be the first in the archive and uncompressed,
  // so nothing may be added before it.
  zip.add("mimetype", "application/epub+zip", true);
  zip.add("META-INF/container.xml", kContainerXml);

  // A copy of the book's texts, cleaned once for the introduction and the package document. The
  // values are matched to the fields by position, so a change in the order of ExportBook's fields
  // must be followed here. Chapters are still read from `book`.
  domain::ExportBook clean = {identifier,
                              xml_safe_text(book.title),
                              xml_safe_text(book.author),
                              xml_safe_text(book.premise),
                              {},
                              {}};
  zip.add("EPUB/intro.xhtml", intro_page(clean));
  // Files are named by position, not by chapter number, so repeated or skipped numbers cannot make
  // two names clash.
  int position = 0;
  // Each page goes into the archive as it is made; the package and the
  // navigation, which list every page, come after them.
  book.for_each_chapter([&](const domain::ExportChapter& chapter) {
    ++position;
    domain::ExportChapter shown{chapter.number, xml_safe_text(chapter.title), {}};
    // The position is padded to at least three digits: 7 gives chap_007.xhtml and 1000 gives
    // chap_1000.xhtml.
    Page page{fmt::format("chap_{:03d}.xhtml", position), shown.display_title()};
    zip.add("EPUB/" + page.file, chapter_page(page.title, xml_safe_text(chapter.content)));
    // The page is moved from, so this must stay after the last use of its title and file name.
    pages.push_back(std::move(page));
  });
  // These three need the complete page list, so they can be built only after the chapter loop has
  // ended.
  zip.add("EPUB/nav.xhtml", nav_document(pages));
  zip.add("EPUB/toc.ncx", ncx_document(identifier, or_default(clean.title, "未命名"), pages));
  zip.add("EPUB/content.opf", package_document(clean, identifier, pages));
  zip.finish();
}

}  // namespace vellumor::exporting
