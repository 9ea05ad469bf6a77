#pragma once

#include <functional>
#include <optional>
#include <stdexcept>

#include "domain/foreshadowing/foreshadowing_registry.h"
#include "domain/shared/clock.h"
#include "domain/shared/identifiers.h"

namespace vellumor::domain {

// How far a registry change may go before it gives up without saving.
struct RegistryChangeLimits {
  // Asked right before each save; false abandons the change, nothing saved
  // (the caller's request has gone, for instance).
  std::function<bool()> may_save;
  // A save the store reaches after this instant is refused whole, so a write
  // that waited behind a busy database never lands after its caller gave up.
  std::optional<TimePoint> save_deadline;
};

// The change was abandoned before anything was saved (may_save said no, or
// the save deadline passed).
class RegistryChangeAbandoned : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Store of the one foreshadowing registry of each novel, saved whole.
class ForeshadowingRepository {
 public:
  virtual ~ForeshadowingRepository() = default;

  // Writes the registry over whatever is stored. Prefer change(): a save of a
  // registry loaded earlier undoes every change made since.
  virtual void save(const ForeshadowingRegistry& registry) = 0;
  // The novel's registry (an empty one when it has none yet), or nullopt when
  // the novel itself does not exist.
  virtual std::optional<ForeshadowingRegistry> get_by_novel_id(const NovelId& novel_id) = 0;
  virtual void delete_(const NovelId& novel_id) = 0;

  // Loads the novel's registry, lets `edit` change it and saves it, such that
  // no other change of the same registry (another request, the other
  // process) made in between is lost: a save that finds the registry changed
  // since its load starts again from a fresh load. Answers the registry as
  // saved, or nullopt when the novel does not exist (nothing saved). What
  // `edit` throws passes on with nothing saved; RegistryChangeAbandoned when
  // `limits` stop it; std::runtime_error when other saves keep winning.
  virtual std::optional<ForeshadowingRegistry> change(
      const NovelId& novel_id, const std::function<void(ForeshadowingRegistry&)>& edit,
      const RegistryChangeLimits& limits = {}) = 0;
};

}  // namespace vellumor::domain
