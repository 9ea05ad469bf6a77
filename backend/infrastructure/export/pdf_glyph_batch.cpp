/*
 * Gathers glyphs, clusters and text in step until the font changes or the caller flushes, then
 * shows them in one call.
 */
#include "infrastructure/export/pdf_glyph_batch.h"

namespace vellumor::exporting {

// Glyphs not flushed by now are dropped, as there is no cairo_t to draw them on.
GlyphBatch::~GlyphBatch() {
  if (font_ != nullptr) cairo_scaled_font_destroy(font_);
}

void GlyphBatch::add(cairo_t* cr, cairo_scaled_font_t* font, const std::vector<cairo_glyph_t>& glyphs, double x,
                     double y, const std::vector<cairo_text_cluster_t>& clusters, const char* text, int length) {
  if (font != font_) {
    // flush leaves font_ null, so the assignment below overwrites no held reference.
    flush(cr);
    font_ = cairo_scaled_font_reference(font);
  }
  for (const auto& glyph : glyphs) glyphs_.push_back({glyph.index, x + glyph.x, y + glyph.y});
  // Clusters hold byte and glyph counts, not offsets, so they join unchanged.
  clusters_.insert(clusters_.end(), clusters.begin(), clusters.end());
  text_.append(text, static_cast<std::size_t>(length));
}

void GlyphBatch::flush(cairo_t* cr) {
  if (font_ == nullptr) return;
  cairo_set_scaled_font(cr, font_);
  cairo_show_text_glyphs(cr, text_.data(), static_cast<int>(text_.size()), glyphs_.data(),
                         static_cast<int>(glyphs_.size()), clusters_.data(), static_cast<int>(clusters_.size()),
                         cairo_text_cluster_flags_t{});
  cairo_scaled_font_destroy(font_);
  font_ = nullptr;
  glyphs_.clear();
  clusters_.clear();
  text_.clear();
}

}  // namespace vellumor::exporting
