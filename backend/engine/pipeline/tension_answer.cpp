/*
 * Reads a model's short answer one code point at a time and turns its first number into a tension
 * score.
 */
#include "engine/pipeline/tension_answer.h"

#include <algorithm>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::engine::pipeline {

std::optional<int> tension_from_answer(std::string_view answer) {
  constexpr long long kMaxScore = 10;
  std::size_t offset = 0;
  bool in_run = false;
  long long value = 0;
  while (offset < answer.size()) {
    const int digit = text::digit_value(text::decode_next(answer, offset));
    if (digit < 0) {
      // Ends at the first non-digit after the run: "7/10" gives 70. For "85" the value goes 8,
      // then 11, and is cut to 10, giving 100.
      if (in_run) break;
      continue;
    }
    in_run = true;
    // Past the cap the run's value no longer matters; stop growing it.
    value = std::min(value * 10 + digit, kMaxScore + 1);
  }
  if (!in_run) return std::nullopt;
  return static_cast<int>(std::min(value, kMaxScore) * 10);
}

}  // namespace vellumor::engine::pipeline
