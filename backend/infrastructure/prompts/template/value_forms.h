#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The text forms in which a rendered template shows values: texts as they are,
// everything else in bracketed literal form (None, True, 1.0, ['a'], {'k': 1}).
// Mappings keep the order they were given in, so the forms take ordered JSON.
namespace vellumor::infrastructure::prompts {

// Literal form: texts quoted, containers bracketed, mapping order kept.
void append_repr(std::string& out, const nlohmann::ordered_json& value);
std::string repr_text(const nlohmann::ordered_json& value);

// Plain form: a text as itself, any other value in its literal form.
void append_str(std::string& out, const nlohmann::ordered_json& value);
std::string str_text(const nlohmann::ordered_json& value);

// The kind of a value as messages name it: "str", "int", "float", "bool",
// "list", "dict" or "NoneType".
std::string_view kind_name(const nlohmann::ordered_json& value);

}  // namespace vellumor::infrastructure::prompts
