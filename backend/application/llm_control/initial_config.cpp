/*
 * Builds the starting set of model profiles from environment settings. Three profiles are prepared
 * with their defaults, then a single chain of conditions fills at most one of them with a key,
 * address and model and decides which is active. With no usable key the set is still complete,
 * with the keyless OpenAI-compatible profile active.
 */
#include "application/llm_control/initial_config.h"

#include "infrastructure/llm/profiles/presets.h"

namespace vellumor::application {

using llm::LLMControlConfig;
using llm::LLMProfile;

LLMControlConfig initial_config(const config::LLMEnvironmentSettings& environment) {
  LLMProfile openai;
  openai.id = "openai-compatible-default";
  openai.name = "OpenAI 兼容 / 国产通用";
  openai.preset_key = "custom-openai-compatible";
  openai.protocol = llm::kProtocolOpenAI;

  LLMProfile claude;
  claude.id = "claude-official-default";
  claude.name = "Claude / Anthropic";
  claude.preset_key = "claude-official";
  claude.protocol = llm::kProtocolAnthropic;
  // The lookup result is dereferenced directly, so the preset table must keep the key
  // "claude-official"; the same holds for "gemini-official" below.
  claude.base_url = llm::find_preset("claude-official")->default_base_url;

  LLMProfile gemini;
  gemini.id = "gemini-official-default";
  gemini.name = "Gemini / Google";
  gemini.preset_key = "gemini-official";
  gemini.protocol = llm::kProtocolGemini;
  gemini.base_url = llm::find_preset("gemini-official")->default_base_url;

  std::string active = openai.id;
  const std::string& provider = environment.provider;
  // The API key takes precedence over the auth token when both are set.
  const std::string anthropic_key = !environment.anthropic_api_key.empty()
                                        ? environment.anthropic_api_key
                                        : environment.anthropic_auth_token;
  // A named provider limits the first two branches only. With provider "openai" and just an
  // Anthropic and a Gemini key, both are passed over and the Gemini branch is taken.
  if (!anthropic_key.empty() && (provider == "anthropic" || provider.empty())) {
    claude.api_key = anthropic_key;
    if (!environment.anthropic_base_url.empty()) claude.base_url = environment.anthropic_base_url;
    if (!environment.anthropic_model.empty()) claude.model = environment.anthropic_model;
    active = claude.id;
  } else if (!environment.openai_api_key.empty() && (provider == "openai" || provider.empty())) {
    openai.name = "OpenAI / 兼容网关";
    // Without an own address this is the official service; with one it is treated as a compatible
    // gateway.
    openai.preset_key =
        environment.openai_base_url.empty() ? "openai-official" : "custom-openai-compatible";
    openai.api_key = environment.openai_api_key;
    openai.base_url = environment.openai_base_url;
    openai.model = environment.openai_model;
  } else if (!environment.gemini_api_key.empty()) {
    gemini.api_key = environment.gemini_api_key;
    if (!environment.gemini_base_url.empty()) gemini.base_url = environment.gemini_base_url;
    if (!environment.gemini_model.empty()) gemini.model = environment.gemini_model;
    active = gemini.id;
  } else if (!environment.ark_api_key.empty()) {
    // Ark reuses the OpenAI-compatible profile, which is already the active one, so `active` needs
    // no change.
    openai.name = "豆包 / Ark";
    openai.preset_key = "doubao-ark";
    openai.api_key = environment.ark_api_key;
    openai.base_url =
        environment.ark_base_url.empty() ? kArkDefaultBaseUrl : environment.ark_base_url;
    openai.model = environment.ark_model;
  }

  LLMControlConfig config;
  config.profiles = {openai, claude, gemini};
  config.active_profile_id = active;
  config.endpoint_mode = "unified";
  return config;
}

}  // namespace vellumor::application
