#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

// Cleaning, closing and item extraction for the bible generator's model
// answers. Pure functions over text.
namespace vellumor::application::bible_json {

// Trimmed text without terminal colour sequences, <think>/<thinking> blocks
// and code fences (the json fence's content, else the first fenced block).
std::string sanitize_llm_json_output(std::string_view raw);

// Typographic quotes standing inside JSON strings become ASCII ones.
std::string normalize_quotes_in_json(std::string_view text);

// Closes an open string and the open brackets (innermost first), dropping
// trailing commas; "{}" for empty text.
std::string close_json(std::string_view text);

// Best-effort JSON: unchanged when it parses; else quotes normalised, then
// the last comma-separated piece cut away (at most 15 times) until the closed
// text parses; else the closed whole text (which may still not parse).
std::string repair_json_string(std::string_view text);

// The next complete object of the array under `array_key` in a growing
// stream buffer, and the buffer to keep ("{\"key\": [" + the rest); nothing
// while no object has closed yet.
std::optional<std::pair<nlohmann::ordered_json, std::string>> try_extract_next_item(
    std::string_view buffer, std::string_view array_key);

// A model answer's JSON object (the first object of a root array too).
// Throws JsonParseError with the parser's first error text.
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
nlohmann::ordered_json parse_llm_json_to_dict(std::string_view text);

}  // namespace vellumor::application::bible_json
