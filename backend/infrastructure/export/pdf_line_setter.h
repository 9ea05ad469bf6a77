#pragma once

#include <pango/pangocairo.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "infrastructure/export/pdf_glyph_batch.h"

// Wrapping of the PDF export's texts into lines, in one pass.
namespace vellumor::exporting {

struct GObjectRelease {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
struct AttrListRelease {
  void operator()(PangoAttrList* list) const { pango_attr_list_unref(list); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectRelease>;
using AttrListPtr = std::unique_ptr<PangoAttrList, AttrListRelease>;

// A run of one font ready for cairo, made on the thread that laid it out so
// that the drawing thread only places and shows it: its glyphs from the
// run's start (x, y in points) and the clusters that tie them to its bytes
// of the text, as Pango's renderer would hand them to cairo. A run with a
// glyph no face has, or whose font has no cairo font, keeps its glyph item
// for Pango's renderer, which draws such glyphs as boxes.
struct LineRun {
  LineRun() = default;
  ~LineRun();
  LineRun(LineRun&& other) noexcept;
  LineRun& operator=(LineRun&&) = delete;
  LineRun(const LineRun&) = delete;
  LineRun& operator=(const LineRun&) = delete;

  int x = 0;                              // Pango units from the line's start
  cairo_scaled_font_t* font = nullptr;    // holds a reference; null when unprepared
  std::vector<cairo_glyph_t> glyphs;
  std::vector<cairo_text_cluster_t> clusters;
  int text_offset = 0;                    // bytes into the WrappedText's text
  int text_length = 0;
  bool backward = false;
  PangoGlyphItem unprepared{};  // owned when set
};

// One wrapped line: its runs from left to right, or a line of a layout the
// WrappedText holds.
struct WrappedLine {
  std::vector<LineRun> runs;
  PangoLayoutLine* layout_line = nullptr;
  // The line's logical box, in Pango units from its baseline.
  int logical_y = 0;
  int logical_height = 0;
};

// A text cut into lines; the lines refer to its text and layouts.
class WrappedText {
 public:
  explicit WrappedText(std::string text) : text_(std::move(text)) {}
  WrappedText(WrappedText&&) = default;
  WrappedText& operator=(WrappedText&&) = default;

  const std::vector<WrappedLine>& lines() const { return lines_; }
  // Glyphs drawn as a box because no face of the font map has them.
  int unknown_glyphs() const;
  // Draws `line` with its baseline's left end at cairo's current point:
  // its prepared runs go to `batch`, which is flushed before anything else
  // is drawn.
  void show(cairo_t* cr, const WrappedLine& line, GlyphBatch& batch) const;

 private:
  friend class LineSetter;
  std::string text_;
  std::vector<LayoutPtr> layouts_;
  std::vector<WrappedLine> lines_;
  int unknown_in_runs_ = 0;
};

// Wraps texts the way a PangoLayout with PANGO_WRAP_WORD_CHAR does (at the
// last line-break opportunity that fits, trailing white space hanging past
// the edge; inside a word only when the word alone is wider than the line),
// shaping each paragraph once and cutting its glyphs at the breaks. A
// PangoLayout shapes every line again, and what is left of the paragraph
// after it, which made it the larger part of a long book's export. A
// paragraph the cut cannot serve the same way (a tab, a right-to-left run, a
// face beside the text font's, a break inside a glyph cluster) is laid out by
// a PangoLayout of its own.
// One thread at a time.
class LineSetter {
 public:
  // `context` must outlive the setter; each wrap sets its font description.
  explicit LineSetter(PangoContext* context);
  ~LineSetter();
  LineSetter(const LineSetter&) = delete;
  LineSetter& operator=(const LineSetter&) = delete;

  // `text` in `font`, in lines at most `width` Pango units wide (a word or
  // character wider than that keeps a line of its own).
  WrappedText wrap(std::string text, const PangoFontDescription* font, int width);

 private:
  // Appends the lines of the paragraph at `start` (`length` bytes), or
  // returns false when it needs a layout of its own.
  bool cut_paragraph(WrappedText& wrapped, int start, int length, int width);
  void lay_out_paragraph(WrappedText& wrapped, int start, int length, int width);
  // The runs of a line as cairo will draw them; the glyph items are freed.
  void prepare(WrappedText& wrapped, WrappedLine& line, std::vector<PangoGlyphItem>& runs);
  // Every glyph of a font has the same logical box (the font's ascent and
  // descent); it is asked once per font.
  const PangoRectangle& font_box(PangoFont* font, PangoGlyph glyph);

  PangoContext* context_;
  AttrListPtr no_attributes_;
  // Holds a reference to each font, so that no other font takes its address.
  std::unordered_map<PangoFont*, PangoRectangle> font_boxes_;
};

}  // namespace vellumor::exporting
