#pragma once

#include <nlohmann/json.hpp>

namespace vellumor::application {

// A value the author typed while editing variables: a text that (trimmed)
// begins with "{" or "[" is read as a structured literal in YAML flow form
// ("{a: [b, c]}"); any other value, and a literal that does not parse or
// reads as null, comes back exactly as given. Never throws.
nlohmann::ordered_json parse_variable_literal(const nlohmann::ordered_json& value);

}  // namespace vellumor::application
