/*
 * Picks and builds the provider for a connection profile. The lookups by active profile and by id
 * both end in create_from_profile, which resolves the profile against its preset, falls back to
 * the mock if key or model is missing, and otherwise converts it to validated Settings for the
 * provider of its protocol. The factory keeps no state besides the reference to its source.
 */
#include "infrastructure/llm/provider_factory.h"

#include "common/text/unicode.h"
#include "infrastructure/llm/profiles/presets.h"
#include "infrastructure/llm/providers/anthropic_provider.h"
#include "infrastructure/llm/providers/gemini_provider.h"
#include "infrastructure/llm/providers/mock_provider.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::llm {

namespace {

auto provider_factory_log() {
  static auto instance = logging::get_logger("llm.factory");
  return instance;
}

}  // namespace

Settings settings_from_profile(const LLMProfile& resolved) {
  Settings settings;
  // A blank base URL leaves the setting absent instead of storing empty text.
  if (auto base = normalize_base_url(resolved.protocol, resolved.base_url))
    settings.base_url = *base;
  settings.default_model = resolved.model;
  settings.default_temperature = resolved.temperature;
  settings.default_max_tokens = resolved.max_tokens;
  settings.api_key = resolved.api_key;
  settings.timeout_seconds = resolved.timeout_seconds;
  settings.extra_headers = resolved.extra_headers;
  settings.extra_query = resolved.extra_query;
  settings.extra_body = resolved.extra_body;
  settings.provider_name = resolved.name;
  settings.protocol = resolved.protocol;
  settings.use_legacy_chat_completions = resolved.use_legacy_chat_completions;
  // Throws std::invalid_argument on values out of range. It also replaces the token limit copied
  // above with the fixed default, so the profile's own number just has to be positive.
  settings.validate();
  return settings;
}

std::shared_ptr<ModelProvider> LLMProviderFactory::create_from_profile(
    const std::optional<LLMProfile>& profile) const {
  if (!profile) return std::make_shared<MockProvider>();
  LLMProfile resolved = resolve_profile(*profile);
  // Checked before the settings are built, so an incomplete profile gives the mock even if its
  // temperature or timeout would fail validation.
  if (text::is_blank(resolved.api_key) || text::is_blank(resolved.model))
    return std::make_shared<MockProvider>();
  Settings settings = settings_from_profile(resolved);
  if (resolved.protocol == kProtocolAnthropic)
    return std::make_shared<AnthropicProvider>(std::move(settings));
  if (resolved.protocol == kProtocolGemini)
    return std::make_shared<GeminiProvider>(std::move(settings));
  // Any protocol other than the two above is treated as OpenAI-compatible.
  return std::make_shared<OpenAIProvider>(std::move(settings));
}

std::shared_ptr<ModelProvider> LLMProviderFactory::create_active_provider() const {
  return create_from_profile(source_.resolve_active_profile());
}

std::shared_ptr<ModelProvider> LLMProviderFactory::create_from_profile_id(
    std::string_view profile_id) const {
  std::optional<LLMProfile> found;
  try {
    for (const auto& profile : source_.get_config().profiles) {
      if (profile.id == profile_id) {
        // Copied because the configuration is a temporary that ends with the loop.
        found = profile;
        break;
      }
    }
  } catch (const std::exception& error) {
    VLOG_WARN(provider_factory_log(), "读取 LLM 配置失败，使用 MockProvider: {}", error.what());
  }
  // Outside the try block on purpose of scope: a failed read becomes the mock, but errors from
  // building the provider reach the caller.
  return create_from_profile(found);
}

}  // namespace vellumor::llm
