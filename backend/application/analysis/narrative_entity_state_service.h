#pragma once

#include "application/ports/analysis_services.h"
#include "domain/memory/narrative_events.h"

namespace vellumor::application {

// What an entity is like as of a chapter: its base attributes with the
// mutations of its novel's events replayed up to that chapter. Reads only.
//
// Thread safety: any thread; holds only the two stores.
class NarrativeEntityStateServiceImpl final : public ports::NarrativeEntityStateService {
 public:
  // Both stores must outlive the service.
  NarrativeEntityStateServiceImpl(domain::memory::EntityBaseRepository& entities,
                                  domain::memory::NarrativeEventRepository& events)
      : entities_(entities), events_(events) {}

  std::optional<nlohmann::json> get_state(
      const std::string& entity_id, int chapter,
      const std::optional<std::string>& novel_id = std::nullopt) override;

 private:
  domain::memory::EntityBaseRepository& entities_;
  domain::memory::NarrativeEventRepository& events_;
};

}  // namespace vellumor::application
