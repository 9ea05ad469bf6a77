/*
 * Reads loosely typed extraction values so that a wrong shape yields an empty text, nullopt or an
 * empty list. Numbers pass through one chain, item_whole building on item_fraction, so both accept
 * the same inputs.
 */
#include "application/analysis/narrative_sync/sync_values.h"

#include <cmath>

#include "common/json/json_fields.h"
#include "common/json/json_numbers.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application::narrative {

// Both keys are required, so a map that merely has a `data` field is not unwrapped. The result
// refers into `item` and must not outlive it.
const Json& unwrap_item(const Json& item) {
  if (item.is_object() && item.contains("data") && item.contains("status")) return item["data"];
  return item;
}

bool is_pending_wrapped(const Json& item) {
  if (!item.is_object() || !item.contains("data")) return false;
  const auto status = item.find("status");
  return status != item.end() && status->is_string() && status->get<std::string>() == "pending";
}

std::string item_text(const Json& item, const char* key) {
  if (!item.is_object()) return {};
  return text::strip(json_fields::field_text(item, key));
}

std::optional<double> item_fraction(const Json& value) {
  const auto number = json_numbers::real_number(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

std::optional<int> item_whole(const Json& value) {
  // NaN and infinities are already gone here, so the clamp gets a finite number: 7.9 gives 7.
  const auto number = item_fraction(value);
  if (!number) return std::nullopt;
  return json_numbers::clamp_to_int(*number);
}

std::vector<std::string> item_names(const Json& value) {
  std::vector<std::string> names;
  const auto take = [&](const Json& entry) {
    if (entry.is_null()) return;
    std::string name = text::strip(json_fields::value_text(entry));
    if (!name.empty()) names.push_back(std::move(name));
  };
  // Order and duplicates are kept. Outside a list only a string counts, so a bare number gives no
  // names.
  if (value.is_array()) {
    for (const auto& entry : value) take(entry);
  } else if (value.is_string()) {
    take(value);
  }
  return names;
}

std::string head_chars(const std::string& text, std::size_t count) {
  return text::head(text, count);
}

}  // namespace vellumor::application::narrative
