/*
 * Parses YAML text into a node tree and walks it recursively into ordered JSON. Quoted scalars
 * pass through as text, while plain ones go through a fixed chain of tests: null, booleans,
 * integers, reals, the special floats, and text as the last resort. The digit helper advances a
 * cursor, which the number tests compare with the text's length to refuse trailing characters.
 */
#include "application/taxonomy/taxonomy_yaml.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace vellumor::application {

using nlohmann::ordered_json;

namespace {

bool one_of(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (text == word) return true;
  }
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Counts the digits from `pos` on and advances past them.
std::size_t skip_digits(const std::string& text, std::size_t& pos) {
  std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return pos - start;
}

// The whole text must be used up: "-12" starts at 1, skips two digits and ends at 3, its length;
// "12a" stops at 2 and "+" has no digit, so neither is an integer.
bool is_integer(const std::string& text) {
  std::size_t pos = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  return skip_digits(text, pos) > 0 && pos == text.size();
}

// [sign] (digits "." [digits] | "." digits | digits) [exponent], and at least
// a point or an exponent (plain digits are integers).
bool is_real(const std::string& text) {
  std::size_t pos = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  std::size_t whole = skip_digits(text, pos);
  bool has_point = pos < text.size() && text[pos] == '.';
  std::size_t fraction = 0;
  if (has_point) {
    ++pos;
    fraction = skip_digits(text, pos);
  }
  // Digits on one side of the point are enough, so "5." and ".5" pass while a lone "." is refused.
  if (whole + fraction == 0) return false;
  bool has_exponent = false;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    // "1e" and "1e+" have no exponent digits and stay text; "1e5" is a real even without a point.
    if (skip_digits(text, pos) == 0) return false;
    has_exponent = true;
  }
  return pos == text.size() && (has_point || has_exponent);
}

ordered_json resolve_plain_scalar(const std::string& text) {
  if (one_of(text, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (one_of(text, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
  if (one_of(text, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) return false;
  if (is_integer(text)) {
    try {
      return std::stoll(text);
    } catch (const std::out_of_range&) {
      // 9223372036854775809 exceeds the signed 64-bit maximum, so it becomes a double and is
      // rounded to 9223372036854775808.
      return std::stod(text);
    }
  }
  if (is_real(text)) return std::stod(text);
  if (one_of(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return std::numeric_limits<double>::infinity();
  if (one_of(text, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (one_of(text, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  return text;
}

ordered_json to_plain(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      // Quoted and block scalars carry the non-specific tag "!": always text.
      return node.Tag() == "!" ? ordered_json(node.Scalar()) : resolve_plain_scalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      ordered_json list = ordered_json::array();
      for (const auto& item : node) list.push_back(to_plain(item));
      return list;
    }
    case YAML::NodeType::Map: {
      ordered_json map = ordered_json::object();
      for (const auto& entry : node) {
        // This is no YAML::Exception, so it leaves parse_taxonomy_yaml without that function's
        // message prefix.
        if (!entry.first.IsScalar()) throw std::runtime_error("YAML map key is not a scalar");
        // Keys skip the scalar rules: a plain key yes stays "yes". A repeated key keeps its first
        // position and takes the later value.
        map[entry.first.Scalar()] = to_plain(entry.second);
      }
      return map;
    }
  }
  return nullptr;
}

}  // namespace

ordered_json parse_taxonomy_yaml(std::string_view text) {
  try {
    return to_plain(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& error) {
    throw std::runtime_error(std::string("YAML 解析失败: ") + error.what());
  }
}

}  // namespace vellumor::application
