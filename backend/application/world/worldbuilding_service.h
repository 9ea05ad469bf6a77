#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/bible/worldbuilding.h"

namespace vellumor::persistence {
class WorldbuildingRepository;
}

namespace vellumor::application::world {

// Reads, creates and updates a novel's worldbuilding, normalising whatever
// content it receives to the contract's fields.
//
// Thread safety: any thread; built per request.
class WorldbuildingService {
 public:
  // `repository` must outlive the service.
  explicit WorldbuildingService(persistence::WorldbuildingRepository& repository)
      : repository_(repository) {}

  std::optional<domain::bible::Worldbuilding> get_worldbuilding(const std::string& novel_id);
  // A new blank entity ("wb-" + 12 hex digits), saved (replacing any the
  // novel had) and returned.
  domain::bible::Worldbuilding create_worldbuilding(const std::string& novel_id);
  // Each non-empty dimension map replaces that dimension (normalised to the
  // contract's fields); the legacy flat fields of the dimension take its
  // values, and those it leaves out are cleared. Null or empty maps leave
  // their dimension alone. Saves and returns.
  domain::bible::Worldbuilding update_worldbuilding(
      const std::string& novel_id, const nlohmann::ordered_json& core_rules = nullptr,
      const nlohmann::ordered_json& geography = nullptr,
      const nlohmann::ordered_json& society = nullptr,
      const nlohmann::ordered_json& culture = nullptr,
      const nlohmann::ordered_json& daily_life = nullptr);

 private:
  persistence::WorldbuildingRepository& repository_;
};

}  // namespace vellumor::application::world
