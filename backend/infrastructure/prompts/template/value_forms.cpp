/*
 * Turns JSON values into the text a rendered template shows. append_str writes a top-level text as
 * it is and passes everything else to append_repr, which recurses through lists and mappings and
 * quotes the texts inside them. Both append to the caller's string, so nested values build one
 * buffer, and the functions returning a string are wrappers around them.
 */
#include "infrastructure/prompts/template/value_forms.h"

#include "common/text/value_text.h"
#include "infrastructure/prompts/template/template_value.h"

namespace vellumor::infrastructure::prompts {

namespace {

void append_quoted(std::string& out, const std::string& text) {
  out += text::repr(nlohmann::json(text));
}

}  // namespace

void append_repr(std::string& out, const nlohmann::ordered_json& value) {
  // A prompt value view is itself encoded as JSON, so it must be caught before the switch or its
  // encoding would be printed. As elements come back through this function, views nested in lists
  // and mappings are caught too.
  if (tmpl::is_prompt_value_view(value)) {
    tmpl::append_prompt_view_text(out, value);
    return;
  }
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null:
      out += "None";
      return;
    case nlohmann::ordered_json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case nlohmann::ordered_json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case nlohmann::ordered_json::value_t::number_unsigned:
      // Unsigned values need their own read: 18446744073709551615 taken as a signed 64-bit integer
      // would print as -1.
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case nlohmann::ordered_json::value_t::number_float:
      out += text::float_text(value.get<double>());
      return;
    case nlohmann::ordered_json::value_t::string:
      append_quoted(out, value.get_ref<const std::string&>());
      return;
    case nlohmann::ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        // The separator goes before each element but the first, so [1, 2] gets one comma and an
        // empty list prints as [].
        if (!first) out += ", ";
        first = false;
        append_repr(out, element);
      }
      out += ']';
      return;
    }
    case nlohmann::ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ", ";
        first = false;
        // Keys are quoted like text values, so {"k": ["a"]} prints as {'k': ['a']}.
        append_quoted(out, key);
        out += ": ";
        append_repr(out, element);
      }
      out += '}';
      return;
    }
    default:
      // Binary and discarded values never come from parsed JSON; show them as
      // nothing rather than failing a render over them.
      out += "None";
      return;
  }
}

std::string repr_text(const nlohmann::ordered_json& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

// Quoting depends on depth: the text a prints as a, but the list holding it prints as ['a'],
// because elements go through append_repr.
void append_str(std::string& out, const nlohmann::ordered_json& value) {
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
  } else {
    append_repr(out, value);
  }
}

std::string str_text(const nlohmann::ordered_json& value) {
  std::string out;
  append_str(out, value);
  return out;
}

// Both integer storage types are named "int", and null shares "NoneType" with binary and discarded
// values. Prompt value views are not singled out here, so one is named after the JSON type of its
// encoding.
std::string_view kind_name(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::boolean:
      return "bool";
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
      return "int";
    case nlohmann::ordered_json::value_t::number_float:
      return "float";
    case nlohmann::ordered_json::value_t::string:
      return "str";
    case nlohmann::ordered_json::value_t::array:
      return "list";
    case nlohmann::ordered_json::value_t::object:
      return "dict";
    default:
      return "NoneType";
  }
}

}  // namespace vellumor::infrastructure::prompts
