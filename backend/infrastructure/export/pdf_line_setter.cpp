#include "infrastructure/export/pdf_line_setter.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vellumor::exporting {

namespace {

void free_runs(std::vector<PangoGlyphItem>& runs) {
  for (auto& run : runs) {
    pango_item_free(run.item);
    pango_glyph_string_free(run.glyphs);
  }
  runs.clear();
}

// The byte offset of each character of `text`, and of its end.
std::vector<int> character_offsets(const char* text, int length) {
  std::vector<int> offsets;
  for (const char* at = text; at < text + length; at = g_utf8_next_char(at)) {
    offsets.push_back(static_cast<int>(at - text));
  }
  offsets.push_back(length);
  return offsets;
}

// Whether a glyph cluster of `run` starts `index` bytes into its item: a cut
// elsewhere would part a ligature from the characters it draws.
bool starts_cluster(const PangoGlyphItem& run, int index) {
  const PangoGlyphString* glyphs = run.glyphs;
  return std::any_of(glyphs->log_clusters, glyphs->log_clusters + glyphs->num_glyphs,
                     [index](int cluster) { return cluster == index; });
}

// The width of the hyphen a break inside a word adds in `font`, as a layout
// measures it.
int hyphen_width(PangoFont* font) {
  if (font == nullptr) return 0;
  hb_font_t* shaper = pango_font_get_hb_font(font);
  hb_codepoint_t glyph = 0;
  if (hb_font_get_nominal_glyph(shaper, 0x2010, &glyph) ||
      hb_font_get_nominal_glyph(shaper, '-', &glyph)) {
    return hb_font_get_glyph_h_advance(shaper, glyph);
  }
  return 0;
}

// The ends of the lines of a paragraph of `widths.size()` characters, by the
// rules of PANGO_WRAP_WORD_CHAR. `attrs` has one more entry than `widths`;
// `hyphen_before(end)` is the width of a hyphen ending a line at `end`.
template <typename HyphenWidth>
std::vector<int> line_ends(const std::vector<int>& widths, const std::vector<PangoLogAttr>& attrs,
                           int width, HyphenWidth hyphen_before) {
  const int count = static_cast<int>(widths.size());
  std::vector<int> ends;
  int start = 0;
  while (start < count) {
    // The widest cut that fits, at a line-break opportunity; failing that,
    // between two characters; failing that, after the first character.
    int at_word = -1;
    int at_character = -1;
    int sum = 0;
    for (int end = start + 1; end <= count; ++end) {
      sum += widths[end - 1];
      const bool last = end == count;
      // White space at the end of a line may hang past its edge; a hyphen
      // added inside a word takes room, so that cut may not fit where the
      // word's end does.
      const int hanging = attrs[end - 1].is_white ? sum - widths[end - 1] : sum;
      if (hanging > width) {
        if (at_character < 0 && (last || attrs[end].is_char_break)) at_character = end;
        break;
      }
      if (!last && attrs[end].break_inserts_hyphen &&
          sum + hyphen_before(end) - (attrs[end].break_removes_preceding ? widths[end - 1] : 0) >
              width) {
        continue;
      }
      if (last || attrs[end].is_line_break) at_word = end;
      if (last || attrs[end].is_char_break) at_character = end;
    }
    start = at_word > 0 ? at_word : (at_character > 0 ? at_character : count);
    ends.push_back(start);
  }
  return ends;
}

}  // namespace

LineRun::~LineRun() {
  if (font != nullptr) g_object_unref(font);
}

LineRun::LineRun(LineRun&& other) noexcept
    : x(other.x), font(std::exchange(other.font, nullptr)), glyphs(std::move(other.glyphs)) {}

LineSetter::LineSetter(PangoContext* context)
    : context_(context), no_attributes_(pango_attr_list_new()) {}

LineSetter::~LineSetter() {
  for (auto& [font, box] : font_boxes_) g_object_unref(font);
}

WrappedText LineSetter::wrap(std::string text, const PangoFontDescription* font, int width) {
  pango_context_set_font_description(context_, font);
  WrappedText wrapped(std::move(text));
  const int total = static_cast<int>(wrapped.text_.size());
  int start = 0;
  // Paragraphs end where a layout's end: at \n, \r, \r\n or U+2029; a text
  // that ends with one has an empty last line.
  while (true) {
    int delimiter = 0;
    int next = 0;
    pango_find_paragraph_boundary(wrapped.text_.data() + start, total - start, &delimiter, &next);
    if (!cut_paragraph(wrapped, start, delimiter, width))
      lay_out_paragraph(wrapped, start, delimiter, width);
    if (next == delimiter) break;
    start += next;
  }
  return wrapped;
}

bool LineSetter::cut_paragraph(WrappedText& wrapped, int start, int length, int width) {
  const char* text = wrapped.text_.data();
  const int total = static_cast<int>(wrapped.text_.size());
  if (length == 0) {
    wrapped.lines_.emplace_back();
    return true;
  }
  // A layout moves a tab to the next tab stop.
  if (std::memchr(text + start, '\t', static_cast<std::size_t>(length)) != nullptr) return false;

  std::vector<PangoGlyphItem> runs;
  GList* items = pango_itemize(context_, text, start, length, no_attributes_.get(), nullptr);
  for (GList* node = items; node != nullptr; node = node->next) {
    PangoGlyphItem& run = runs.emplace_back();
    run.item = static_cast<PangoItem*>(node->data);
  }
  g_list_free(items);
  const auto give_up = [&runs] {
    for (auto& run : runs) {
      pango_item_free(run.item);
      if (run.glyphs != nullptr) pango_glyph_string_free(run.glyphs);
    }
    return false;
  };
  // A layout places a line of several faces by rules of its own.
  const PangoFont* face = runs.empty() ? nullptr : runs.front().item->analysis.font;
  if (std::any_of(runs.begin(), runs.end(), [face](const PangoGlyphItem& run) {
        return run.item->analysis.level % 2 != 0 || run.item->analysis.font != face;
      })) {
    return give_up();
  }

  const std::vector<int> offsets = character_offsets(text + start, length);
  const int count = static_cast<int>(offsets.size()) - 1;
  std::vector<PangoLogAttr> attrs(static_cast<std::size_t>(count) + 1);
  pango_get_log_attrs(text + start, length, 0, pango_context_get_language(context_), attrs.data(),
                      count + 1);

  const auto flags = pango_context_get_round_glyph_positions(context_) ? PANGO_SHAPE_ROUND_POSITIONS
                                                                       : PANGO_SHAPE_NONE;
  std::vector<int> widths(static_cast<std::size_t>(count));
  int first_character = 0;
  for (auto& run : runs) {
    run.glyphs = pango_glyph_string_new();
    pango_shape_item(run.item, text, total, nullptr, run.glyphs, flags);
    pango_glyph_item_get_logical_widths(&run, text, widths.data() + first_character);
    first_character += run.item->num_chars;
  }

  // The runs are cut at the line ends; a run that crosses one leaves its
  // first part to the line.
  struct CutLine {
    std::vector<PangoGlyphItem> runs;
    int logical_y = 0;
    int logical_height = 0;
  };
  std::vector<CutLine> lines;
  std::size_t next_run = 0;
  int run_start = 0;          // the character where runs[next_run] starts
  std::vector<int> run_ends;  // the character after each run
  for (const auto& run : runs)
    run_ends.push_back((run_ends.empty() ? 0 : run_ends.back()) + run.item->num_chars);
  const auto hyphen_before = [&](int end) {
    const auto run = std::upper_bound(run_ends.begin(), run_ends.end(), end - 1) - run_ends.begin();
    return hyphen_width(runs[static_cast<std::size_t>(run)].item->analysis.font);
  };
  for (const int end : line_ends(widths, attrs, width, hyphen_before)) {
    CutLine& line = lines.emplace_back();
    while (next_run < runs.size() && run_start < end) {
      PangoGlyphItem& run = runs[next_run];
      const int run_end = run_start + run.item->num_chars;
      if (run_end <= end) {
        line.runs.push_back(std::exchange(run, {}));
        ++next_run;
        run_start = run_end;
        continue;
      }
      const int split_index = start + offsets[static_cast<std::size_t>(end)] - run.item->offset;
      if (!starts_cluster(run, split_index)) {
        for (auto& unused : lines) free_runs(unused.runs);
        runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(next_run));
        return give_up();
      }
      PangoGlyphItem* head = pango_glyph_item_split(&run, text, split_index);
      line.runs.push_back(*head);
      g_slice_free(PangoGlyphItem, head);
      run_start = end;
    }
    // A word cut in two ends its first line with a hyphen, which the line's
    // last run is shaped again to draw.
    if (end < count && attrs[static_cast<std::size_t>(end)].break_inserts_hyphen &&
        !line.runs.empty()) {
      PangoGlyphItem& last = line.runs.back();
      last.item->analysis.flags |= PANGO_ANALYSIS_FLAG_NEED_HYPHEN;
      pango_glyph_string_free(last.glyphs);
      last.glyphs = pango_glyph_string_new();
      pango_shape_item(last.item, text, total, attrs.data() + (end - last.item->num_chars),
                       last.glyphs, flags);
    }
    // The union of the runs' logical boxes, as a layout line's.
    int top = 0;
    int bottom = 0;
    bool first = true;
    for (const auto& run : line.runs) {
      if (run.item->analysis.font == nullptr || run.glyphs->num_glyphs == 0) continue;
      const PangoRectangle& box = font_box(run.item->analysis.font, run.glyphs->glyphs[0].glyph);
      top = first ? box.y : std::min(top, box.y);
      bottom = first ? box.y + box.height : std::max(bottom, box.y + box.height);
      first = false;
    }
    line.logical_y = top;
    line.logical_height = bottom - top;
  }
  for (auto& line : lines) {
    WrappedLine& wrapped_line = wrapped.lines_.emplace_back();
    wrapped_line.logical_y = line.logical_y;
    wrapped_line.logical_height = line.logical_height;
    prepare(wrapped, wrapped_line, line.runs);
  }
  return true;
}

void LineSetter::prepare(WrappedText& wrapped, WrappedLine& line,
                         std::vector<PangoGlyphItem>& runs) {
  int x = 0;
  for (auto& item : runs) {
    LineRun& run = line.runs.emplace_back();
    run.x = x;
    x += pango_glyph_string_get_width(item.glyphs);
    const PangoGlyphString* glyphs = item.glyphs;
    // The text of each cluster goes with its first glyph, in the order the
    // text reads, that a reader copying the line gets it back; an empty
    // glyph is not drawn and passes its text on to the next of its cluster.
    std::vector<std::pair<int, int>> texts(static_cast<std::size_t>(glyphs->num_glyphs), {0, 0});
    PangoGlyphItemIter iter;
    if (pango_glyph_item_iter_init_start(&iter, &item, wrapped.text_.c_str())) {
      do {
        const int step = iter.start_glyph <= iter.end_glyph ? 1 : -1;
        for (int index = iter.start_glyph; index != iter.end_glyph; index += step) {
          if (glyphs->glyphs[index].glyph == PANGO_GLYPH_EMPTY) continue;
          texts[static_cast<std::size_t>(index)] = {iter.start_index,
                                                    iter.end_index - iter.start_index};
          break;
        }
      } while (pango_glyph_item_iter_next_cluster(&iter));
    }
    PangoFont* font = item.item->analysis.font;
    int x_position = 0;
    for (int index = 0; index < glyphs->num_glyphs; ++index) {
      const PangoGlyphInfo& glyph = glyphs->glyphs[index];
      const bool unknown = (glyph.glyph & PANGO_GLYPH_UNKNOWN_FLAG) != 0;
      if (unknown) ++wrapped.unknown_;
      if (glyph.glyph != PANGO_GLYPH_EMPTY && !unknown && font != nullptr) {
        const auto [offset, length] = texts[static_cast<std::size_t>(index)];
        run.glyphs.push_back(
            {glyph.glyph, static_cast<double>(x_position + glyph.geometry.x_offset) / PANGO_SCALE,
             static_cast<double>(glyph.geometry.y_offset) / PANGO_SCALE,
             static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)});
      }
      x_position += glyph.geometry.width;
    }
    if (font != nullptr && !run.glyphs.empty()) run.font = PANGO_FONT(g_object_ref(font));
    pango_item_free(item.item);
    pango_glyph_string_free(item.glyphs);
    item = {};
  }
  runs.clear();
}

void LineSetter::lay_out_paragraph(WrappedText& wrapped, int start, int length, int width) {
  LayoutPtr layout(pango_layout_new(context_));
  pango_layout_set_width(layout.get(), width);
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  pango_layout_set_text(layout.get(), wrapped.text_.data() + start, length);
  for (GSList* node = pango_layout_get_lines_readonly(layout.get()); node != nullptr;
       node = node->next) {
    auto* layout_line = static_cast<PangoLayoutLine*>(node->data);
    PangoRectangle logical;
    pango_layout_line_get_extents(layout_line, nullptr, &logical);
    WrappedLine& line = wrapped.lines_.emplace_back();
    line.logical_y = logical.y;
    line.logical_height = logical.height;
    // The layout's runs, in the order they are drawn, with their items'
    // offsets moved from the paragraph's text to the whole text's.
    std::vector<PangoGlyphItem> runs;
    for (GSList* run = layout_line->runs; run != nullptr; run = run->next) {
      PangoGlyphItem* copy = pango_glyph_item_copy(static_cast<PangoGlyphItem*>(run->data));
      copy->item->offset += start;
      runs.push_back(*copy);
      g_slice_free(PangoGlyphItem, copy);
    }
    prepare(wrapped, line, runs);
  }
}

const PangoRectangle& LineSetter::font_box(PangoFont* font, PangoGlyph glyph) {
  if (const auto found = font_boxes_.find(font); found != font_boxes_.end()) return found->second;
  PangoRectangle logical;
  pango_font_get_glyph_extents(font, glyph, nullptr, &logical);
  g_object_ref(font);
  return font_boxes_.emplace(font, logical).first->second;
}

}  // namespace vellumor::exporting
