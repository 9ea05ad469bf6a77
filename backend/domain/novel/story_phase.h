#pragma once

#include <string_view>

namespace vellumor::domain {

// Lifecycle phase of a story, derived from the share of planned chapters that
// are completed. The phase decides whether new foreshadowing may be planted.
enum class StoryPhase {
  kOpening,      // "opening"
  kDevelopment,  // "development"
  kConvergence,  // "convergence"
  kFinale,       // "finale"
};

std::string_view to_text(StoryPhase phase);
// Throws std::invalid_argument for a text that is no phase.
StoryPhase story_phase_from_text(std::string_view text);

// Opening below 0.25, development below 0.75, convergence below 0.9, finale
// from 0.9 on. `progress` is completed chapters / planned chapters.
StoryPhase story_phase_from_progress(double progress);

// True in the opening and development phases only.
bool allow_new_foreshadow(StoryPhase phase);

// "开局期", "发展期", "收敛期", "终局期".
std::string_view display_name(StoryPhase phase);

// The phase's writing guidance shown to the author and the model.
std::string_view description(StoryPhase phase);

}  // namespace vellumor::domain
