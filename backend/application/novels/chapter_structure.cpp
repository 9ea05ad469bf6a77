#include "application/novels/chapter_structure.h"

#include <cctype>

#include "common/text/code_points.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/word_count.h"

namespace vellumor::application {

namespace {

// The structure's own count, not the product's word count: ideographs of the
// basic block only, and runs of Latin letters that stand alone in the text as
// written. Letters glued to a Chinese character are no word here ("一二abc三四五"
// counts 5), while the word count takes the ideographs out first and counts them.
std::int64_t structure_word_count(std::string_view content) {
  std::int64_t ideographs = 0;
  bool has_letters = false;
  for (std::size_t offset = 0; offset < content.size();) {
    const char32_t code_point = text::decode_next(content, offset);
    if (code_point >= 0x4E00 && code_point <= 0x9FFF) ++ideographs;
    has_letters =
        has_letters || (code_point < 0x80 && std::isalpha(static_cast<int>(code_point)) != 0);
  }
  return has_letters ? ideographs + text::count_latin_words(content) : ideographs;
}

}  // namespace

ChapterStructureDTO analyze_chapter_structure(std::string_view content) {
  ChapterStructureDTO result;
  if (text::is_blank(content)) return result;

  result.word_count = structure_word_count(content);

  for (const auto& line : text::split(content, "\n")) {
    if (!text::is_blank(line)) ++result.paragraph_count;
  }

  // Chinese prose writes its dialogue in “…”, 「…」 or 『…』 far more often
  // than in straight quotes, so all four pairs delimit dialogue, each pair one
  // stretch. Counting straight quotes alone would give almost every Chinese
  // chapter a dialogue ratio of 0: keep the typographic pairs.
  static const text::Regex kQuoted(R"re("([^"\n]*)"|“([^”\n]*)”|「([^」\n]*)」|『([^』\n]*)』)re");
  std::int64_t dialogue_chars = 0;
  for (const auto& match : kQuoted.find_all(content)) {
    for (std::size_t group = 1; group <= 4; ++group) {
      dialogue_chars += static_cast<std::int64_t>(text::code_point_length(match.group(group)));
    }
  }
  result.dialogue_ratio =
      result.word_count > 0
          ? text::round_half_even(
                static_cast<double>(dialogue_chars) / static_cast<double>(result.word_count), 2)
          : 0.0;

  static const text::Regex kSceneBreak(R"(-{3,}|\n{3,})");
  result.scene_count = static_cast<std::int64_t>(kSceneBreak.find_all(content).size()) + 1;

  const double words_per_paragraph =
      result.paragraph_count > 0
          ? static_cast<double>(result.word_count) / static_cast<double>(result.paragraph_count)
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
