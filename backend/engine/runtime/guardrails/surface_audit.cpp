/*
 * Turns surface habits of a text into small penalties, where 0 means nothing to object to. Each
 * measure first demands a minimum amount of text, then a minimum rate, and grows from there up to
 * its own cap. Four of them are summed for the language side. The paragraph measure stands apart:
 * it finds oversized paragraphs relative to the chapter's mean, and the general-scene penalty
 * builds on that count.
 */
#include "engine/runtime/guardrails/surface_audit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "engine/runtime/guardrails/guardrail_text.h"

namespace vellumor::engine::guardrails {
namespace {

constexpr std::array<std::string_view, 13> kAuthorialPhrases = {
    "从某种意义上", "从某种程度上", "在某种程度上",      "在某种意义上", "总体而言",
    "总的来说",     "不得不说",     "值得一提的是",      "与此同时",     "不禁让人",
    "令人不禁",     "让人忍不住",   "读者可以清楚地看到"};

// Bytes can be dropped one at a time because UTF-8 does not use the space or line feed byte inside
// a longer character. Tabs, carriage returns and full-width spaces stay and add to the length.
std::string compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\n') out.push_back(c);
  }
  return out;
}

std::vector<std::string> stripped_pieces(std::string_view text, std::u32string_view delimiters) {
  std::vector<std::string> pieces;
  for (const auto& piece : cut_at(text, delimiters)) {
    std::string stripped = text::strip(piece);
    if (!stripped.empty()) pieces.push_back(std::move(stripped));
  }
  return pieces;
}

}  // namespace

double narrator_register_penalty(std::string_view text) {
  std::string body = compact(text);
  std::size_t length = text::code_point_length(body);
  if (length < 220) return 0.0;
  std::size_t hits = 0;
  for (auto phrase : kAuthorialPhrases) hits += count_occurrences(body, phrase);
  if (hits == 0) return 0.0;
  // Hits per 1000 characters. One hit in 1000 costs 0.038 + 0.012 = 0.05, while the same hit in
  // 250 costs 0.086; the power of 0.7 makes further hits weigh less.
  double density = static_cast<double>(hits) / (static_cast<double>(length) / 1000.0);
  return std::min(0.12, std::pow(static_cast<double>(hits), 0.7) * 0.038 + density * 0.012);
}

double de_particle_pressure_penalty(std::string_view text) {
  std::string body = compact(text);
  std::size_t length = text::code_point_length(body);
  if (length < 500) return 0.0;
  double rate =
      static_cast<double>(count_occurrences(body, "的")) / static_cast<double>(length) * 100.0;
  // The rate is per 100 characters: 108 uses in 1000 give 10.8, so the penalty is 2.0 * 0.035 =
  // 0.07.
  if (rate < 8.8) return 0.0;
  return std::min(0.10, (rate - 8.8) * 0.035);
}

double repetitive_subject_penalty(std::string_view text) {
  auto pieces = stripped_pieces(text, U"。\n!?？！");
  if (pieces.size() < 10) return 0.0;
  std::size_t opening = 0;
  for (const auto& piece : pieces) {
    // A prefix test, so 他们 and 她们 count too, while a piece opening with a quotation mark does not.
    if (text::starts_with(piece, "他") || text::starts_with(piece, "她")) ++opening;
  }
  double share = static_cast<double>(opening) / static_cast<double>(pieces.size());
  if (share < 0.42) return 0.0;
  // Six of ten pieces give 0.18 * 0.35 = 0.063. The penalty starts from zero at the threshold, so
  // there is no jump.
  return std::min(0.12, (share - 0.42) * 0.35);
}

double sentence_length_uniformity_penalty(std::string_view text) {
  // Line feeds do not split here, unlike in the subject check, so an unpunctuated line joins the
  // sentence after it.
  auto sentences = stripped_pieces(text, U"。！？!?");
  if (sentences.size() < 14) return 0.0;
  std::vector<double> lengths;
  for (const auto& sentence : sentences)
    lengths.push_back(static_cast<double>(text::code_point_length(sentence)));
  double mean = 0.0;
  for (double length : lengths) mean += length;
  mean /= static_cast<double>(lengths.size());
  if (mean < 14.0) return 0.0;
  double variance = 0.0;
  for (double length : lengths) variance += (length - mean) * (length - mean);
  double sd = std::sqrt(variance / static_cast<double>(lengths.size()));
  if (sd > std::max(0.45 * mean, 7.8)) return 0.0;
  // The penalty fades as lengths vary more. With mean 20, a deviation of 0 costs 0.06, one of 3.6
  // costs about 0.022, and one above 9 has already returned 0.
  return std::min(0.08, 0.06 * std::exp(-sd / std::max(0.18 * mean, 1.0)));
}

double combined_language_surface_penalty(std::string_view text) {
  double sum = narrator_register_penalty(text) + de_particle_pressure_penalty(text) +
               repetitive_subject_penalty(text) + sentence_length_uniformity_penalty(text);
  // The separate penalties could reach 0.40 together, so this cap keeps a text with several habits
  // from losing more than 0.22.
  return std::min(0.22, sum);
}

std::pair<std::size_t, std::size_t> bulky_paragraph_metrics(std::string_view text) {
  std::vector<double> lengths;
  for (const auto& paragraph : paragraphs(text)) {
    std::string body = text::replace_all(paragraph, "\r\n", "\n");
    lengths.push_back(static_cast<double>(compact_length(body)));
  }
  if (lengths.empty()) return {0, 0};
  double mean = 0.0;
  for (double length : lengths) mean += length;
  mean /= static_cast<double>(lengths.size());
  // The limit follows the mean but stays between 420 and 760: a mean of 200 gives 510, and one of
  // 100 gives 420. A paragraph of 760 or more is therefore bulky whatever the others are like.
  double threshold = std::max(420.0, std::min(760.0, 1.95 * mean + 120.0));
  std::size_t bulky = static_cast<std::size_t>(std::count_if(
      lengths.begin(), lengths.end(), [&](double length) { return length >= threshold; }));
  return {bulky, lengths.size()};
}

std::pair<double, std::string> default_scene_rhythm_penalty(std::string_view text) {
  std::string body;
  std::size_t body_length = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t start = offset;
    char32_t code_point = text::decode_next(text, offset);
    if (text::is_space(code_point)) continue;
    body.append(text.substr(start, offset - start));
    ++body_length;
  }
  if (body_length < 280) return {0.0, ""};
  // Uses the original text, since body has lost the line breaks that separate paragraphs.
  auto [bulky, total] = bulky_paragraph_metrics(text);
  if (total <= 2) return {0.0, ""};
  double ratio = static_cast<double>(bulky) / static_cast<double>(total);
  double penalty = 0.0;
  std::vector<std::string> hints;
  if (bulky >= 2 && ratio >= 0.22) {
    // Three bulky paragraphs out of ten give 0.165 + 0.04 = 0.205.
    penalty += std::min(0.38, 0.55 * ratio + 0.04 * (static_cast<double>(bulky) - 2.0));
    hints.push_back("连续大块段落偏多（≥" + std::to_string(bulky) + "段超长）");
  }
  if (body_length > 650) {
    std::size_t marks = count_occurrences(body, "？") + count_occurrences(body, "?") +
                        count_occurrences(body, "…") + count_occurrences(body, "......");
    // The usual Chinese ellipsis is two … characters and counts as two marks, so a single one is
    // enough to avoid this penalty.
    if (marks < 2 && bulky >= 1) {
      penalty += 0.05;
      hints.push_back("对话/悬念标点稀少且段落偏臃肿");
    }
  }
  return {std::min(0.38, penalty), text::join(hints, "；")};
}

}  // namespace vellumor::engine::guardrails
