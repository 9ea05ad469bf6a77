#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/novel/story_phase.h"
#include "engine/core/foreshadow/foreshadow.h"

namespace vellumor::engine {

using domain::StoryPhase;

// Steps one story through opening, development, convergence and finale,
// strictly in order, and carries each phase's rules: the chapter budget,
// whether new foreshadowing is allowed, the next action of each open thread,
// the payoff plan once the story converges, and the writing instruction.
// Finale is final.
//
// Thread safety: a plain in-memory object owned by one caller.
class PlotStateMachine {
 public:
  PlotStateMachine() = default;

  StoryPhase current_phase() const { return current_phase_; }
  // True for the one step forward from the current phase.
  bool can_transition(StoryPhase target) const;
  // Performs an allowed step and records it; a refused one is logged as a
  // warning and answered false, changing nothing.
  bool transition(StoryPhase target, const std::string& reason = "");
  bool is_new_foreshadow_allowed() const;
  // "awaken", "resolve" or "" (nothing) by phase and status.
  std::string get_foreshadow_action(ForeshadowStatus status) const;
  // tension_base, tension_peak, daily_ratio of the current phase.
  nlohmann::ordered_json get_chapter_budget() const;
  // The payoff plan of `threads` (maps with id, description, status,
  // emotional_weight). Throws std::invalid_argument for a status that is no
  // ForeshadowStatus; no partial plan is returned.
  nlohmann::ordered_json generate_convergence_plan(
      const std::vector<nlohmann::ordered_json>& threads) const;
  std::string get_phase_instruction() const;
  nlohmann::ordered_json to_dict() const;

 private:
  StoryPhase current_phase_ = StoryPhase::kOpening;
  nlohmann::ordered_json phase_history_ = nlohmann::ordered_json::array();
};

}  // namespace vellumor::engine
