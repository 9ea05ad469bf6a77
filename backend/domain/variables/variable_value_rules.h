#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

// Rules on Hub values that both stores and the resolver apply.
namespace vellumor::domain {

// The value as the Hub keeps it: a premise ("novel.premise",
// "novel.setup.premise") loses the prefixes the server once generated in
// front of it; everything else comes back unchanged. Applied on every write
// and every read, so values stored before the rule existed read clean.
nlohmann::ordered_json sanitize_variable_value(std::string_view key,
                                               const nlohmann::ordered_json& value);

// Null, "", [] and {}: a value that counts as no value (zero and false do not).
bool is_empty_variable_value(const nlohmann::ordered_json& value);

// The worldbuilding aggregate of `source`: each of the five dimensions (in
// their fixed order) whose value is an object, copied; empty when `source` is
// not an object.
nlohmann::ordered_json compose_worldbuilding_dimensions(const nlohmann::ordered_json& source);

// The value at `path` inside nested objects and lists, or nullopt when the
// path leads nowhere. Paths are dotted with bracketed list selectors and an
// optional leading "$": "worldbuilding.core_rules", "characters[0].name",
// "characters[].name" (every element), "characters.*.name", "[0].name",
// negative indices counting from the end. Empty or "$" is the source itself.
std::optional<nlohmann::ordered_json> extract_path_value(const nlohmann::ordered_json& source,
                                                         std::string_view path);

}  // namespace vellumor::domain
