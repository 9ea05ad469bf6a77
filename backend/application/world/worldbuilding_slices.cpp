/*
 * Converts worldbuilding between its stored entity, the older bible settings and the nested slice
 * maps, with the contract deciding which dimensions appear. Each source is first turned into
 * slices, the two can then be merged with the table taking precedence, and the result can be
 * projected to trimmed text in contract order. The functions hold no state and build new maps,
 * leaving their inputs unchanged. A dimension that is missing or is not an object is treated as
 * having no content.
 */
#include "application/world/worldbuilding_slices.h"

#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "domain/bible/bible.h"
#include "infrastructure/persistence/repositories/worldbuilding_contract.h"

namespace vellumor::application::world {

namespace {

using nlohmann::ordered_json;

// Null counts as empty text; strings are returned without conversion, and other JSON values go
// through text::str.
std::string field_text(const ordered_json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : text::str(value);
}

// The result points into `slices`, so it is valid only while that object lives unchanged. A null
// return covers both a missing key and a value that is no object.
const ordered_json* block_of(const Slices& slices, const std::string& key) {
  if (!slices.is_object()) return nullptr;
  auto it = slices.find(key);
  return it != slices.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

// Seeding each dimension with an object lets callers assign fields directly and keeps dimensions
// without content visible as {}.
Slices empty_worldbuilding_slices(const WorldbuildingContract& contract) {
  Slices slices = ordered_json::object();
  for (const auto& dimension : contract.dimensions) slices[dimension.key] = ordered_json::object();
  return slices;
}

bool worldbuilding_slices_nonempty(const Slices& slices, const WorldbuildingContract& contract) {
  for (const auto& dimension : contract.dimensions) {
    const ordered_json* block = block_of(slices, dimension.key);
    if (block == nullptr) continue;
    for (const auto& [field, value] : block->items()) {
      if (!text::is_blank(field_text(value))) return true;
    }
  }
  return false;
}

// The views are built with the persistence layer's contract, not the one callers here pass in,
// which is why worldbuilding_entity_to_slices filters them again by its own.
ordered_json normalized_dimensions(const domain::bible::Worldbuilding& worldbuilding) {
  return worldbuilding.normalized_dimensions(persistence::worldbuilding_contract());
}

Slices worldbuilding_entity_to_slices(const domain::bible::Worldbuilding* worldbuilding,
                                      const WorldbuildingContract& contract) {
  Slices slices = empty_worldbuilding_slices(contract);
  if (worldbuilding == nullptr) return slices;
  const ordered_json views = normalized_dimensions(*worldbuilding);
  for (const auto& dimension : contract.dimensions) {
    const ordered_json* view = block_of(views, dimension.key);
    if (view == nullptr) continue;
    ordered_json block = ordered_json::object();
    for (const auto& [field, value] : view->items()) {
      // resolve_canonical_field trims the key before its lookup, so the second test is needed to
      // refuse padded keys: " climate" would resolve to a field named "climate", yet is dropped
      // here.
      if (!resolve_canonical_field(dimension.key, field, contract).empty() &&
          field == text::strip(field)) {
        block[field] = field_text(value);
      }
    }
    slices[dimension.key] = std::move(block);
  }
  return slices;
}

Slices bible_world_settings_to_slices(const domain::bible::Bible* bible,
                                      const WorldbuildingContract& contract) {
  Slices slices = empty_worldbuilding_slices(contract);
  if (bible == nullptr) return slices;
  for (const auto& setting : bible->world_settings()) {
    const std::string name = text::strip(setting.name());
    // The first dot splits the name: "geography.climate.north" gives the dimension "geography" and
    // the field "climate.north", which must then match a contract field as a whole.
    const auto dot = name.find('.');
    if (dot == std::string::npos) continue;
    const std::string dimension = name.substr(0, dot);
    const std::string field = text::strip(name.substr(dot + 1));
    if (contract.find(dimension) == nullptr ||
        resolve_canonical_field(dimension, field, contract) != field)
      continue;
    std::string description = text::strip(setting.description());
    // When two settings share a name, the later non-blank description wins; a blank one neither
    // adds a field nor erases an earlier value.
    if (!description.empty()) slices[dimension][field] = std::move(description);
  }
  return slices;
}

Slices merge_worldbuilding_table_and_bible_slices(const Slices& table, const Slices& bible,
                                                  const WorldbuildingContract& contract) {
  Slices merged = ordered_json::object();
  for (const auto& dimension : contract.dimensions) {
    ordered_json block = ordered_json::object();
    // The bible's values go in first as the base, blank ones included, so that the table can
    // overwrite them field by field.
    if (const ordered_json* base = block_of(bible, dimension.key)) {
      for (const auto& [field, value] : base->items()) {
        if (resolve_canonical_field(dimension.key, field, contract) == field) block[field] = value;
      }
    }
    if (const ordered_json* over = block_of(table, dimension.key)) {
      for (const auto& [field, value] : over->items()) {
        if (resolve_canonical_field(dimension.key, field, contract) != field) continue;
        std::string stripped = text::strip(field_text(value));
        // Blankness is judged on the trimmed text, but the value is stored as it came. With
        // "desert" from the bible, a table value of "  " leaves "desert" standing, while "ice"
        // replaces it.
        if (!stripped.empty()) block[field] = value;
      }
    }
    merged[dimension.key] = std::move(block);
  }
  return merged;
}

Slices project_slices_to_contract_api_shape(const Slices& slices,
                                            const WorldbuildingContract& contract) {
  Slices projected = ordered_json::object();
  for (const auto& dimension : contract.dimensions) {
    ordered_json block = ordered_json::object();
    const ordered_json* source = block_of(slices, dimension.key);
    for (const auto& [field, label] : dimension.fields) {
      // The const operator[] used below must not be given a missing key, so contains() has to come
      // first. Absent fields are left out, not filled with "".
      if (source == nullptr || !source->contains(field)) continue;
      std::string stripped = text::strip(field_text((*source)[field]));
      if (!stripped.empty()) block[field] = std::move(stripped);
    }
    projected[dimension.key] = std::move(block);
  }
  return projected;
}

ordered_json worldbuilding_to_dict(const domain::bible::Worldbuilding& worldbuilding) {
  const ordered_json views = normalized_dimensions(worldbuilding);
  ordered_json dict = ordered_json::object();
  dict["id"] = worldbuilding.id;
  dict["novel_id"] = worldbuilding.novel_id;
  dict["schema_version"] = worldbuilding.schema_version;
  dict["dimensions"] = views;
  // Each view is repeated at the top level beside `dimensions`. The map keeps insertion order, so
  // the timestamps follow the views.
  for (const auto& [key, view] : views.items()) dict[key] = view;
  dict["created_at"] = worldbuilding.created_at;
  dict["updated_at"] = worldbuilding.updated_at;
  return dict;
}

}  // namespace vellumor::application::world
