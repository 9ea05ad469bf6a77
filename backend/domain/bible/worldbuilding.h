#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// A novel's worldbuilding in five dimensions: sixteen scalar fields grouped
// by dimension, and the dimension document that may carry more fields than
// the scalars (the worldbuilding contract lists them).
namespace vellumor::domain::bible {

// The field keys of each dimension, in order, as the worldbuilding contract
// lists them: pairs of dimension key and field keys.
using DimensionFields = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The five dimension keys, in order.
const std::vector<std::string>& dimension_keys();
// How the sixteen scalar columns group by dimension (the contract's default).
const DimensionFields& scalar_dimension_fields();

struct Worldbuilding {
  std::string id;
  std::string novel_id;
  std::string power_system;
  std::string physics_rules;
  std::string magic_tech;
  std::string terrain;
  std::string climate;
  std::string resources;
  std::string ecology;
  std::string politics;
  std::string economy;
  std::string class_system;
  std::string history;
  std::string religion;
  std::string taboos;
  std::string food_clothing;
  std::string language_slang;
  std::string entertainment;
  int schema_version = 2;
  // Dimension key -> field key -> text.
  nlohmann::ordered_json dimensions = nlohmann::ordered_json::object();
  std::string created_at;  // ISO-8601 local time without offset
  std::string updated_at;

  // The scalar field of that name, or nullptr when none has it.
  const std::string* scalar(const std::string& field_key) const;
  std::string* scalar(const std::string& field_key);

  // Exactly the five dimension keys in order. Each is the stored block when
  // it holds at least one non-blank value (keys and values as texts, null as
  // empty), else the block built from the scalar fields that `contract` lists
  // under the dimension (empty text for a listed key that is no scalar).
  // Never throws; an empty contract gives empty fallback blocks.
  nlohmann::ordered_json normalized_dimensions(const DimensionFields& contract) const;
};

// Worldbuilding with the creation times set to now (local, no offset).
Worldbuilding make_worldbuilding(std::string id, std::string novel_id);

}  // namespace vellumor::domain::bible
