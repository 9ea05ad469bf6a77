#pragma once

#include <string>
#include <vector>

#include "domain/export/export_book.h"

// A4 portrait pages drawn with cairo and pango. The text font is the first
// candidate file that loads; it alone serves the text (no system fallback)
// and cairo embeds the subset of its glyphs in use. Without one, or for a
// text the font cannot show, Helvetica with "?" for every non-ASCII
// character.
namespace vellumor::exporting {

class PdfBookWriter final : public domain::BookFileWriter {
 public:
  // Candidate font files in order of preference; missing files are skipped.
  explicit PdfBookWriter(std::vector<std::string> font_candidates);
  std::string write(const domain::ExportBook& book) const override;

 private:
  std::vector<std::string> font_candidates_;
};

}  // namespace vellumor::exporting
