#pragma once

#include "domain/export/export_book.h"

// EPUB 3 (with an NCX for older readers): an intro page with title, author
// and premise, then one page per chapter.
namespace vellumor::exporting {

class EpubBookWriter final : public domain::BookFileWriter {
 public:
  void write_to(const domain::ExportBook& book, domain::ExportOutput& out) const override;
};

// The prose as HTML paragraphs: one <p> per non-blank line (trimmed,
// escaped), joined by line feeds; "<p></p>" when no line is left.
std::string prose_paragraphs_html(std::string_view prose);

}  // namespace vellumor::exporting
