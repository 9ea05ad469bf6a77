#pragma once

#include <optional>

#include "domain/foreshadowing/foreshadowing_registry.h"
#include "domain/shared/identifiers.h"

namespace vellumor::domain {

// Store of the one foreshadowing registry of each novel, saved whole.
class ForeshadowingRepository {
 public:
  virtual ~ForeshadowingRepository() = default;

  virtual void save(const ForeshadowingRegistry& registry) = 0;
  // The novel's registry (an empty one when it has none yet), or nullopt when
  // the novel itself does not exist.
  virtual std::optional<ForeshadowingRegistry> get_by_novel_id(const NovelId& novel_id) = 0;
  virtual void delete_(const NovelId& novel_id) = 0;
};

}  // namespace vellumor::domain
