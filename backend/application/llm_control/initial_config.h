#pragma once

#include "infrastructure/config/model_environment.h"
#include "infrastructure/llm/profiles/llm_profile.h"

namespace vellumor::application {

// The configuration of a fresh install (also what an empty save stores):
// three default profiles, the first active, seeded from the model
// environment variables by the first rule that fits (Anthropic, OpenAI,
// Gemini, Ark).
llm::LLMControlConfig initial_config(const config::LLMEnvironmentSettings& environment);
inline llm::LLMControlConfig initial_config() {
  return initial_config(config::LLMEnvironmentSettings::from_env());
}

// The default endpoint of the Ark preset.
inline constexpr const char* kArkDefaultBaseUrl = "https://ark.cn-beijing.volces.com/api/v3";

}  // namespace vellumor::application
