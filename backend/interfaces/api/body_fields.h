#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vellumor::interfaces {

// A text member of a validated request body; nothing when it is null, absent
// or not text (the schema has refused other types before this reads it).
std::optional<std::string> optional_text(const nlohmann::ordered_json& body, const char* key);

// A text member of a body or answer; `fallback` when it is absent or not text,
// or when the value is not an object at all.
std::string text_member(const nlohmann::ordered_json& body, const char* key,
                        const char* fallback = "");

}  // namespace vellumor::interfaces
