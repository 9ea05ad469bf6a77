/*
 * Cleans, tests, composes and extracts variable values held as ordered JSON. For extraction,
 * extract_path_value splits a dotted path and gives each segment the result of the one before.
 * apply_segment then passes the value through, indexes a list, maps over its elements or hands a
 * keyed segment on. A step that cannot be followed ends the extraction with nullopt, except inside
 * a mapped list, where the element is merely left out.
 */
#include "domain/variables/variable_value_rules.h"

#include <charconv>
#include <string>
#include <vector>

#include "common/text/unicode.h"
#include "domain/novel/premise_prefixes.h"
#include "domain/variables/variable_keys.h"

namespace vellumor::domain {

namespace {

using Json = nlohmann::ordered_json;

// The element a selector text names in `list`: a decimal whole number,
// negative counting from the end.
std::optional<Json> select_index(const Json& list, std::string_view selector) {
  const std::string text = text::strip(selector);
  std::string_view digits = text;
  // from_chars accepts a minus sign but not a plus, so the plus is removed by hand.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long index = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // Trailing text, as in 1x, and numbers too large for long long are refused, not cut short.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  const auto size = static_cast<long long>(list.size());
  // In a list of three, -1 becomes 2, while -4 becomes -1 and is refused below.
  if (index < 0) index += size;
  if (index < 0 || index >= size) return std::nullopt;
  return list[static_cast<std::size_t>(index)];
}

bool is_bracketed(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '[' && segment.back() == ']';
}

std::optional<Json> apply_segment(const Json& value, std::string_view raw_segment);

// A key followed by zero or more "[selector]" parts.
std::optional<Json> apply_keyed_segment(const Json& value, std::string_view segment) {
  const std::size_t open = segment.find('[');
  const std::string_view key = segment.substr(0, open);
  std::vector<std::string_view> selectors;
  // The segment items[0][1] gives the key items and the selectors 0 and 1. Brackets are parsed
  // before any lookup, so a malformed segment fails even where the key exists.
  for (std::size_t pos = open; pos != std::string_view::npos && pos < segment.size();) {
    if (segment[pos] != '[') return std::nullopt;  // text after the last "]"
    const std::size_t close = segment.find(']', pos);
    if (close == std::string_view::npos) return std::nullopt;
    selectors.push_back(segment.substr(pos + 1, close - pos - 1));
    pos = close + 1;
  }
  const Json* current = &value;
  if (!key.empty()) {
    if (!current->is_object()) return std::nullopt;
    auto member = current->find(std::string(key));
    if (member == current->end()) return std::nullopt;
    current = &*member;
  }
  Json held;
  for (std::string_view selector : selectors) {
    if (!current->is_array()) return std::nullopt;
    // Such a selector keeps the whole list, so a selector after it indexes that same list.
    if (selector.empty() || selector == "*") continue;
    auto element = select_index(*current, selector);
    if (!element) return std::nullopt;
    // The element is already a copy, so held can be replaced even while current points at it.
    held = std::move(*element);
    current = &held;
  }
  return *current;
}

std::optional<Json> apply_segment(const Json& value, std::string_view raw_segment) {
  const std::string segment = text::strip(raw_segment);
  if (segment.empty() || segment == "$") return value;
  if (segment == "*" || segment == "[]" || segment == "[*]") {
    if (value.is_array()) return value;
    return std::nullopt;
  }
  if (value.is_array()) {
    if (is_bracketed(segment))
      return select_index(value, std::string_view(segment).substr(1, segment.size() - 2));
    Json mapped = Json::array();
    // Misses are dropped: the segment name on [{"name":"a"},{}] gives ["a"]. A list where nothing
    // matches gives an empty list, not nullopt.
    for (const auto& element : value) {
      if (auto result = apply_segment(element, segment)) mapped.push_back(std::move(*result));
    }
    return mapped;
  }
  return apply_keyed_segment(value, segment);
}

}  // namespace

nlohmann::ordered_json sanitize_variable_value(std::string_view key,
                                               const nlohmann::ordered_json& value) {
  // Both keys of the alias pair are named, so the premise is cleaned whichever one it is written
  // under.
  if ((key == "novel.premise" || key == "novel.setup.premise") && value.is_string()) {
    return strip_generated_premise_prefixes(value.get_ref<const std::string&>());
  }
  return value;
}

bool is_empty_variable_value(const nlohmann::ordered_json& value) {
  // For a JSON string empty() reports false, hence the separate test of its text. Zero, false and
  // a string of spaces count as values.
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         ((value.is_array() || value.is_object()) && value.empty());
}

nlohmann::ordered_json compose_worldbuilding_dimensions(const nlohmann::ordered_json& source) {
  Json aggregate = Json::object();
  if (!source.is_object()) return aggregate;
  // Walking the fixed key list sets the member order of the result, whatever order the source has;
  // a dimension that is missing or no object is left out.
  for (std::string_view dimension : kWorldBuildingDimensionKeys) {
    auto member = source.find(std::string(dimension));
    if (member != source.end() && member->is_object()) aggregate[std::string(dimension)] = *member;
  }
  return aggregate;
}

std::optional<nlohmann::ordered_json> extract_path_value(const nlohmann::ordered_json& source,
                                                         std::string_view path) {
  std::string text = text::strip(path);
  if (text.empty() || text == "$") return source;
  if (text.starts_with("$.")) {
    text.erase(0, 2);
  } else if (text.starts_with("$")) {
    // Reached for paths such as $[0].name, which becomes [0].name.
    const std::size_t first = text.find_first_not_of('.', 1);
    text.erase(0, first == std::string::npos ? text.size() : first);
  }
  Json current = source;
  for (const std::string& segment : text::split(text, ".")) {
    auto next = apply_segment(current, segment);
    // A JSON null found on the way is a value, not a failure; only nullopt stops here.
    if (!next) return std::nullopt;
    current = std::move(*next);
  }
  return current;
}

}  // namespace vellumor::domain
