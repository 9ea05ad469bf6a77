#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Reading the loosely typed items of a model's extraction: wrapped or bare
// items, texts, and numbers that convert without overflow or NaN.
namespace vellumor::application::narrative {

using Json = nlohmann::ordered_json;

// A wrapped item's `data` ({data, status}); any other value as it is.
const Json& unwrap_item(const Json& item);
// The item was wrapped with status "pending".
bool is_pending_wrapped(const Json& item);

// The field's text form, trimmed; "" when missing, null or `item` is no map.
std::string item_text(const Json& item, const char* key);
// A finite real number the value holds or spells; nullopt otherwise.
std::optional<double> item_fraction(const Json& value);
// item_fraction cut toward zero and clamped into the int range.
std::optional<int> item_whole(const Json& value);
// A list of names or one name: the trimmed non-empty texts.
std::vector<std::string> item_names(const Json& value);

// The first `count` code points, so a cut never splits a character.
std::string head_chars(const std::string& text, std::size_t count);

}  // namespace vellumor::application::narrative
