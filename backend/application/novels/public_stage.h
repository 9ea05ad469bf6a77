#pragma once

#include <string>
#include <string_view>

namespace vellumor::application {

// The coarse stage a book shows to the author, from its explicit stage (set by
// the author) and the autopilot's fine-grained current stage. An explicit
// stage other than "planning" wins while the autopilot has not moved past
// "planning"; otherwise the current stage is mapped:
//   planning, macro_planning, act_planning -> "planning"
//   writing                                -> "writing"
//   auditing, reviewing, paused_for_review -> "reviewing"
//   completed                              -> "completed"
// An unknown current stage gives the explicit stage, or "planning" when that
// is empty.
std::string public_stage(std::string_view explicit_stage, std::string_view current_stage);

}  // namespace vellumor::application
