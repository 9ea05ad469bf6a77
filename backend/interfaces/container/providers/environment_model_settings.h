#pragma once

#include <optional>
#include <string>

#include "infrastructure/llm/provider_settings.h"

// Provider settings built from the fall-back model variables of the
// environment, read afresh on every call. The connections the backend
// actually uses come from the model profiles in the database; this is a
// separate path for code that wants a provider without a profile. Nothing
// here logs: the keys are secrets.
namespace vellumor::interfaces::providers {

inline constexpr const char* kAnthropicKeyMissing =
    "Set ANTHROPIC_API_KEY or ANTHROPIC_AUTH_TOKEN (optional: ANTHROPIC_BASE_URL)";
inline constexpr const char* kOpenAIKeyMissing = "Set OPENAI_API_KEY (optional: OPENAI_BASE_URL)";

// ANTHROPIC_API_KEY, else ANTHROPIC_AUTH_TOKEN, else nullopt.
std::optional<std::string> anthropic_api_key();
// ANTHROPIC_BASE_URL, else nullopt.
std::optional<std::string> anthropic_base_url();
// Settings with the key, the base URL and WRITING_MODEL as default model.
// Without a key: throws std::invalid_argument(kAnthropicKeyMissing) when
// `require_key`, else nullopt.
std::optional<llm::Settings> anthropic_settings(bool require_key = true);

// OPENAI_API_KEY, else nullopt.
std::optional<std::string> openai_api_key();
// OPENAI_BASE_URL, else nullopt.
std::optional<std::string> openai_base_url();
// Settings with the key, the base URL and WRITING_MODEL (else ARK_MODEL) as
// default model. Without a key: throws std::invalid_argument(kOpenAIKeyMissing)
// when `require_key`, else nullopt.
std::optional<llm::Settings> openai_settings(bool require_key = true);

}  // namespace vellumor::interfaces::providers
