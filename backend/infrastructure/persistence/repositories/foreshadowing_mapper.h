#pragma once

#include <nlohmann/json_fwd.hpp>

#include "domain/foreshadowing/foreshadowing_registry.h"

namespace vellumor::persistence {

// The stored registry document: id, novel_id, foreshadowings, subtext_entries
// (key names and order are read beyond this store, by the state bootstrap).
class ForeshadowingMapper {
 public:
  // Without `with_hooks`, `foreshadowings` is left an empty list.
  static nlohmann::ordered_json to_dict(const domain::ForeshadowingRegistry& registry,
                                        bool with_hooks = true);
  // One entry of `foreshadowings`.
  static nlohmann::ordered_json hook_to_dict(const domain::Foreshadowing& hook);
  // Throws std::invalid_argument "Missing required fields: ..." when id,
  // novel_id or foreshadowings is absent, and "Invalid foreshadowing registry
  // data format: ..." for any other unreadable part; a duplicate id keeps the
  // registry's InvalidOperationError.
  static domain::ForeshadowingRegistry from_dict(const nlohmann::ordered_json& data);

  // Moves the entries of `foreshadowings` and `subtext_entries` that
  // from_dict could not read out of `data` into the returned document (same
  // two keys, each list in stored order), so one damaged entry costs only
  // itself. Leaves a document without such lists as it is.
  static nlohmann::ordered_json take_unreadable_entries(nlohmann::ordered_json& data);
};

}  // namespace vellumor::persistence
