#pragma once

#include <string>

#include "application/ports/narrative_state_services.h"

namespace vellumor::application::evolution {

// Renders a state as the hard continuity rules of a chapter prompt.
class ContextPresenterImpl final : public ports::ContextPresenter {
 public:
  std::string present(const domain::evolution::EvolutionState& ending_state,
                      int max_lines = 28) override;
};

}  // namespace vellumor::application::evolution
