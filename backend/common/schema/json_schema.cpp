/*
 * Writes a schema's node tree out as a JSON Schema document. to_json_schema() takes the
 * kind-specific part from describe_kind(), then adds what a node of any kind can carry: null, a
 * description and a default. describe_kind() calls back into to_json_schema() for list items, dict
 * values and object members, so those details appear at every level of nesting. Nodes are only
 * read, and nothing is kept between calls.
 */
#include "common/schema/json_schema.h"

#include "common/schema/schema_node.h"

namespace vellumor::schema {

namespace {

// Bounds are held as double; the cast makes an integral bound of 1 print as 1 instead of 1.0.
Json bound_value(const Bound& bound) {
  if (bound.is_integral) return static_cast<std::int64_t>(bound.value);
  return bound.value;
}

// Null, arrays and objects give nullptr. The integer test has to precede is_number(), which is
// true for integers as well.
const char* type_of(const Json& value) {
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "boolean";
  if (value.is_number_integer()) return "integer";
  if (value.is_number()) return "number";
  return nullptr;
}

Json describe_kind(const Node& node) {
  Json out = Json::object();
  switch (node.kind) {
    case Kind::kAny:
      break;
    case Kind::kString:
      out["type"] = "string";
      if (node.min_length) out["minLength"] = *node.min_length;
      if (node.max_length) out["maxLength"] = *node.max_length;
      break;
    case Kind::kInteger:
    case Kind::kNumber:
      out["type"] = node.kind == Kind::kInteger ? "integer" : "number";
      if (node.ge) out["minimum"] = bound_value(*node.ge);
      if (node.gt) out["exclusiveMinimum"] = bound_value(*node.gt);
      if (node.le) out["maximum"] = bound_value(*node.le);
      if (node.lt) out["exclusiveMaximum"] = bound_value(*node.lt);
      break;
    case Kind::kBoolean:
      out["type"] = "boolean";
      break;
    case Kind::kList:
      out["type"] = "array";
      out["items"] = to_json_schema(make_schema(node.item));
      if (node.min_length) out["minItems"] = *node.min_length;
      if (node.max_length) out["maxItems"] = *node.max_length;
      break;
    case Kind::kObject: {
      if (!node.title.empty()) out["title"] = node.title;
      out["type"] = "object";
      Json properties = Json::object();
      Json required = Json::array();
      for (const Field& field : node.fields) {
        properties[field.name] = to_json_schema(field.schema);
        // Only a default makes a member optional: one that is nullable but has no default is still
        // listed as required.
        if (!field.schema.node().has_default) required.push_back(field.name);
      }
      out["properties"] = std::move(properties);
      if (!required.empty()) out["required"] = std::move(required);
      if (node.extra == Extra::kForbid) out["additionalProperties"] = false;
      break;
    }
    case Kind::kDict:
      out["type"] = "object";
      if (node.item && node.item->kind != Kind::kAny) {
        out["additionalProperties"] = to_json_schema(make_schema(node.item));
      }
      break;
    case Kind::kLiteral:
    case Kind::kEnum: {
      // "type" is written only when all values share one: "a" and "b" give "string", while "a" and
      // 1 leave just the enum, as does a null among the values or an empty list.
      const char* shared_type = node.allowed.empty() ? nullptr : type_of(node.allowed.front());
      for (const Json& value : node.allowed) {
        const char* type = type_of(value);
        if (shared_type == nullptr || type == nullptr || std::string(type) != shared_type) {
          shared_type = nullptr;
          break;
        }
      }
      if (shared_type != nullptr) out["type"] = shared_type;
      out["enum"] = node.allowed;
      break;
    }
  }
  return out;
}

}  // namespace

Json to_json_schema(const Schema& schema) {
  const Node& node = schema.node();
  Json out = describe_kind(node);
  // Wrapping comes first so that description and default stand beside "anyOf", not inside its
  // first branch.
  if (node.is_nullable) {
    Json wrapped = Json::object();
    wrapped["anyOf"] = Json::array({std::move(out), Json{{"type", "null"}}});
    out = std::move(wrapped);
  }
  if (!node.description.empty()) out["description"] = node.description;
  if (node.has_default) out["default"] = node.default_value;
  return out;
}

}  // namespace vellumor::schema
