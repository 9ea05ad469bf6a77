#pragma once

#include <pango/pango.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "infrastructure/export/pdf_pages.h"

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

// A run of one font ready for the page, made on the thread that laid it out
// so that the drawing thread only places and writes it: its glyphs from the
// run's start, each with the bytes of the text it draws, as Pango's renderer
// would place them. Glyphs no face has are left out.
struct LineRun {
  LineRun() = default;
  ~LineRun();
  LineRun(LineRun&& other) noexcept;
  LineRun& operator=(LineRun&&) = delete;
  LineRun(const LineRun&) = delete;
  LineRun& operator=(const LineRun&) = delete;

  int x = 0;                        // Pango units from the line's start
  PangoFont* font = nullptr;        // holds a reference
  std::vector<PlacedGlyph> glyphs;  // text offsets into the WrappedText's text
};

// One wrapped line: its runs from left to right.
struct WrappedLine {
  std::vector<LineRun> runs;
  // The line's logical box, in Pango units from its baseline.
  int logical_y = 0;
  int logical_height = 0;
};

// A text cut into lines; the lines' glyphs refer to its text.
class WrappedText {
 public:
  explicit WrappedText(std::string text) : text_(std::move(text)) {}
  WrappedText(WrappedText&&) = default;
  WrappedText& operator=(WrappedText&&) = default;

  const std::string& text() const { return text_; }
  const std::vector<WrappedLine>& lines() const { return lines_; }
  // Glyphs left out because no face of the font map has them.
  int unknown_glyphs() const { return unknown_; }

 private:
  friend class LineSetter;
  std::string text_;
  std::vector<WrappedLine> lines_;
  int unknown_ = 0;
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
  // The runs of a line as the page will show them; the glyph items are freed.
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
