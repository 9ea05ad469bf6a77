#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "application/novels/novel_dto.h"

namespace vellumor::persistence {
class DatabaseConnection;
}

// The record of a new book's setup facts (title, premise, targets, theme,
// fusion axis, cast, locations, style and the five worldbuilding
// dimensions) that the later setup steps work from, built from the Variable
// Hub values the earlier steps left and the novel record's theme fields.
namespace vellumor::application::planning::setup {

using NovelLookup = std::function<std::optional<NovelDTO>(const std::string& novel_id)>;
// The fusion profile of a key ({label, taboos, axis_lock{...}}), or nullopt
// for an empty key or one that names no profile. May throw the profile file's
// reading error.
using FusionProfileLookup =
    std::function<std::optional<nlohmann::ordered_json>(const std::string& key)>;

class SetupContextBuilder {
 public:
  // Null `db`: the process's database. Empty `fusion_profiles`: no book has
  // a fusion axis.
  SetupContextBuilder(NovelLookup novels, persistence::DatabaseConnection* db = nullptr,
                      FusionProfileLookup fusion_profiles = {});

  // Reads only; errors of the novel lookup and the Hub's reads reach the caller.
  nlohmann::ordered_json build_context(const std::string& novel_id) const;

 private:
  NovelLookup novels_;
  persistence::DatabaseConnection* db_;
  FusionProfileLookup fusion_profiles_;
};

}  // namespace vellumor::application::planning::setup
