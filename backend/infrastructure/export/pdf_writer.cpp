#include "infrastructure/export/pdf_writer.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/export/export_text.h"
#include "infrastructure/export/ordered_workers.h"
#include "infrastructure/export/pdf_file.h"
#include "infrastructure/export/pdf_font.h"
#include "infrastructure/export/pdf_font_table.h"
#include "infrastructure/export/pdf_line_setter.h"
#include "infrastructure/export/pdf_pages.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::exporting {

namespace {

auto& pdf_writer_log() {
  static auto logger = logging::get_logger("export.pdf");
  return logger;
}

// Geometry in PDF points; the layout's own figures are in millimetres.
constexpr double kPointsPerMm = 72.0 / 25.4;
constexpr double kPageWidth = 210.0 * kPointsPerMm;
constexpr double kPageHeight = 297.0 * kPointsPerMm;
constexpr double kMargin = 10.0 * kPointsPerMm;
constexpr double kBottomMargin = 14.0 * kPointsPerMm;
constexpr const char* kFallbackFamily = "Helvetica";

struct FontOptionsRelease {
  void operator()(cairo_font_options_t* options) const { cairo_font_options_destroy(options); }
};
struct FontDescriptionRelease {
  void operator()(PangoFontDescription* description) const {
    pango_font_description_free(description);
  }
};
struct ConfigRelease {
  void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};
struct CharSetRelease {
  void operator()(FcCharSet* charset) const { FcCharSetDestroy(charset); }
};
using FontMapPtr = std::unique_ptr<PangoFontMap, GObjectRelease>;
using ContextPtr = std::unique_ptr<PangoContext, GObjectRelease>;
using FontDescriptionPtr = std::unique_ptr<PangoFontDescription, FontDescriptionRelease>;
using FontOptionsPtr = std::unique_ptr<cairo_font_options_t, FontOptionsRelease>;
using ConfigPtr = std::unique_ptr<FcConfig, ConfigRelease>;
using CharSetPtr = std::unique_ptr<FcCharSet, CharSetRelease>;

// A font map that knows the text font file (drawn under its family) and the
// fallback files that draw what it lacks (emoji, symbols), and nothing else.
struct LoadedFont {
  FontMapPtr font_map;
  std::string family;
  CharSetPtr drawable;  // every character some face of the map has
};

// The family of a face, or empty.
std::string family_of(FcPattern* face) {
  FcChar8* family = nullptr;
  if (FcPatternGetString(face, FC_FAMILY, 0, &family) != FcResultMatch || family == nullptr)
    return "";
  return reinterpret_cast<const char*>(family);
}

// A collection of CJK faces (Noto CJK's .ttc holds JP, KR, SC, TC and HK)
// serves Chinese prose with its Simplified Chinese face; the first face is
// the Japanese one, whose glyph shapes differ. Other files have one face.
std::string text_family(FcFontSet* faces) {
  for (int index = 0; index < faces->nfont; ++index) {
    const std::string family = family_of(faces->fonts[index]);
    if (family.size() > 3 && family.compare(family.size() - 3, 3, " SC") == 0) return family;
  }
  return family_of(faces->fonts[0]);
}

// Union of the characters of every face in `faces`.
CharSetPtr drawable_characters(FcFontSet* faces) {
  CharSetPtr all(FcCharSetCreate());
  for (int index = 0; all && index < faces->nfont; ++index) {
    FcCharSet* charset = nullptr;
    if (FcPatternGetCharSet(faces->fonts[index], FC_CHARSET, 0, &charset) == FcResultMatch &&
        charset != nullptr) {
      FcCharSetMerge(all.get(), charset, nullptr);
    }
  }
  return all;
}

std::optional<LoadedFont> load_font_file(const std::string& path,
                                         const std::vector<std::string>& fallbacks,
                                         std::string& why) {
  ConfigPtr config(FcConfigCreate());
  if (!config) {
    why = "fontconfig 无法创建配置";
    return std::nullopt;
  }
  if (!FcConfigAppFontAddFile(config.get(), reinterpret_cast<const FcChar8*>(path.c_str()))) {
    why = "不是可用的字体文件";
    return std::nullopt;
  }
  if (!PdfFont::embeddable(path, 0)) {
    why = "字体没有可嵌入 PDF 的轮廓字形";
    return std::nullopt;
  }
  FcFontSet* fonts = FcConfigGetFonts(config.get(), FcSetApplication);
  const std::string family = fonts != nullptr && fonts->nfont > 0 ? text_family(fonts) : "";
  if (family.empty()) {
    why = "字体文件没有字体族名";
    return std::nullopt;
  }
  for (const auto& fallback : fallbacks) {
    std::error_code ec;
    if (fallback.empty() || !std::filesystem::is_regular_file(fallback, ec)) continue;
    // A face of colour bitmaps has no outlines to embed: its characters are
    // left out like any other no face has.
    if (!PdfFont::embeddable(fallback, 0)) {
      VLOG_WARN(pdf_writer_log(), "PDF 跳过没有轮廓字形的备用字体 {}", fallback);
      continue;
    }
    // A refused fallback only loses the characters it would have drawn.
    if (!FcConfigAppFontAddFile(config.get(), reinterpret_cast<const FcChar8*>(fallback.c_str()))) {
      VLOG_DEBUG(pdf_writer_log(), "PDF 跳过备用字体 {}", fallback);
    }
  }
  CharSetPtr drawable = drawable_characters(FcConfigGetFonts(config.get(), FcSetApplication));
  FontMapPtr map(pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT));
  if (!map || !drawable) {
    why = "pango 无法创建字体表";
    return std::nullopt;
  }
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map.get()), config.get());
  return LoadedFont{std::move(map), family, std::move(drawable)};
}

std::optional<LoadedFont> load_first_font(const std::vector<std::string>& candidates,
                                          const std::vector<std::string>& fallbacks) {
  for (const auto& path : candidates) {
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) continue;
    std::string why;
    if (auto font = load_font_file(path, fallbacks, why)) {
      VLOG_DEBUG(pdf_writer_log(), "PDF 使用字体 {} ({})", path, font->family);
      return font;
    }
    VLOG_DEBUG(pdf_writer_log(), "PDF 跳过字体 {}: {}", path, why);
  }
  return std::nullopt;
}

// `text` without the characters no face of the map can draw (line breaks
// and tabs stay); `dropped` counts them.
std::string drawable_only(std::string_view text, const FcCharSet* drawable, std::size_t& dropped) {
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t start = offset;
    const char32_t c = text::decode_next(text, offset);
    if (c == U'\n' || c == U'\t' || FcCharSetHasChar(drawable, static_cast<FcChar32>(c))) {
      out.append(text.substr(start, offset - start));
    } else {
      ++dropped;
    }
  }
  return out;
}

std::string ascii_only(std::string_view utf8) {
  std::string out;
  std::size_t offset = 0;
  while (offset < utf8.size()) {
    const char32_t c = text::decode_next(utf8, offset);
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

bool is_ascii(std::string_view text) {
  for (const unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Lays texts out as for a PDF page: outlines unhinted and metrics
// unrounded, as a PDF reader draws them at any scale.
void use_pdf_font_options(PangoContext* context) {
  FontOptionsPtr options(cairo_font_options_create());
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context, options.get());
}

constexpr int kTextWidth = static_cast<int>((kPageWidth - 2 * kMargin) * PANGO_SCALE);

FontDescriptionPtr font_description(const char* family, double size) {
  FontDescriptionPtr description(pango_font_description_new());
  pango_font_description_set_family(description.get(), family);
  pango_font_description_set_absolute_size(description.get(), size * PANGO_SCALE);
  return description;
}

// A text laid out for the page: its lines in the text font or, when there
// is none or it lacks glyphs, the text to draw in Helvetica instead.
struct SetCell {
  std::optional<WrappedText> wrapped;
  std::string fallback_text;
  double line_height_mm = 0;
};

// Lays texts out in the text font. It holds a Pango context, so each thread
// has its own.
class Typesetter {
 public:
  // `font` must outlive the typesetter; `font_map` serves its faces.
  Typesetter(const LoadedFont& font, FontMapPtr font_map)
      : font_(font),
        font_map_(std::move(font_map)),
        context_(pango_font_map_create_context(font_map_.get())) {
    use_pdf_font_options(context_.get());
    setter_ = std::make_unique<LineSetter>(context_.get());
  }

  // `size` in points, `line_height_mm` in millimetres. A character that
  // neither the text font nor a fallback face can draw is left out alone;
  // the rest of the text keeps its font.
  SetCell set(std::string_view raw, double size, double line_height_mm) {
    SetCell cell{std::nullopt, xml_safe_text(raw), line_height_mm};
    if (text::strip(cell.fallback_text).empty()) cell.fallback_text = " ";
    std::size_t dropped = 0;
    std::string drawable = drawable_only(cell.fallback_text, font_.drawable.get(), dropped);
    if (dropped > 0) VLOG_WARN(pdf_writer_log(), "PDF 略去字体无法显示的字符 {} 个", dropped);
    if (text::strip(drawable).empty()) drawable = " ";
    WrappedText wrapped = setter_->wrap(
        std::move(drawable), font_description(font_.family.c_str(), size).get(), kTextWidth);
    if (wrapped.unknown_glyphs() == 0) {
      cell.wrapped.emplace(std::move(wrapped));
      cell.fallback_text.clear();
    } else {
      VLOG_WARN(pdf_writer_log(), "PDF multi_cell 回退: {}", "字体缺少部分字符的字形");
    }
    return cell;
  }

 private:
  const LoadedFont& font_;
  FontMapPtr font_map_;
  ContextPtr context_;
  std::unique_ptr<LineSetter> setter_;
};

// Draws set texts as full-width wrapped cells flowing over pages, the way a
// word processor's plain paragraphs would.
class PageFlow {
 public:
  explicit PageFlow(domain::ExportOutput& out)
      : file_(out),
        pages_(file_, kPageWidth, kPageHeight),
        fonts_(file_),
        fallback_map_(pango_cairo_font_map_new()),
        fallback_context_(pango_font_map_create_context(fallback_map_.get())) {
    use_pdf_font_options(fallback_context_.get());
    fallback_setter_ = std::make_unique<LineSetter>(fallback_context_.get());
  }

  void set_title(std::string title) { title_ = std::move(title); }

  // A cell without the text font: Helvetica, "?" for what it cannot draw.
  static SetCell unset(std::string_view raw, double line_height_mm) {
    SetCell cell{std::nullopt, xml_safe_text(raw), line_height_mm};
    if (!is_ascii(cell.fallback_text)) {
      VLOG_WARN(pdf_writer_log(), "PDF multi_cell 回退: {}",
                "内置 Helvetica 不能显示非 ASCII 字符");
    }
    return cell;
  }

  // `size` in points: the fallback's, when the cell has no lines.
  void draw(const SetCell& cell, double size) {
    const double line_height = cell.line_height_mm * kPointsPerMm;
    if (cell.wrapped) {
      draw(*cell.wrapped, line_height);
      return;
    }
    std::string ascii = ascii_only(cell.fallback_text);
    if (text::strip(ascii).empty()) ascii = " ";
    draw(fallback_setter_->wrap(std::move(ascii), font_description(kFallbackFamily, size).get(),
                                kTextWidth),
         line_height);
  }

  void gap(double mm) { y_ += mm * kPointsPerMm; }

  // Ends the last page and writes the fonts and the file's tables.
  void finish() { pages_.finish(fonts_.fonts(), title_, "Vellumor"); }

 private:
  // Each line takes exactly `line_height`, its glyphs centred in it; a line
  // that would cross the bottom margin starts the next page.
  void draw(const WrappedText& wrapped, double line_height) {
    for (const auto& line : wrapped.lines()) {
      if (y_ + line_height > kPageHeight - kBottomMargin && y_ > kMargin) {
        pages_.end_page();
        y_ = kMargin;
      }
      const double ascent = -static_cast<double>(line.logical_y) / PANGO_SCALE;
      const double height = static_cast<double>(line.logical_height) / PANGO_SCALE;
      const double baseline = y_ + (line_height - height) / 2 + ascent;
      for (const auto& run : line.runs) {
        if (run.font == nullptr) continue;
        const PdfFontTable::Face& face = fonts_.find(run.font);
        if (face.font == nullptr) {
          VLOG_WARN(pdf_writer_log(), "PDF 略去无法嵌入的字体的字形 {} 个", run.glyphs.size());
          continue;
        }
        pages_.show(*face.font, face.size, kMargin + static_cast<double>(run.x) / PANGO_SCALE,
                    baseline, run.glyphs, wrapped.text());
      }
      y_ += line_height;
    }
  }

  PdfFile file_;
  PdfPages pages_;
  PdfFontTable fonts_;
  FontMapPtr fallback_map_;
  ContextPtr fallback_context_;
  std::unique_ptr<LineSetter> fallback_setter_;
  std::string title_;
  double y_ = kMargin;
};

// A chapter as the layout threads take it, and as they give it back.
struct ChapterText {
  std::string heading;
  std::string body;
};
struct SetChapter {
  SetCell heading;
  SetCell body;
};

constexpr double kHeadingSize = 14;
constexpr double kBodySize = 11;

SetChapter set_chapter(Typesetter& typesetter, ChapterText& chapter) {
  return {typesetter.set(chapter.heading, kHeadingSize, 8),
          typesetter.set(chapter.body, kBodySize, 6)};
}

// Layout threads beside the one that draws: layout is most of the work and
// the pages go to one file in order, so the drawing thread waits on them.
std::size_t layout_thread_count() { return std::thread::hardware_concurrency() > 2 ? 2 : 1; }
// Chapters laid out ahead of the drawing: memory stays that of a few
// chapters whatever the book's length.
constexpr std::size_t kChaptersAhead = 8;

std::string or_default(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

PdfBookWriter::PdfBookWriter(std::vector<std::string> font_candidates,
                             std::vector<std::string> fallback_fonts)
    : font_candidates_(std::move(font_candidates)), fallback_fonts_(std::move(fallback_fonts)) {}

void PdfBookWriter::write_to(const domain::ExportBook& book, domain::ExportOutput& out) const {
  const std::optional<LoadedFont> font = load_first_font(font_candidates_, fallback_fonts_);
  PageFlow page(out);
  std::optional<Typesetter> typesetter;
  if (font)
    typesetter.emplace(*font, FontMapPtr(PANGO_FONT_MAP(g_object_ref(font->font_map.get()))));
  const auto set = [&](std::string_view text, double size, double line_height_mm) {
    return typesetter ? typesetter->set(text, size, line_height_mm)
                      : PageFlow::unset(text, line_height_mm);
  };

  const std::string title = or_default(book.title, "未命名");
  page.set_title(xml_safe_text(title));
  page.draw(set(title, 16, 9), 16);
  page.gap(2);
  page.draw(set("作者：" + or_default(book.author, "—") + "\n简介：" +
                    or_default(text::strip(book.premise), "—"),
                11, 6),
            11);
  page.gap(4);

  const auto draw_chapter = [&page](const SetChapter& chapter) {
    page.draw(chapter.heading, kHeadingSize);
    page.gap(1);
    page.draw(chapter.body, kBodySize);
    page.gap(6);
  };
  if (!font) {
    book.for_each_chapter([&](const domain::ExportChapter& chapter) {
      draw_chapter({PageFlow::unset(chapter.display_title(), 8),
                    PageFlow::unset(or_default(text::strip(chapter.content), "（无正文）"), 6)});
    });
    page.finish();
    return;
  }

  // Each layout thread has a font map of its own over the same font files.
  std::vector<std::unique_ptr<Typesetter>> typesetters;
  for (std::size_t index = 0; index < layout_thread_count(); ++index) {
    FontMapPtr map(pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT));
    if (!map) throw std::runtime_error("pango 无法创建字体表");
    pango_fc_font_map_set_config(
        PANGO_FC_FONT_MAP(map.get()),
        pango_fc_font_map_get_config(PANGO_FC_FONT_MAP(font->font_map.get())));
    typesetters.push_back(std::make_unique<Typesetter>(*font, std::move(map)));
  }
  OrderedWorkers<Typesetter, ChapterText, SetChapter> layout(std::move(typesetters), &set_chapter);
  book.for_each_chapter([&](const domain::ExportChapter& chapter) {
    if (layout.pending() >= kChaptersAhead) draw_chapter(layout.next());
    layout.submit(
        {chapter.display_title(), or_default(text::strip(chapter.content), "（无正文）")});
  });
  while (layout.pending() > 0) draw_chapter(layout.next());
  page.finish();
}

}  // namespace vellumor::exporting
