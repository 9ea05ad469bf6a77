#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "domain/invocation/invocation_records.h"

// The variables a prompt renders with, built from a plan's aliases: every
// bound value also under its variable key, structured values as prompt value
// views (printed as rendered, walked as structures), dotted names also as
// nested maps so `{{ chapter.outline }}` works.
namespace vellumor::application {

// The aliases, with each structured raw value turned into a view of (raw,
// rendered), then each enabled binding's value also under its variable key
// (a variable key equal to another alias overwrites it). `raw_aliases` may
// be null.
nlohmann::ordered_json aliases_with_binding_variable_keys(
    const nlohmann::ordered_json& aliases, const std::vector<domain::VariableBinding>& bindings,
    const nlohmann::ordered_json& raw_aliases);

// A copy in which each dotted name ("chapter.outline") also sets the member
// of nested maps along its pieces, replacing whatever non-map stood on the
// way; the dotted name itself stays.
nlohmann::ordered_json aliases_with_dotted_variables(const nlohmann::ordered_json& aliases);

// aliases_with_binding_variable_keys, then aliases_with_dotted_variables.
nlohmann::ordered_json build_prompt_render_variables(
    const nlohmann::ordered_json& aliases, const std::vector<domain::VariableBinding>& bindings,
    const nlohmann::ordered_json& raw_aliases);

}  // namespace vellumor::application
