#include "application/novels/chapter_structure.h"

#include "common/text/code_points.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/word_count.h"

namespace vellumor::application {

ChapterStructureDTO analyze_chapter_structure(std::string_view content) {
  ChapterStructureDTO result;
  if (text::is_blank(content)) return result;

  result.word_count = text::count_words(content);

  for (const auto& line : text::split(content, "\n")) {
    if (!text::is_blank(line)) ++result.paragraph_count;
  }

  // Chinese prose quotes with “…”, 「…」 or 『…』 as often as with straight
  // quotes; each pair is one stretch of dialogue.
  static const text::Regex kQuoted(R"re("([^"\n]*)"|“([^”\n]*)”|「([^」\n]*)」|『([^』\n]*)』)re");
  std::int64_t dialogue_chars = 0;
  for (const auto& match : kQuoted.find_all(content)) {
    for (std::size_t group = 1; group <= 4; ++group) {
      dialogue_chars += static_cast<std::int64_t>(text::code_point_length(match.group(group)));
    }
  }
  result.dialogue_ratio =
      result.word_count > 0
          ? text::round_half_even(static_cast<double>(dialogue_chars) / static_cast<double>(result.word_count), 2)
          : 0.0;

  static const text::Regex kSceneBreak(R"(-{3,}|\n{3,})");
  result.scene_count = static_cast<std::int64_t>(kSceneBreak.find_all(content).size()) + 1;

  const double words_per_paragraph =
      result.paragraph_count > 0 ? static_cast<double>(result.word_count) / static_cast<double>(result.paragraph_count)
                                 : 0.0;
  if (words_per_paragraph < 30) {
    result.pacing = "fast";
  } else if (words_per_paragraph > 80) {
    result.pacing = "slow";
  } else {
    result.pacing = "medium";
  }
  return result;
}

}  // namespace vellumor::application
