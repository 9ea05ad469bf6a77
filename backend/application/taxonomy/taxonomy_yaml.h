#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Reads a taxonomy YAML document into plain data only: maps, lists, texts,
// numbers, booleans and null. Tags never construct anything. Plain scalars
// resolve with one fixed rule set:
//   null    "", "~", "null", "Null", "NULL"
//   bool    true/false, yes/no, on/off in lower, Capitalised or UPPER case
//   int     optional sign and decimal digits (too large for 64 bits: float)
//   float   optional sign, digits with a point and/or an exponent; .inf, .nan
//   text    everything else, and every quoted or block scalar
// Map keys are always texts and keep their order; a repeated key keeps the
// last value.
namespace vellumor::application {

// Throws std::runtime_error carrying the parser's message for invalid YAML.
nlohmann::ordered_json parse_taxonomy_yaml(std::string_view text);

}  // namespace vellumor::application
