#pragma once

#include <string_view>

namespace vellumor::domain {

// The planned tension scale: ten named levels. Level × 10 converts a level to
// the 0..100 scale that chapter scores use.
enum class TensionLevel : int {
  kLow = 1,
  kRipple = 2,
  kStir = 3,
  kMedium = 4,
  kSurge = 5,
  kTension6 = 6,
  kHigh = 7,
  kTension8 = 8,
  kTension9 = 9,
  kPeak = 10,
};

// The level's number, 1..10: its stored form.
int tension_level_number(TensionLevel level);
// Throws std::invalid_argument for a number outside 1..10.
TensionLevel tension_level_from_number(int number);

// Maps a 0..100 score onto the level whose band holds it. The bands end at
// 10, 20, 35, 45, 55, 65, 75, 85 and 94 (each bound belongs to the lower
// band); below 0 is kLow, above 94 kPeak.
TensionLevel tension_level_from_score(double score);

// "死水" .. "极限".
std::string_view display_name(TensionLevel level);
// The display name of a level number; "未知" outside 1..10.
std::string_view tension_level_display_name(int number);

}  // namespace vellumor::domain
