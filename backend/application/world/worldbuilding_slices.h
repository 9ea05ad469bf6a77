#pragma once

#include <nlohmann/json.hpp>

#include "application/world/worldbuilding_contract.h"
#include "domain/bible/worldbuilding.h"

namespace vellumor::domain::bible {
class Bible;
}

// Slices: the common shape of worldbuilding content, dimension key -> field
// key -> text. These functions merge the worldbuilding table with the older
// world settings of the story bible ("<dimension>.<field>" names).
namespace vellumor::application::world {

using Slices = nlohmann::ordered_json;

// An empty map for every contract dimension.
Slices empty_worldbuilding_slices(
    const WorldbuildingContract& contract = get_worldbuilding_contract());
// True when some contract dimension holds a value whose text is not blank.
bool worldbuilding_slices_nonempty(
    const Slices& slices, const WorldbuildingContract& contract = get_worldbuilding_contract());
// The entity's dimension views restricted to the contract's fields; empty
// slices for nullptr.
Slices worldbuilding_entity_to_slices(
    const domain::bible::Worldbuilding* worldbuilding,
    const WorldbuildingContract& contract = get_worldbuilding_contract());
// Slices rebuilt from the bible's world settings named "<dimension>.<field>";
// empty slices for nullptr.
Slices bible_world_settings_to_slices(
    const domain::bible::Bible* bible,
    const WorldbuildingContract& contract = get_worldbuilding_contract());
// Per contract dimension: the bible's contract fields, overlaid by the
// table's non-blank contract fields.
Slices merge_worldbuilding_table_and_bible_slices(
    const Slices& table, const Slices& bible,
    const WorldbuildingContract& contract = get_worldbuilding_contract());
// Contract fields in contract order with non-blank text; other keys dropped.
Slices project_slices_to_contract_api_shape(
    const Slices& slices, const WorldbuildingContract& contract = get_worldbuilding_contract());

// The entity's five views as its stored-contract reading gives them.
nlohmann::ordered_json normalized_dimensions(const domain::bible::Worldbuilding& worldbuilding);
// The JSON shape of the entity: id, novel_id, schema_version, dimensions,
// the five views, created_at, updated_at.
nlohmann::ordered_json worldbuilding_to_dict(const domain::bible::Worldbuilding& worldbuilding);

}  // namespace vellumor::application::world
