/*
 * Fills single-brace fields in one pass from left to right and copies other text byte by byte.
 * legacy_format() finds the fields and passes each to replace_field(), whose nullopt makes it
 * return the whole text as it came. Output is only appended to and never scanned again, so braces
 * inside a variable's value stay as they are.
 */
#include "infrastructure/prompts/library/legacy_format.h"

#include <optional>

#include "common/text/value_text.h"

namespace vellumor::infrastructure::prompts {

namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One field's replacement, or nullopt when the field makes the text unusable.
std::optional<std::string> replace_field(std::string_view field,
                                         const nlohmann::ordered_json& variables) {
  std::string_view name = field;
  std::string_view conversion;
  std::size_t cut = name.find_first_of("!:");
  if (cut != std::string_view::npos) {
    // rest keeps the separator, so the next test can tell which one came first: "name!r" splits
    // into "name" and "!r".
    std::string_view rest = name.substr(cut);
    name = name.substr(0, cut);
    if (rest[0] == ':')
      return std::nullopt;  // width, alignment and the like after ":" are not supported
    // Catches a format that follows a conversion, as in "name!r:>5".
    std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) return std::nullopt;
    conversion = rest.substr(1);
    if (conversion != "s" && conversion != "r" && conversion != "a") return std::nullopt;
  }
  if (name.empty() || all_digits(name)) return std::nullopt;
  if (name.find_first_of(".[") != std::string_view::npos) return std::nullopt;
  auto found = variables.is_object() ? variables.find(std::string(name)) : variables.end();
  // The field goes back with its conversion, so "name!r" stays "{name!r}". Returning nullopt would
  // give up the other fields too.
  if (found == variables.end()) return "{" + std::string(field) + "}";
  if (conversion == "r" || conversion == "a") return text::repr(*found);
  return text::str(*found);
}

}  // namespace

std::string legacy_format(std::string_view text, const nlohmann::ordered_json& variables) {
  if (text.empty()) return "";
  std::string out;
  out.reserve(text.size());
  std::size_t index = 0;
  while (index < text.size()) {
    const char c = text[index];
    if (c == '{') {
      if (index + 1 < text.size() && text[index + 1] == '{') {
        out.push_back('{');
        index += 2;
        continue;
      }
      std::size_t close = text.find_first_of("{}", index + 1);
      // A brace that is never closed, or another one opened first, as in "{a{b}". Replacements
      // already in out are dropped with it.
      if (close == std::string_view::npos || text[close] == '{') return std::string(text);
      auto replacement = replace_field(text.substr(index + 1, close - index - 1), variables);
      if (!replacement) return std::string(text);
      out += *replacement;
      index = close + 1;
    } else if (c == '}') {
      if (index + 1 < text.size() && text[index + 1] == '}') {
        out.push_back('}');
        index += 2;
        continue;
      }
      return std::string(text);
    } else {
      out.push_back(c);
      ++index;
    }
  }
  return out;
}

}  // namespace vellumor::infrastructure::prompts
