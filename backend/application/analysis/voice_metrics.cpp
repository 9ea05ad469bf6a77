/*
 * Measures prose with plain character arithmetic, giving one set of figures for a single text and
 * another for a pair of texts. Input is UTF-8 and is decoded to code points first, so a Chinese
 * character counts as one and not as its three bytes. The single-text path makes one pass for
 * sentences after counting adjective characters. Ratios are rounded half to even before they
 * leave.
 */
#include "application/analysis/voice_metrics.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/text/code_points.h"
#include "common/text/levenshtein.h"
#include "common/text/sequence_ratio.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"

namespace vellumor::application {

namespace {

// Characters are matched one at a time, not as words, so 漂亮 adds two to the count and 小 counts
// wherever it stands.
constexpr std::u32string_view kAdjectiveCharacters =
    U"美丽漂亮英俊帅气可爱温柔善良聪明勇敢坚强勤奋努力认真仔细小心谨慎大小高低长短粗细胖瘦快慢冷热"
    U"新旧好坏多少轻重深浅明暗干湿软硬红橙黄绿青蓝紫黑白灰粉棕金银";

bool is_adjective_character(char32_t code_point) {
  // Built on the first call and then shared. Characters repeated in the list, such as the 小 of 小心
  // and 大小, collapse into one entry.
  static const std::unordered_set<char32_t> kSet(kAdjectiveCharacters.begin(),
                                                 kAdjectiveCharacters.end());
  return kSet.count(code_point) != 0;
}

bool ends_sentence(char32_t code_point) {
  // ASCII stops are not listed, so a text punctuated with "." counts as a single sentence.
  return code_point == U'。' || code_point == U'！' || code_point == U'？';
}

}  // namespace

StyleMetrics style_metrics(std::string_view text) {
  const std::u32string points = text::to_u32(text);
  StyleMetrics metrics;
  if (points.empty()) return metrics;
  const auto adjectives = std::count_if(points.begin(), points.end(), is_adjective_character);
  // For 天黑了。快走！ the characters 黑 and 快 match, so 2 / 7 gives 0.2857. The sentences are 3 and 2
  // long without their marks, which averages 2.5.
  metrics.adjective_density = text::round_half_even(
      static_cast<double>(adjectives) / static_cast<double>(points.size()), 4);

  std::size_t total_length = 0;
  std::size_t piece_start = 0;
  const auto close_piece = [&](std::size_t piece_end) {
    const std::string piece =
        text::strip(text::to_utf8(points.substr(piece_start, piece_end - piece_start)));
    // Pieces left empty by trimming, as between the marks of "！！", must not lower the average.
    if (!piece.empty()) {
      ++metrics.sentence_count;
      total_length += text::code_point_length(piece);
    }
  };
  for (std::size_t index = 0; index < points.size(); ++index) {
    if (!ends_sentence(points[index])) continue;
    close_piece(index);
    piece_start = index + 1;
  }
  // Text after the last mark is a sentence too; when the text ends with a mark this piece is empty
  // and is dropped.
  close_piece(points.size());
  if (metrics.sentence_count > 0) {
    metrics.avg_sentence_length =
        text::round_half_even(static_cast<double>(total_length) / metrics.sentence_count, 2);
  }
  return metrics;
}

nlohmann::ordered_json style_metrics_json(const StyleMetrics& metrics) {
  return {{"adjective_density", metrics.adjective_density},
          {"avg_sentence_length", metrics.avg_sentence_length},
          {"sentence_count", metrics.sentence_count}};
}

nlohmann::ordered_json voice_diff_analysis(std::string_view ai_original,
                                           std::string_view author_refined) {
  const std::u32string original = text::to_u32(ai_original);
  const std::u32string refined = text::to_u32(author_refined);
  // Signed lengths let length_change go negative when the author shortened the text.
  const auto original_length = static_cast<long long>(original.size());
  const auto refined_length = static_cast<long long>(refined.size());
  // The added and removed counts are net figures: swapping three characters for three others gives
  // 0 for both, while the edit distance is 3.
  return {{"edit_distance", text::levenshtein_distance(original, refined)},
          {"similarity_ratio", text::round_half_even(text::sequence_ratio(original, refined), 4)},
          {"original_length", original_length},
          {"refined_length", refined_length},
          {"added_chars", std::max(0LL, refined_length - original_length)},
          {"removed_chars", std::max(0LL, original_length - refined_length)},
          {"length_change", refined_length - original_length}};
}

}  // namespace vellumor::application
