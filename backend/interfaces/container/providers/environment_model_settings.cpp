/*
 * Turns the model variables of the backend settings into llm::Settings for two providers. The
 * small readers give a key or base URL, with an empty string reported as nullopt; the two settings
 * functions check the key first and then pass everything through settings_with, which validates
 * before returning.
 */
#include "interfaces/container/providers/environment_model_settings.h"

#include <stdexcept>

#include "interfaces/settings.h"

namespace vellumor::interfaces::providers {

namespace {

std::optional<std::string> present(const std::string& value) {
  if (value.empty()) return std::nullopt;
  return value;
}

llm::Settings settings_with(std::string key, std::optional<std::string> base_url,
                            std::string default_model) {
  llm::Settings settings;
  settings.api_key = std::move(key);
  settings.base_url = std::move(base_url);
  settings.default_model = std::move(default_model);
  // Validation runs on the completed settings, so whatever it throws reaches the caller even when
  // require_key is false.
  settings.validate();
  return settings;
}

}  // namespace

std::optional<std::string> anthropic_api_key() {
  const auto llm = get_backend_settings().llm;
  // The API key wins when both are set; the token counts only while the key is empty.
  if (!llm.anthropic_api_key.empty()) return llm.anthropic_api_key;
  return present(llm.anthropic_auth_token);
}

std::optional<std::string> anthropic_base_url() {
  return present(get_backend_settings().llm.anthropic_base_url);
}

std::optional<llm::Settings> anthropic_settings(bool require_key) {
  auto key = anthropic_api_key();
  if (!key) {
    if (require_key) throw std::invalid_argument(kAnthropicKeyMissing);
    return std::nullopt;
  }
  return settings_with(std::move(*key), anthropic_base_url(),
                       get_backend_settings().llm.writing_model);
}

std::optional<std::string> openai_api_key() {
  return present(get_backend_settings().llm.openai_api_key);
}

std::optional<std::string> openai_base_url() {
  return present(get_backend_settings().llm.openai_base_url);
}

std::optional<llm::Settings> openai_settings(bool require_key) {
  auto key = openai_api_key();
  if (!key) {
    if (require_key) throw std::invalid_argument(kOpenAIKeyMissing);
    return std::nullopt;
  }
  const auto llm = get_backend_settings().llm;
  // With an empty writing_model and an ark_model of "m1" the default model is "m1"; the Anthropic
  // path has no such second choice.
  return settings_with(std::move(*key), openai_base_url(),
                       llm.writing_model.empty() ? llm.ark_model : llm.writing_model);
}

}  // namespace vellumor::interfaces::providers
