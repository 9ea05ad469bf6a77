#pragma once

#include <string>
#include <vector>

#include "domain/export/export_book.h"

// A4 portrait pages laid out with pango and written as they are drawn: text
// as glyphs of embedded fonts, each cut down to the glyphs in use, with the
// map that gives the text back to a reader. The text font is the first
// candidate file that loads and has outlines (of a CJK collection, its
// Simplified Chinese face); the fallback files with outlines draw the
// characters it lacks (symbols, emoji in outline), and a character none of
// them has is left out alone. No system font takes part. Without a text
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
  explicit PdfBookWriter(std::vector<std::string> font_candidates,
                         std::vector<std::string> fallback_fonts = {});
  void write_to(const domain::ExportBook& book, domain::ExportOutput& out) const override;

 private:
  std::vector<std::string> font_candidates_;
  std::vector<std::string> fallback_fonts_;
};

}  // namespace vellumor::exporting
