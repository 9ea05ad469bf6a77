#include "infrastructure/export/pdf_pages.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "infrastructure/export/pdf_font.h"

namespace vellumor::exporting {

namespace {

// Two bytes of a code in a literal string; a backslash keeps a parenthesis,
// a backslash and a carriage return (which a reader would take for a line
// end) as they are.
void append_code(std::string& out, std::int32_t code) {
  for (const int byte : {(code >> 8) & 0xFF, code & 0xFF}) {
    if (byte == '(' || byte == ')' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte == '\r') {
      out += "\\r";
    } else {
      out += static_cast<char>(byte);
    }
  }
}

// Positions closer than this (in points) are the same to any reader.
constexpr double kSamePosition = 0.0005;

std::string pdf_date_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char date[32];
  std::strftime(date, sizeof date, "(D:%Y%m%d%H%M%SZ)", &utc);
  return date;
}

}  // namespace

PdfPages::PdfPages(PdfFile& file, double width, double height)
    : file_(file), width_(width), height_(height), tree_(file.reserve()) {}

void PdfPages::show(PdfFont& font, double size, double x, double baseline,
                    const std::vector<PlacedGlyph>& glyphs, std::string_view text) {
  if (glyphs.empty()) return;
  if (font_ == nullptr) content_ += "BT\n";
  if (&font != font_ || size != size_) {
    content_ += "/F" + std::to_string(font.object()) + " ";
    append_pdf_number(content_, size);
    content_ += " Tf\n";
    font_ = &font;
    size_ = size;
    if (std::find(page_fonts_.begin(), page_fonts_.end(), &font) == page_fonts_.end())
      page_fonts_.push_back(&font);
  }
  // The glyphs go in one array from the run's start, each one where the one
  // before it ends unless a number in the array moves it; a glyph raised or
  // lowered starts an array of its own.
  bool in_array = false;
  bool in_string = false;
  double pen = 0;
  double line = 0;
  const auto close = [&] {
    if (in_string) content_ += ')';
    if (in_array) content_ += "] TJ\n";
    in_array = in_string = false;
  };
  for (const auto& glyph : glyphs) {
    const PdfFont::Glyph& shown =
        font.show(glyph.id, text.substr(glyph.text_offset, glyph.text_length));
    const double glyph_x = x + glyph.x;
    const double glyph_y = height_ - baseline - glyph.y;
    if (!in_array || std::abs(glyph_y - line) > kSamePosition) {
      close();
      content_ += "1 0 0 1 ";
      append_pdf_number(content_, glyph_x);
      content_ += ' ';
      append_pdf_number(content_, glyph_y);
      content_ += " Tm [";
      in_array = true;
      // Tm places the glyph to three decimals, as the array counts on.
      pen = std::round(glyph_x * 1000.0) / 1000.0;
      line = glyph_y;
    } else if (std::abs(glyph_x - pen) > kSamePosition) {
      if (in_string) content_ += ')';
      in_string = false;
      const double shift = std::round((pen - glyph_x) * 1000.0 / size * 1000.0) / 1000.0;
      append_pdf_number(content_, shift);
      pen -= shift * size / 1000.0;
    }
    if (!in_string) content_ += '(';
    in_string = true;
    append_code(content_, shown.code);
    pen += static_cast<double>(shown.width) * size / 1000.0;
  }
  close();
}

void PdfPages::end_page() {
  if (font_ != nullptr) content_ += "ET\n";
  font_ = nullptr;
  const int contents = file_.reserve();
  const int page = file_.reserve();
  file_.stream(contents, "", content_);
  std::string fonts;
  for (const PdfFont* font : page_fonts_) {
    fonts += "/F" + std::to_string(font->object()) + " " + std::to_string(font->object()) + " 0 R ";
  }
  std::string body = "<< /Type /Page /Parent " + std::to_string(tree_) + " 0 R /MediaBox [0 0 ";
  append_pdf_number(body, width_);
  body += ' ';
  append_pdf_number(body, height_);
  body += "] /Resources << /Font << " + fonts + ">> >> /Contents " + std::to_string(contents) +
          " 0 R >>";
  file_.object(page, body);
  pages_.push_back(page);
  content_.clear();
  page_fonts_.clear();
}

void PdfPages::finish(const std::vector<PdfFont*>& fonts, std::string_view title,
                      std::string_view creator) {
  end_page();
  for (const PdfFont* font : fonts) font->write(file_);
  std::string kids;
  kids.reserve(pages_.size() * 8);
  for (const int page : pages_) kids += std::to_string(page) + " 0 R ";
  file_.object(tree_, "<< /Type /Pages /Kids [" + kids + "] /Count " +
                          std::to_string(pages_.size()) + " >>");
  const int catalog = file_.reserve();
  const int info = file_.reserve();
  file_.object(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree_) + " 0 R >>");
  file_.object(info, "<< /Title " + pdf_text_string(title) + " /Creator " +
                         pdf_text_string(creator) + " /Producer " + pdf_text_string(creator) +
                         " /CreationDate " + pdf_date_now() + " >>");
  file_.finish(catalog, info);
}

}  // namespace vellumor::exporting
