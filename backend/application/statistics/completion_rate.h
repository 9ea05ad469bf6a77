#pragma once

#include <cstdint>

namespace vellumor::application {

// The chapters a book is planned to have: its target; the stored chapters
// only when no target was set. Rows the planner laid down ahead of the
// writer never move the denominator away from the target.
std::int64_t planned_chapter_count(std::int64_t target_chapters, std::int64_t stored_chapters);

// The share (0..1) of the planned chapters that hold text: one written
// chapter of a book planned for 100 is 0.01, never 1.0 because it is the only
// chapter stored so far. 0 when nothing is planned.
double completion_over_plan(std::int64_t completed_chapters, std::int64_t planned_chapters);

}  // namespace vellumor::application
