#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domain/export/export_book.h"

// Office Open XML word-processing document: a title, the author and premise
// paragraphs, then each chapter as a level-1 heading with one paragraph per
// line of its prose.
namespace vellumor::exporting {

class DocxBookWriter final : public domain::BookFileWriter {
 public:
  void write_to(const domain::ExportBook& book, domain::ExportOutput& out) const override;
};

// The lines of a text split at every line boundary (LF, CR, CR LF, VT, FF,
// FS, GS, RS, NEL, LS, PS), kept as they are; empty lines included, no
// trailing empty line for a final boundary.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace vellumor::exporting
