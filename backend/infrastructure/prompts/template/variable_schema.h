#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::infrastructure::prompts {

// The type of a prompt variable; the text value is what is stored and sent.
enum class VariableType { kString, kInteger, kFloat, kBoolean, kEnum, kObject, kList };

// Where a variable's value lives.
enum class VariableScope { kGlobal, kNovel, kChapter, kScene, kBeat };

std::string_view to_text(VariableType type);
std::optional<VariableType> variable_type_from_text(std::string_view text);
std::string_view to_text(VariableScope scope);
std::optional<VariableScope> variable_scope_from_text(std::string_view text);

// The outcome of checking one value: `message` is empty when `valid`.
struct ValueCheck {
  bool valid = true;
  std::string message;
};

// The typed definition of one prompt variable.
struct VariableSchema {
  std::string name{};
  std::string display_name{};  // empty reads as `name`, see make_variable_schema
  VariableType type = VariableType::kString;
  bool required = false;
  nlohmann::ordered_json default_ = nullptr;  // null: no default
  std::string description{};
  std::string source{};  // where the variable's value comes from
  VariableScope scope = VariableScope::kChapter;
  std::vector<std::string> enum_values{};  // allowed values of an enum variable
  std::vector<std::string> examples{};

  // Null and the empty text are missing values: they pass unless the
  // variable is required without a usable default. Any other value must
  // match the type, or the message names the expected and actual kinds.
  ValueCheck validate_value(const nlohmann::ordered_json& value) const;
};

// `schema` with an empty display name replaced by its name, as every schema
// is made.
VariableSchema make_variable_schema(VariableSchema schema);

// Schemas by variable name, in the order they were given.
using SchemaMap = std::vector<std::pair<std::string, VariableSchema>>;

}  // namespace vellumor::infrastructure::prompts
