#pragma once

#include <string>
#include <vector>

#include "domain/export/export_book.h"

// A4 portrait pages drawn with cairo and pango. The text font is the first
// candidate file that loads (of a CJK collection, its Simplified Chinese
// face); the fallback files draw the characters it lacks (emoji, symbols),
// and a character none of them has is left out alone. No system font takes
// part, and cairo embeds the subset of the glyphs in use. Without a text
// font, Helvetica with "?" for every non-ASCII character.
//
// The calling thread draws; chapters are laid out ahead of it, a few at a
// time, on two threads of the export's own (one on a host of two cores),
// which end with the export.
namespace vellumor::exporting {

class PdfBookWriter final : public domain::BookFileWriter {
 public:
  // Candidate text font files in order of preference, then the fallback
  // faces' files; missing or unreadable files are skipped.
  explicit PdfBookWriter(std::vector<std::string> font_candidates, std::vector<std::string> fallback_fonts = {});
  void write_to(const domain::ExportBook& book, domain::ExportOutput& out) const override;

 private:
  std::vector<std::string> font_candidates_;
  std::vector<std::string> fallback_fonts_;
};

}  // namespace vellumor::exporting
