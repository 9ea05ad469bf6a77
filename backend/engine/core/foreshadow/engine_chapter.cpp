/*
 * Counts the characters of chapters and paragraphs, joins paragraphs into chapter text and
 * computes the tension score. Paragraphs and content are held separately: adding a paragraph
 * doesn't touch the content until update_content_from_paragraphs is called.
 */
#include "engine/core/foreshadow/engine_chapter.h"

#include <algorithm>

#include "common/text/code_points.h"

namespace vellumor::engine {

namespace {

// Counts code points, punctuation included, and leaves out only space, line feed and tab: "你好 a"
// counts 3.
std::size_t counted_characters(std::string_view content) {
  std::size_t count = 0;
  std::size_t offset = 0;
  while (offset < content.size()) {
    const char32_t code_point = text::decode_next(content, offset);
    if (code_point != U' ' && code_point != U'\n' && code_point != U'\t') ++count;
  }
  return count;
}

}  // namespace

std::string_view to_text(ChapterStatus status) {
  switch (status) {
    case ChapterStatus::kReviewing:
      return "reviewing";
    case ChapterStatus::kCompleted:
      return "completed";
    case ChapterStatus::kDraft:
      break;
  }
  return "draft";
}

std::size_t Paragraph::word_count() const { return counted_characters(content); }

bool ChapterQualityScore::is_passing() const { return overall >= 0.6 && violations.empty(); }

// Content takes precedence, and paragraphs are summed only while it is empty. The line feeds put
// between joined paragraphs aren't counted, so joining them doesn't change the total.
std::size_t Chapter::word_count() const {
  if (!content.empty()) return counted_characters(content);
  std::size_t total = 0;
  for (const auto& paragraph : paragraphs) total += paragraph.word_count();
  return total;
}

void Chapter::add_paragraph(Paragraph paragraph) {
  // Overwrites any position the caller set with the index the paragraph is about to get.
  paragraph.position = static_cast<int>(paragraphs.size());
  paragraphs.push_back(std::move(paragraph));
}

void Chapter::update_content_from_paragraphs() {
  std::vector<const Paragraph*> ordered;
  for (const auto& paragraph : paragraphs) ordered.push_back(&paragraph);
  // Sorts pointers, so `paragraphs` keeps its own order and no text is copied. The stable sort
  // keeps list order for equal positions.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Paragraph* left, const Paragraph* right) {
                     return left->position < right->position;
                   });
  std::string joined;
  for (std::size_t index = 0; index < ordered.size(); ++index) {
    if (index > 0) joined += "\n\n";
    joined += ordered[index]->content;
  }
  content = std::move(joined);
}

// An absent argument keeps its earlier value, and the score is recomputed either way. The weights
// add up to 1, with a tenth given to the lowest value: 80, 60 and 40 give 32 + 21 + 6 + 4 = 63.
void Chapter::update_tension(std::optional<double> plot, std::optional<double> emotional,
                             std::optional<double> pacing) {
  if (plot) plot_tension = std::clamp(*plot, 0.0, 100.0);
  if (emotional) emotional_tension = std::clamp(*emotional, 0.0, 100.0);
  if (pacing) pacing_tension = std::clamp(*pacing, 0.0, 100.0);
  const double lowest = std::min({plot_tension, emotional_tension, pacing_tension});
  tension_score =
      0.4 * plot_tension + 0.35 * emotional_tension + 0.15 * pacing_tension + 0.1 * lowest;
}

nlohmann::ordered_json Chapter::to_dict() const {
  return {
      {"chapter_number", chapter_number},
      {"title", title},
      {"status", std::string(to_text(status))},
      {"word_count", word_count()},
      {"tension_score", tension_score},
      {"quality_score", quality_score ? nlohmann::ordered_json(quality_score->overall) : nullptr},
      {"paragraph_count", paragraphs.size()}};
}

}  // namespace vellumor::engine
