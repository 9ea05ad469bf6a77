#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// How a Hub value becomes prompt text: render modes and named projections
// that turn character lists, location lists and worldbuilding objects into
// short Chinese briefs. A value that does not fit a projection gets a plain
// text form, never an error.
namespace vellumor::application {

// `projection_key` (trimmed) names a projection: "characters.brief",
// "character.card", "locations.brief", "worldbuilding.brief",
// "worldbuilding.context", "json" (and their listed synonyms); any other
// non-empty key gives the prompt text. Without one, `render_mode` decides
// (case-insensitive): "" or "raw" keeps the value, "json" writes JSON text,
// "text" / "prompt_text" the prompt text; other modes keep the value.
nlohmann::ordered_json render_variable_value(const nlohmann::ordered_json& value,
                                             std::string_view render_mode = "raw",
                                             std::string_view projection_key = "");

// JSON indented by two blanks, members in their order, non-ASCII kept; the
// plain text form when the value has no JSON text.
std::string prompt_json_text(const nlohmann::ordered_json& value);

// Empty for null and empty values; a text trimmed; a list as "- item" lines;
// a map as its brief; anything else in its plain text form.
std::string prompt_text(const nlohmann::ordered_json& value);

}  // namespace vellumor::application
