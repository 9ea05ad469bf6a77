/*
 * Turns YAML text into ordered JSON by parsing it with yaml-cpp and walking the node tree
 * recursively. Sequences and maps become arrays and objects, and plain scalars go through a fixed
 * chain of tests that picks their type. Parser errors leave as a standard exception, so callers
 * need not know yaml-cpp.
 */
#include "infrastructure/config/yaml_document.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/text/regex.h"

namespace vellumor::yaml {

namespace {

using OrderedJson = nlohmann::ordered_json;

bool is_one_of(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (text == word) return true;
  }
  return false;
}

// The first matching test wins, so integers must be tried before floats: the float pattern also
// accepts bare digits and would turn "42" into 42.0.
OrderedJson resolve_plain_scalar(const std::string& text) {
  if (is_one_of(text, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (is_one_of(text, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
  if (is_one_of(text, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"}))
    return false;
  static const text::Regex kInteger(R"(^[-+]?[0-9]+$)");
  if (kInteger.matches_anywhere(text)) {
    std::int64_t value = 0;
    // from_chars accepts a leading minus but not a plus, so the plus is skipped: "+12" is read
    // from its "1".
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size()) return value;
    return text;  // out of range: keep the digits as written
  }
  static const text::Regex kFloat(R"(^[-+]?([0-9]+\.[0-9]*|\.[0-9]+|[0-9]+)([eE][-+]?[0-9]+)?$)");
  if (kFloat.matches_anywhere(text)) return std::stod(text);
  if (is_one_of(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return std::numeric_limits<double>::infinity();
  }
  if (is_one_of(text, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (is_one_of(text, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  return text;
}

OrderedJson to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      // "?" marks a plain scalar; quoted ones carry "!" and stay text.
      return node.Tag() == "?" ? resolve_plain_scalar(node.Scalar()) : OrderedJson(node.Scalar());
    case YAML::NodeType::Sequence: {
      OrderedJson list = OrderedJson::array();
      for (const auto& item : node) list.push_back(to_json(item));
      return list;
    }
    case YAML::NodeType::Map: {
      OrderedJson map = OrderedJson::object();
      for (const auto& pair : node) {
        const OrderedJson key = to_json(pair.first);
        // Keys are resolved like values and then written back as text, so a plain key 007 becomes
        // "7" and a plain key yes becomes "true". Assigning through the index lets a repeated key
        // overwrite the earlier value.
        map[key.is_string() ? key.get<std::string>() : key.dump()] = to_json(pair.second);
      }
      return map;
    }
    case YAML::NodeType::Undefined:
      break;
  }
  return nullptr;
}

}  // namespace

OrderedJson parse_yaml_document(std::string_view text) {
  try {
    // A scalar, list or map may be the top level; callers must check the kind of value they get.
    return to_json(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& error) {
    throw std::runtime_error(error.what());
  }
}

}  // namespace vellumor::yaml
