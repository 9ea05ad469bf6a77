#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/export/pdf_file.h"

typedef struct hb_face_t hb_face_t;
typedef struct hb_font_t hb_font_t;

// A font file's face embedded in a PDF, cut down to the glyphs the pages
// show: a Type0 font over Identity-H, so that a page names each glyph in two
// bytes, with a ToUnicode map that gives the text back to a reader copying or
// searching it.
namespace vellumor::exporting {

// One thread at a time. The glyphs are gathered while the pages are written;
// the font itself is written once they all are.
class PdfFont {
 public:
  // A glyph as a page shows it: its two-byte code and its advance in
  // thousandths of the font size (the advance the PDF gives it).
  struct Glyph {
    std::int32_t code = -1;  // -1 until the glyph is first shown
    double width = 0;
    bool has_text = false;
  };

  // Face `index` of `file`, or null when the face has no outlines a PDF can
  // embed (colour bitmaps, variable outlines) or the file cannot be read.
  // The font will be written to `pdf`, which gives it its number.
  static std::unique_ptr<PdfFont> open(const std::string& file, unsigned index, PdfFile& pdf);
  // Whether `open` would take face `index` of `file`.
  static bool embeddable(const std::string& file, unsigned index);
  ~PdfFont();
  PdfFont(const PdfFont&) = delete;
  PdfFont& operator=(const PdfFont&) = delete;

  int object() const { return object_; }

  // Glyph `glyph` of the face, drawing `text` (the characters of its
  // cluster, or empty for a glyph that only continues one). The first text a
  // glyph draws is the one a reader gets back for it.
  const Glyph& show(std::uint32_t glyph, std::string_view text) {
    if (glyph < glyphs_.size()) {
      const Glyph& known = glyphs_[glyph];
      if (known.code >= 0 && (known.has_text || text.empty())) return known;
    }
    return first_show(glyph, text);
  }

  // Writes the font, its subset and its maps as object `object()` and the
  // objects it refers to. Throws std::runtime_error when the subset fails.
  void write(PdfFile& file) const;

 private:
  enum class Outlines { kTrueType, kCidCff, kNamedCff };
  PdfFont(hb_face_t* face, Outlines outlines, int object);
  const Glyph& first_show(std::uint32_t glyph, std::string_view text);
  std::string base_font() const;

  hb_face_t* face_;  // owned
  hb_font_t* font_;  // owned; at the face's own units per em
  Outlines outlines_;
  int object_;
  unsigned units_per_em_;
  std::vector<std::uint16_t> cids_;            // by glyph, for a CID-keyed program
  std::vector<Glyph> glyphs_;                  // by glyph
  std::vector<std::uint32_t> shown_;           // glyphs in the order first shown
  std::map<std::uint16_t, std::string> text_;  // by code
};

}  // namespace vellumor::exporting
