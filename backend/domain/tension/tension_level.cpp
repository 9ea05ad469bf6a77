/*
 * Maps between tension levels, their numbers, score bands and display names. One table holds the
 * bounds and names, so its row order and the level numbers must stay in step.
 */
#include "domain/tension/tension_level.h"

#include <stdexcept>
#include <string>
#include "common/text/whole_message.h"
#include "domain/shared/enum_text.h"

namespace vellumor::domain {
namespace {

struct LevelRow {
  double upper_score;  // inclusive upper bound of the level's score band
  std::string_view display_name;
};

// Indexed by level number - 1.
constexpr LevelRow kLevels[] = {
    {10, "死水"}, {20, "微澜"}, {35, "涟漪"}, {45, "暗流"}, {55, "涌潮"},
    {65, "惊浪"}, {75, "风暴"}, {85, "狂澜"}, {94, "巅峰"}, {100, "极限"},
};

}  // namespace

int tension_level_number(TensionLevel level) { return static_cast<int>(level); }

TensionLevel tension_level_from_number(int number) {
  if (number < 1 || number > 10) {
    throw vellumor::text::InvalidArgument(not_a_member_message(number, "TensionLevel", 1, 10));
  }
  // The cast checks nothing itself, so the range test above is what rules out a level with no
  // table row.
  return static_cast<TensionLevel>(number);
}

TensionLevel tension_level_from_score(double score) {
  // The first bound not below the score wins, which needs ascending bounds: 35 gives level 3 and
  // 35.5 gives level 4. The last row's bound is never compared.
  for (int number = 1; number < 10; ++number) {
    if (score <= kLevels[number - 1].upper_score) return static_cast<TensionLevel>(number);
  }
  return TensionLevel::kPeak;
}

std::string_view display_name(TensionLevel level) {
  return tension_level_display_name(tension_level_number(level));
}

std::string_view tension_level_display_name(int number) {
  if (number < 1 || number > 10) return "未知";
  return kLevels[number - 1].display_name;
}

}  // namespace vellumor::domain
