#pragma once

#include <vector>

#include "domain/evolution/evolution_model.h"

namespace vellumor::domain::evolution {

struct ReduceResult {
  EvolutionState state;
  std::vector<ReducerError> errors;
};

// Applies a chapter's actions to its opening state. Pure: the opening state
// is never changed, a bad action becomes one blocking error and leaves no
// trace, and ids already applied anywhere in the chain are skipped, so a
// repeated reduction is idempotent. Actions may move, reveal and note
// progress but never close a narrative debt or a storyline.
class EvolutionReducer {
 public:
  static ReduceResult reduce(const EvolutionState& opening,
                             const std::vector<EvolutionAction>& actions);
};

}  // namespace vellumor::domain::evolution
