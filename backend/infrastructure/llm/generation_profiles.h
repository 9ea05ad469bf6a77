#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/ports/generation_config.h"

// Named sets of model call settings ("model", "max_tokens", "temperature",
// "response_format") kept in `config/generation_profiles.yaml` under the
// backend root, with single inheritance through `extends`.
//
// YAML scalars resolve by one fixed rule set: "", "~", "null" (any of null,
// Null, NULL) are null; true/false, yes/no, on/off (lower, Capitalised or
// UPPER) are booleans; an optional sign and digits is an integer; digits with
// a point and/or an exponent, .inf and .nan are reals; everything else, and
// every quoted scalar, is text.
namespace vellumor::llm {

// Every expanded profile, by name, in file order (parents the file names but
// does not define included, as empty profiles). Loaded once per process; a
// missing file gives none. A failed load is not kept: every call tries again.
// Throws std::invalid_argument "GenerationProfile 继承循环: a -> b -> a" for an
// inheritance cycle and std::runtime_error for an unreadable or invalid file.
const nlohmann::ordered_json& load_generation_profiles();

// A copy of one expanded profile; an empty object for an unknown name.
nlohmann::ordered_json get_generation_profile(std::string_view name);

// The config of a named profile: non-null `overrides` laid over it; the model
// is `model` when given, else the profile's; max tokens and temperature from
// the profile (16000 and 1.0 by default); `response_format` wins over the
// profile's. Throws the conversion error of a setting of the wrong kind and
// the range errors of GenerationConfig.
domain::GenerationConfig generation_config_from_profile(
    std::string_view name, std::string_view model = "",
    const std::optional<nlohmann::ordered_json>& response_format = std::nullopt,
    const nlohmann::ordered_json& overrides = nlohmann::ordered_json::object());

// Expands the profiles of one YAML text (the loader's work, without the
// file or the cache).
nlohmann::ordered_json expand_generation_profiles(std::string_view yaml_text);

// Where the loader reads the file.
std::filesystem::path generation_profiles_path();

// Forgets the loaded profiles, so the next call reads the file again.
void reset_generation_profiles_for_test();

}  // namespace vellumor::llm
