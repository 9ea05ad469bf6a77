#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

// Safe YAML reading for data files (packages, taxonomy, settings): a document becomes plain JSON
// values and nothing else (no tags that construct objects). Plain scalars resolve with one fixed
// rule set:
//   null    "", "~", "null", "Null", "NULL"
//   bool    true/false, yes/no, on/off in lower, Capitalised or UPPER case
//   int     optional sign and decimal digits ("007" reads 7)
//   float   optional sign, digits with a point and/or an exponent; .inf, .nan
//   text    everything else, and every quoted scalar
// Mapping keys are always texts; duplicate keys keep the last value.
namespace vellumor::yaml {

// Throws std::runtime_error with the parser's message for invalid YAML.
nlohmann::ordered_json parse_yaml_document(std::string_view text);

}  // namespace vellumor::yaml
