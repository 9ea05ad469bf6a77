/*
 * Reduces two stage names to one by trying an early return for the explicit stage, then a fixed
 * table, then a fallback.
 */
#include "application/novels/public_stage.h"

#include <array>
#include <utility>

namespace vellumor::application {

std::string public_stage(std::string_view explicit_stage, std::string_view current_stage) {
  // With explicit "writing", a current stage of "planning" returns "writing" here, while
  // "auditing" goes on to the table and returns "reviewing".
  if (!explicit_stage.empty() && explicit_stage != "planning" &&
      (current_stage.empty() || current_stage == "planning")) {
    return std::string(explicit_stage);
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kMap = {{
      {"planning", "planning"},
      {"macro_planning", "planning"},
      {"act_planning", "planning"},
      {"writing", "writing"},
      {"auditing", "reviewing"},
      {"reviewing", "reviewing"},
      {"paused_for_review", "reviewing"},
      {"completed", "completed"},
  }};
  for (const auto& [from, to] : kMap) {
    if (from == current_stage) return std::string(to);
  }
  return explicit_stage.empty() ? std::string("planning") : std::string(explicit_stage);
}

}  // namespace vellumor::application
