#pragma once

#include <cairo.h>

#include <string>
#include <vector>

// Glyphs of consecutive lines gathered for one cairo call.
namespace vellumor::exporting {

// Runs of one font, from line to line, shown with one cairo_show_text_glyphs
// call: cairo records, analyses and writes every call with a cost of its own
// besides that of its glyphs, and a page holds some forty lines. The PDF
// cairo writes is the same as for a call per line.
// One thread at a time.
class GlyphBatch {
 public:
  GlyphBatch() = default;
  ~GlyphBatch();
  GlyphBatch(const GlyphBatch&) = delete;
  GlyphBatch& operator=(const GlyphBatch&) = delete;

  // Gathers `glyphs` of `font`, placed from (`x`, `y`) in user space, and
  // `clusters` tying them to the `length` bytes at `text`; what was gathered
  // in another font is shown first.
  void add(cairo_t* cr, cairo_scaled_font_t* font, const std::vector<cairo_glyph_t>& glyphs, double x, double y,
           const std::vector<cairo_text_cluster_t>& clusters, const char* text, int length);
  // Shows what was gathered; to be called before anything else is drawn,
  // and before the page ends.
  void flush(cairo_t* cr);

 private:
  cairo_scaled_font_t* font_ = nullptr;  // holds a reference while glyphs are gathered
  std::vector<cairo_glyph_t> glyphs_;
  std::vector<cairo_text_cluster_t> clusters_;
  std::string text_;
};

}  // namespace vellumor::exporting
