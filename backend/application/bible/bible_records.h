#pragma once

#include <nlohmann/json.hpp>

#include "domain/bible/bible.h"

// The bible as the user interface receives it. Keys in record order.
namespace vellumor::application::bible_records {

// id, name, description, relationships, gender … active_wounds; stored
// relationship texts come back as {"target", "relation": "", "description": ""}.
nlohmann::ordered_json character(const domain::bible::Character& character);
// id, novel_id, characters, world_settings, locations, timeline_notes,
// style_notes, style (the trimmed non-empty style note contents joined by a
// blank line).
nlohmann::ordered_json bible(const domain::bible::Bible& bible);
std::string style_text(const domain::bible::Bible& bible);

// Profile fields of a character map (a request item or a generated
// character). Absent or null fields take `base`'s values; present ones
// replace them (an empty mental state becomes "NORMAL"). Throws
// std::invalid_argument for a reveal chapter that is not a whole number.
domain::bible::CharacterProfile profile_over(const nlohmann::ordered_json& item,
                                             const domain::bible::CharacterProfile& base = {});

}  // namespace vellumor::application::bible_records
