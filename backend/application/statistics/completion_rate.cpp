/*
 * Chooses the number of chapters to measure a book against and turns the completed chapters into a
 * share of it.
 */
#include "application/statistics/completion_rate.h"

#include <algorithm>

namespace vellumor::application {

std::int64_t planned_chapter_count(std::int64_t target_chapters, std::int64_t stored_chapters) {
  return target_chapters > 0 ? target_chapters : std::max<std::int64_t>(stored_chapters, 0);
}

double completion_over_plan(std::int64_t completed_chapters, std::int64_t planned_chapters) {
  if (planned_chapters <= 0) return 0.0;
  // The casts avoid integer division; 120 completed of 100 planned is held at 1.0.
  return std::clamp(static_cast<double>(completed_chapters) / static_cast<double>(planned_chapters),
                    0.0, 1.0);
}

}  // namespace vellumor::application
