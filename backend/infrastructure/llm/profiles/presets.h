#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/llm/profiles/llm_profile.h"

namespace vellumor::llm {

// The built-in endpoint presets, in display order.
const std::vector<LLMPreset>& get_presets();
// The presets keyed by `key`.
std::map<std::string, LLMPreset> get_preset_map();
// The preset of `key`, or nullopt.
std::optional<LLMPreset> find_preset(std::string_view key);

// Base-URL normalisation of each protocol: blank or missing gives nullopt;
// otherwise trimmed, trailing "/" removed, and at most one known endpoint
// suffix cut (letter case ignored) together with the "/" it leaves.
std::optional<std::string> normalize_openai_base_url(std::optional<std::string_view> url);
std::optional<std::string> normalize_anthropic_base_url(std::optional<std::string_view> url);
std::optional<std::string> normalize_gemini_base_url(std::optional<std::string_view> url);
// The normaliser of `protocol` (OpenAI-compatible for anything unknown).
std::optional<std::string> normalize_base_url(std::string_view protocol,
                                              std::optional<std::string_view> url);

// A copy of `profile` with protocol, base URL (normalised) and model filled
// from its preset where empty. Every other field, the key included, is kept.
LLMProfile resolve_profile(const LLMProfile& profile);

}  // namespace vellumor::llm
