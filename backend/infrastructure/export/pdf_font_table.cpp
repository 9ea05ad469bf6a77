/*
 * Resolves a Pango font in two steps, first by pointer and then by font file and face index, so
 * that fonts differing only in size share one embedded font yet keep their own size.
 */
#include "infrastructure/export/pdf_font_table.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangofc-font.h>

namespace vellumor::exporting {

PdfFontTable::~PdfFontTable() {
  for (auto& [font, face] : by_pango_) g_object_unref(font);
}

std::vector<PdfFont*> PdfFontTable::fonts() const { return order_; }

const PdfFontTable::Face& PdfFontTable::add(PangoFont* font) {
  Face face;
  if (font != nullptr && PANGO_IS_FC_FONT(font)) {
    FcPattern* pattern = pango_fc_font_get_pattern(PANGO_FC_FONT(font));
    FcChar8* path = nullptr;
    int index = 0;
    if (pattern != nullptr && FcPatternGetString(pattern, FC_FILE, 0, &path) == FcResultMatch &&
        path != nullptr) {
      FcPatternGetInteger(pattern, FC_INDEX, 0, &index);
      // The high bits number a named instance of a variable face.
      const auto key = std::make_pair(std::string(reinterpret_cast<const char*>(path)),
                                      static_cast<unsigned>(index) & 0xFFFFu);
      auto found = by_file_.find(key);
      if (found == by_file_.end()) {
        auto embedded = PdfFont::open(key.first, key.second, file_);
        // A face that fails to open is stored as null but not listed, so it is not tried again.
        if (embedded) order_.push_back(embedded.get());
        found = by_file_.emplace(key, std::move(embedded)).first;
      }
      face.font = found->second.get();
    }
    PangoFontDescription* description = pango_font_describe_with_absolute_size(font);
    // Pango sizes are in units of 1/1024: 11264 gives 11.
    face.size = static_cast<double>(pango_font_description_get_size(description)) / PANGO_SCALE;
    pango_font_description_free(description);
  }
  if (font != nullptr) g_object_ref(font);
  // Map nodes stay put, so the returned reference survives later insertions.
  return by_pango_.emplace(font, face).first->second;
}

}  // namespace vellumor::exporting
