/*
 * Builds the variables a prompt template is rendered with. Binding keys are first added next to
 * the aliases, then dotted names are expanded into nested maps, so that keys such as "novel.title"
 * added by the first step are expanded as well. Where structured raw data exists, a view pairs it
 * with the rendered value.
 */
#include "application/ai/variables/prompt_render_variables.h"

#include <string>

#include "common/text/unicode.h"
#include "infrastructure/prompts/template/template_value.h"

namespace vellumor::application {

namespace {

using Json = nlohmann::ordered_json;
namespace tmpl = infrastructure::prompts::tmpl;

bool is_structured(const Json& value) { return value.is_object() || value.is_array(); }

}  // namespace

nlohmann::ordered_json aliases_with_binding_variable_keys(
    const nlohmann::ordered_json& aliases, const std::vector<domain::VariableBinding>& bindings,
    const nlohmann::ordered_json& raw_aliases) {
  Json variables = aliases.is_object() ? aliases : Json::object();
  const Json raw = raw_aliases.is_object() ? raw_aliases : Json::object();
  for (auto& [alias, value] : variables.items()) {
    auto raw_value = raw.find(alias);
    // A scalar raw value has no members to reach, so the alias keeps its rendered value.
    if (raw_value != raw.end() && is_structured(*raw_value))
      value = tmpl::make_prompt_value_view({*raw_value, value});
  }
  for (const auto& binding : bindings) {
    // The contains test must come before the lookup below, because reading an absent key from a
    // const JSON object is undefined. It is also false when the aliases are no object.
    if (!binding.enabled || binding.variable_key.empty() || !aliases.contains(binding.alias))
      continue;
    // Read from the original aliases, not from variables, where the entry may already be a view
    // and would be wrapped twice.
    const Json& rendered = aliases[binding.alias];
    auto raw_value = raw.find(binding.alias);
    const Json& structure = raw_value != raw.end() ? *raw_value : rendered;
    variables[binding.variable_key] =
        is_structured(structure) ? tmpl::make_prompt_value_view({structure, rendered}) : rendered;
  }
  return variables;
}

nlohmann::ordered_json aliases_with_dotted_variables(const nlohmann::ordered_json& aliases) {
  Json expanded = aliases.is_object() ? aliases : Json::object();
  if (!aliases.is_object()) return expanded;
  // Iterates over the input while writing to the copy, so inserted maps cannot disturb the loop.
  // The dotted name itself stays in the result.
  for (const auto& [name, value] : aliases.items()) {
    if (name.find('.') == std::string::npos) continue;
    std::vector<std::string> pieces;
    for (auto& piece : text::split(name, ".")) {
      // Empty pieces are dropped: "a..b" is treated as a, b, and a lone "." leaves nothing to set.
      if (!piece.empty()) pieces.push_back(std::move(piece));
    }
    if (pieces.empty()) continue;
    Json* node = &expanded;
    // Stops one piece early, as the last one receives the value. For "novel.title" the loop makes
    // or enters the map "novel", and "title" is then set inside it.
    for (std::size_t index = 0; index + 1 < pieces.size(); ++index) {
      Json& child = (*node)[pieces[index]];
      // A view is a value of its own, not a map to step into.
      if (!child.is_object() || tmpl::is_prompt_value_view(child)) child = Json::object();
      node = &child;
    }
    (*node)[pieces.back()] = value;
  }
  return expanded;
}

nlohmann::ordered_json build_prompt_render_variables(
    const nlohmann::ordered_json& aliases, const std::vector<domain::VariableBinding>& bindings,
    const nlohmann::ordered_json& raw_aliases) {
  return aliases_with_dotted_variables(
      aliases_with_binding_variable_keys(aliases, bindings, raw_aliases));
}

}  // namespace vellumor::application
