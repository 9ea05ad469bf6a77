#pragma once

#include <optional>
#include <string_view>

#include "domain/ports/llm_service.h"
#include "infrastructure/llm/provider_settings.h"

namespace vellumor::llm {

// A concrete language-model provider: the port plus what the dynamic service
// needs to know about it. Providers are shared (std::shared_ptr) between the
// provider cache and the calls running on them; every provider may be called
// from many threads at once.
class ModelProvider : public domain::LLMService {
 public:
  // The provider's kind as traces name it: "OpenAIProvider", "AnthropicProvider",
  // "GeminiProvider" or "MockProvider".
  virtual std::string_view provider_label() const = 0;

  // stream_generate, returning the token usage the vendor reported in the
  // stream: nullopt when it sent none, or when the sink stopped the stream.
  // The providers that read usage override it (and stream_generate calls it).
  virtual std::optional<domain::TokenUsage> stream_generate_counted(
      const domain::Prompt& prompt, const domain::GenerationConfig& config,
      const domain::TextSink& sink) {
    stream_generate(prompt, config, sink);
    return std::nullopt;
  }

  // The provider's settings, or null for a provider without any (the mock).
  virtual const Settings* settings() const { return nullptr; }

  // Drops the provider's kept connections. Calls still running finish; the
  // provider stays usable. Never throws.
  virtual void aclose() {}
};

// Base of the providers built from a connection profile.
class BaseProvider : public ModelProvider {
 public:
  explicit BaseProvider(Settings settings) : settings_(std::move(settings)) {}

  const Settings* settings() const override { return &settings_; }

 protected:
  // Immutable after construction.
  const Settings settings_;
};

}  // namespace vellumor::llm
