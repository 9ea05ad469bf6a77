#pragma once

#include "application/ports/narrative_state_services.h"

namespace vellumor::domain::unified {
class CharacterRepository;
}
namespace vellumor::persistence {
class SqliteEvolutionRepository;
}

namespace vellumor::application::evolution {

// Holds a chapter's outline against the state at the end of the previous
// active snapshot: a dead character acting, an unfinished action not taken
// up, a completed event told again, a fact the point-of-view character
// cannot know. Reads only.
class EvolutionGateServiceImpl final : public ports::EvolutionGateService {
 public:
  // Both optional; present ones must outlive the service. Without a snapshot
  // store the state is empty unless given; without a character store only
  // the state's own names are labels.
  EvolutionGateServiceImpl(persistence::SqliteEvolutionRepository* snapshots,
                           domain::unified::CharacterRepository* characters);

  ports::EvolutionGateReport check(
      const ports::EvolutionGateRequest& request,
      const domain::evolution::EvolutionState* state = nullptr) override;

 private:
  persistence::SqliteEvolutionRepository* snapshots_;
  domain::unified::CharacterRepository* characters_;
};

}  // namespace vellumor::application::evolution
