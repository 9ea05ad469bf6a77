#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

// The compact form of HTTP answers and event frames, byte for byte what the
// JSON library writes with `dump(-1, ' ', false, error_handler_t::replace)`:
// no blanks, raw UTF-8, U+FFFD for invalid UTF-8, keys in the container's own
// order. Strings, which are most of an answer, are written in runs rather
// than byte by byte.
namespace vellumor::json_text {

std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

// Appends the same bytes to `out`.
void append_compact(std::string& out, const nlohmann::json& value);
void append_compact(std::string& out, const nlohmann::ordered_json& value);

}  // namespace vellumor::json_text
