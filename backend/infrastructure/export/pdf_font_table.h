#pragma once

#include <pango/pango.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "infrastructure/export/pdf_file.h"
#include "infrastructure/export/pdf_font.h"

// The fonts an export embeds, found from the Pango fonts its lines were laid
// out in: every size, and every layout thread's font of the same face, is
// one embedded font.
namespace vellumor::exporting {

// One thread at a time.
class PdfFontTable {
 public:
  // A Pango font as the pages show it; `font` is null when its face cannot
  // be embedded.
  struct Face {
    PdfFont* font = nullptr;
    double size = 0;  // points
  };

  // `file` numbers the fonts and must outlive the table.
  explicit PdfFontTable(PdfFile& file) : file_(file) {}
  ~PdfFontTable();
  PdfFontTable(const PdfFontTable&) = delete;
  PdfFontTable& operator=(const PdfFontTable&) = delete;

  const Face& find(PangoFont* font) {
    if (const auto known = by_pango_.find(font); known != by_pango_.end()) return known->second;
    return add(font);
  }
  // Every font found, in the order first found.
  std::vector<PdfFont*> fonts() const;

 private:
  const Face& add(PangoFont* font);

  PdfFile& file_;
  // Holds a reference to each Pango font, so that no other takes its address.
  std::unordered_map<PangoFont*, Face> by_pango_;
  std::map<std::pair<std::string, unsigned>, std::unique_ptr<PdfFont>> by_file_;
  std::vector<PdfFont*> order_;
};

}  // namespace vellumor::exporting
