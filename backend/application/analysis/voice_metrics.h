#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The cheap style figures that voice samples, the fingerprint and voice drift
// share, and the diff analysis of one author edit.
namespace vellumor::application {

struct StyleMetrics {
  double adjective_density = 0.0;    // adjective characters / characters, 4 decimals
  double avg_sentence_length = 0.0;  // code points per sentence, 2 decimals
  int sentence_count = 0;            // pieces between "。", "！", "？", trimmed, non-empty
};

// The metrics of one text (all zero for an empty text).
StyleMetrics style_metrics(std::string_view text);

// {adjective_density, avg_sentence_length, sentence_count}.
nlohmann::ordered_json style_metrics_json(const StyleMetrics& metrics);

// Texts longer than this many code points are refused by the voice routes:
// the edit distance grows with the product of both lengths.
inline constexpr std::size_t kMaxVoiceTextChars = 20000;

// The seven-key diff analysis of a model text and the author's version:
// edit_distance, similarity_ratio (4 decimals), original_length,
// refined_length, added_chars, removed_chars, length_change.
nlohmann::ordered_json voice_diff_analysis(std::string_view ai_original,
                                           std::string_view author_refined);

}  // namespace vellumor::application
