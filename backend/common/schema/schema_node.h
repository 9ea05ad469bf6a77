#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "common/schema/schema.h"

// The inside of a schema: read by the validator and the JSON Schema writer,
// never by callers.
namespace vellumor::schema {

enum class Kind {
  kAny,
  kString,
  kInteger,
  kNumber,
  kBoolean,
  kList,
  kObject,
  kDict,
  kLiteral,
  kEnum
};

struct Bound {
  double value = 0;
  bool is_integral = false;  // decides how the bound reads in messages
};

struct Node {
  Kind kind = Kind::kAny;
  std::string title;  // objects: the record's name

  bool is_nullable = false;
  bool has_default = false;
  Json default_value;

  std::optional<Bound> gt, ge, lt, le;
  std::optional<std::size_t> min_length, max_length;

  std::vector<std::string> other_names;
  std::string description;
  Extra extra = Extra::kIgnore;

  std::function<Json(const Json&)> before;
  std::vector<std::function<std::optional<std::string>(const Json&)>> checks;

  std::vector<Field> fields;         // kObject
  std::shared_ptr<const Node> item;  // kList items, kDict values
  std::vector<Json> allowed;         // kLiteral, kEnum
};

// Wraps a node built by hand (the kind constructors use it too).
Schema make_schema(std::shared_ptr<const Node> node);

}  // namespace vellumor::schema
