#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "infrastructure/llm/http/http_client.h"
#include "infrastructure/llm/model_provider.h"

namespace vellumor::llm {

// Provider for the Anthropic Messages API and gateways that imitate it.
// Streams read the raw event stream with a tolerant parser first; when that
// path fails before any text, or yields none, they stream once more through
// the strict API client.
//
// Thread safe: calls share the provider's two HTTP clients.
class AnthropicProvider final : public BaseProvider {
 public:
  // Throws std::invalid_argument "API key is required for AnthropicProvider".
  explicit AnthropicProvider(Settings settings);

  // Throws std::runtime_error "API returned empty content", "API returned no
  // text content", and "Failed to generate text: …" for every other failure
  // (refusals, transport, a missing model id).
  domain::GenerationResult generate(const domain::Prompt& prompt,
                                    const domain::GenerationConfig& config) override;

  // Throws "Failed to stream text: …", "Both streaming paths produced zero
  // output for model=…", and StreamInterruptedError when a stream breaks
  // after text was delivered.
  void stream_generate(const domain::Prompt& prompt, const domain::GenerationConfig& config,
                       const domain::TextSink& sink) override {
    stream_generate_counted(prompt, config, sink);
  }
  // The usage of the stream's closing events (see model_provider.h).
  std::optional<domain::TokenUsage> stream_generate_counted(const domain::Prompt& prompt,
                                                            const domain::GenerationConfig& config,
                                                            const domain::TextSink& sink) override;

  std::string_view provider_label() const override { return "AnthropicProvider"; }
  void aclose() override;

  // The base both request paths use: trailing "/" and a final "/v1" removed;
  // the official root when the settings name none.
  const std::string& base() const { return base_; }

 private:
  nlohmann::ordered_json message_request(const domain::Prompt& prompt,
                                         const domain::GenerationConfig& config, bool stream) const;
  HttpRequest messages_request(const nlohmann::ordered_json& body, bool stream) const;

  // Immutable after construction.
  std::string base_;

  HttpClient api_client_;  // non-streamed calls and the fallback stream; retries
  HttpClient raw_client_;  // the raw event stream; no retries
};

// The fixed client identification sent as "User-Agent".
inline constexpr std::string_view kClientUserAgent = "vellumor/1.0";

}  // namespace vellumor::llm
