#pragma once

#include "application/ports/narrative_state_services.h"

namespace vellumor::persistence {
class SqliteEvolutionRepository;
}

namespace vellumor::application::evolution {

// The author's corrections of a chapter's current snapshot.
class EvolutionOverrideServiceImpl final : public ports::EvolutionOverrideService {
 public:
  // `snapshots` must outlive the service.
  explicit EvolutionOverrideServiceImpl(persistence::SqliteEvolutionRepository& snapshots);

  // The stored list gains the request's patches, and the ending state is the
  // machine state with the whole list applied in order: every correction the
  // author made holds at once, whether or not the chapter was saved since.
  // When a rebuild supersedes the snapshot meanwhile, the correction goes to
  // the snapshot that replaced it.
  nlohmann::ordered_json apply_overrides(const std::string& novel_id, int chapter_number,
                                         const nlohmann::ordered_json& patches,
                                         const std::string& branch_id) override;

 private:
  persistence::SqliteEvolutionRepository& snapshots_;
};

}  // namespace vellumor::application::evolution
