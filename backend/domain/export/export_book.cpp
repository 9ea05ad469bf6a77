/*
 * Maps export formats to and from the texts a download needs, walks a book's chapters, and builds
 * chapter headings and file-name stems. BookFileWriter::write collects what a concrete writer's
 * write_to emits, while for_each_chapter hides whether chapters are stored or streamed. No
 * function here keeps state between calls.
 */
#include "domain/export/export_book.h"

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::domain {

std::optional<ExportFormat> parse_export_format(std::string_view name) {
  if (name == "epub") return ExportFormat::kEpub;
  if (name == "pdf") return ExportFormat::kPdf;
  if (name == "docx") return ExportFormat::kDocx;
  if (name == "markdown") return ExportFormat::kMarkdown;
  return std::nullopt;
}

std::string_view export_media_type(ExportFormat format) {
  switch (format) {
    case ExportFormat::kEpub:
      return "application/epub+zip";
    case ExportFormat::kPdf:
      return "application/pdf";
    case ExportFormat::kDocx:
      return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    // Markdown leaves the switch for the shared final return, so every path yields a value.
    case ExportFormat::kMarkdown:
      break;
  }
  return "text/markdown; charset=utf-8";
}

std::string_view export_extension(ExportFormat format) {
  switch (format) {
    case ExportFormat::kEpub:
      return "epub";
    case ExportFormat::kPdf:
      return "pdf";
    case ExportFormat::kDocx:
      return "docx";
    case ExportFormat::kMarkdown:
      break;
  }
  return "md";
}

void ExportBook::for_each_chapter(const std::function<void(const ExportChapter&)>& visit) const {
  if (chapter_source) {
    chapter_source(visit);
    return;
  }
  for (const auto& chapter : chapters) visit(chapter);
}

std::string BookFileWriter::write(const ExportBook& book) const {
  StringExportOutput out;
  write_to(book, out);
  return std::move(out).take();
}

std::string ExportChapter::display_title() const {
  const std::string heading = "第 " + std::to_string(number) + " 章";
  const std::string shown = text::strip(title);
  // A title that already starts with its number ("第3章 雨夜", "第 3 章") is not numbered twice.
  const std::string compact = "第" + std::to_string(number) + "章";
  if (shown.empty()) return heading;
  // rfind with position 0 tests the prefix only. For number 3, "第3章 雨夜" comes back as it is, while
  // "雨夜" becomes "第 3 章 雨夜".
  if (shown.rfind(heading, 0) == 0 || shown.rfind(compact, 0) == 0) return shown;
  return heading + " " + shown;
}

namespace {

bool replaced_in_file_names(char32_t c) {
  return c <= 0x1F || c == U'<' || c == U'>' || c == U':' || c == U'"' || c == U'/' || c == U'\\' ||
         c == U'|' || c == U'?' || c == U'*' || c == U' ';
}

}  // namespace

std::string safe_filename_stem(std::string_view title) {
  std::u32string stem =
      text::to_u32(text::strip(title.empty() ? std::string_view("novel") : title));
  // Replacement must come before trimming, so that a forbidden character at either end goes too:
  // "?夜 雨." becomes "_夜_雨." and then "夜_雨".
  for (auto& c : stem) {
    if (replaced_in_file_names(c)) c = U'_';
  }
  const auto trimmed = [](char32_t c) { return c == U'.' || c == U'_'; };
  std::size_t begin = 0;
  std::size_t end = stem.size();
  while (begin < end && trimmed(stem[begin])) ++begin;
  while (end > begin && trimmed(stem[end - 1])) --end;
  stem = stem.substr(begin, end - begin);
  // Reached by titles made only of blanks, dots, underscores or replaced characters.
  if (stem.empty()) return "novel";
  // The cut counts code points before encoding, so no UTF-8 sequence is split.
  if (stem.size() > 80) stem.resize(80);
  return text::to_utf8(stem);
}

}  // namespace vellumor::domain
