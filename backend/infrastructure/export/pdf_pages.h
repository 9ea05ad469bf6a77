#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/export/pdf_file.h"

// Pages of text, each written to the file as soon as it ends.
namespace vellumor::exporting {

class PdfFont;

// A glyph of a run, placed from the run's start (y down, in points), with
// the bytes of the text its cluster draws (none for a glyph that continues
// a cluster).
struct PlacedGlyph {
  std::uint32_t id = 0;
  double x = 0;
  double y = 0;
  std::uint32_t text_offset = 0;
  std::uint32_t text_length = 0;
};

// One thread at a time. The pages, the fonts they show, the document's
// catalog and its information go to `file` in that order, the pages one by
// one: only the page being drawn is held.
class PdfPages {
 public:
  // Pages of `width` by `height` points; `file` must outlive the pages.
  PdfPages(PdfFile& file, double width, double height);
  PdfPages(const PdfPages&) = delete;
  PdfPages& operator=(const PdfPages&) = delete;

  // Shows `glyphs` of `font` at `size` points on the current page, from
  // (`x`, `baseline`), in points from the page's top left; the glyphs' text
  // is in `text`. `font` must outlive the pages.
  void show(PdfFont& font, double size, double x, double baseline,
            const std::vector<PlacedGlyph>& glyphs, std::string_view text);
  // Ends the current page; the next glyphs go to a new one.
  void end_page();
  // Ends the last page and writes `fonts` (every font shown), the page tree,
  // the catalog and the information dictionary holding `title` and
  // `creator`, then the cross-reference table.
  void finish(const std::vector<PdfFont*>& fonts, std::string_view title, std::string_view creator);

 private:
  PdfFile& file_;
  double width_;
  double height_;
  int tree_;  // the page tree's object number
  std::vector<int> pages_;
  std::string content_;               // of the current page
  std::vector<PdfFont*> page_fonts_;  // the fonts it shows
  PdfFont* font_ = nullptr;           // the text state's font, while in a text object
  double size_ = 0;
};

}  // namespace vellumor::exporting
