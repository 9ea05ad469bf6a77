/*
 * Converts variable types and scopes to and from their texts through two tables, and checks JSON
 * values against a schema. A value is first sorted into missing or present; only present values
 * reach the type switch, and a mismatch yields a message built from the type's text and the
 * value's kind. Unknown text is not an error here: the lookups return nullopt and leave the
 * fallback to the caller.
 */
#include "infrastructure/prompts/template/variable_schema.h"

#include <algorithm>
#include <array>

#include "infrastructure/prompts/template/value_forms.h"

namespace vellumor::infrastructure::prompts {

namespace {

// One table serves both directions, so a new type needs its row here, or to_text falls back to
// "string" and the type can't be read back.
constexpr std::array<std::pair<VariableType, std::string_view>, 7> kTypeTexts = {{
    {VariableType::kString, "string"},
    {VariableType::kInteger, "integer"},
    {VariableType::kFloat, "float"},
    {VariableType::kBoolean, "boolean"},
    {VariableType::kEnum, "enum"},
    {VariableType::kObject, "object"},
    {VariableType::kList, "list"},
}};

constexpr std::array<std::pair<VariableScope, std::string_view>, 5> kScopeTexts = {{
    {VariableScope::kGlobal, "global"},
    {VariableScope::kNovel, "novel"},
    {VariableScope::kChapter, "chapter"},
    {VariableScope::kScene, "scene"},
    {VariableScope::kBeat, "beat"},
}};

// Only null and "" are missing; 0, false, [] and {} are present and go on to the type check.
bool is_missing(const nlohmann::ordered_json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

}  // namespace

std::string_view to_text(VariableType type) {
  for (const auto& [candidate, text] : kTypeTexts) {
    if (candidate == type) return text;
  }
  return "string";
}

std::optional<VariableType> variable_type_from_text(std::string_view text) {
  for (const auto& [type, candidate] : kTypeTexts) {
    if (candidate == text) return type;
  }
  return std::nullopt;
}

std::string_view to_text(VariableScope scope) {
  for (const auto& [candidate, text] : kScopeTexts) {
    if (candidate == scope) return text;
  }
  return "chapter";
}

std::optional<VariableScope> variable_scope_from_text(std::string_view text) {
  for (const auto& [scope, candidate] : kScopeTexts) {
    if (candidate == text) return scope;
  }
  return std::nullopt;
}

ValueCheck VariableSchema::validate_value(const nlohmann::ordered_json& value) const {
  if (is_missing(value)) {
    // A required variable with a default of 0 or false passes, since that default is not missing.
    if (required && is_missing(default_)) return {false, "必填变量 '" + name + "' 缺失且无默认值"};
    return {};
  }
  bool matches = false;
  switch (type) {
    case VariableType::kString:
      matches = value.is_string();
      break;
    case VariableType::kInteger:
      // A JSON 3.0 is a float and fails here, while the float case below accepts both 3 and 3.5.
      matches = value.is_number_integer();
      break;
    case VariableType::kFloat:
      matches = value.is_number();
      break;
    case VariableType::kBoolean:
      matches = value.is_boolean();
      break;
    case VariableType::kList:
      matches = value.is_array();
      break;
    case VariableType::kObject:
      matches = value.is_object();
      break;
    case VariableType::kEnum:
      matches =
          value.is_string() && std::find(enum_values.begin(), enum_values.end(),
                                         value.get_ref<const std::string&>()) != enum_values.end();
      break;
  }
  if (matches) return {};
  std::string expected(to_text(type));
  if (type == VariableType::kEnum) {
    expected = "enum(" + repr_text(nlohmann::ordered_json(enum_values)) + ")";
  }
  return {false,
          "变量 '" + name + "' 期望类型 " + expected + "，实际为 " + std::string(kind_name(value))};
}

VariableSchema make_variable_schema(VariableSchema schema) {
  if (schema.display_name.empty()) schema.display_name = schema.name;
  return schema;
}

}  // namespace vellumor::infrastructure::prompts
