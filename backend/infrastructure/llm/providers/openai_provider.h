#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "infrastructure/llm/answer_end.h"
#include "infrastructure/llm/http/http_client.h"
#include "infrastructure/llm/model_provider.h"

namespace vellumor::llm {

// Provider for endpoints that speak the OpenAI HTTP API. Prefers the Responses
// API and falls back to Chat Completions for base URLs that refuse it; both
// decisions (Responses unsupported, JSON schema unsupported) are remembered
// per base URL for the life of the process.
//
// Thread safe: calls share the provider's HTTP client.
class OpenAIProvider final : public BaseProvider {
 public:
  // Throws std::invalid_argument "API key is required for OpenAIProvider"
  // when the settings carry no key.
  explicit OpenAIProvider(Settings settings);

  // Sets the answer's finish reason. Throws AnswerRefusedError for a refusal
  // (`message.refusal`, a refusal part), and for an answer without text the
  // failure its stop reason names (a policy stop, a limit spent on reasoning)
  // before it would be asked again as a stream; EmptyAnswerError when no
  // reason says why, std::invalid_argument for a missing model id, and
  // "Failed to generate text: …" for endpoint and transport failures.
  domain::GenerationResult generate(const domain::Prompt& prompt,
                                    const domain::GenerationConfig& config) override;

  // Falls back from Responses to Chat Completions only before the first
  // piece. Throws "Failed to stream text: …"; a stream that breaks after text
  // was delivered throws StreamInterruptedError, one that stopped at the
  // token limit or ended without closing AnswerCutOffError, one refused or
  // stopped by the vendor's policy AnswerRefusedError; an answer without any
  // text and without a reason for it throws EmptyAnswerError. Chat streams ask
  // for their usage (`stream_options.include_usage`) unless the endpoint
  // refused the field once (then asked again without it, for good) or the
  // profile's extra body sets it (null leaves it out).
  void stream_generate(const domain::Prompt& prompt, const domain::GenerationConfig& config,
                       const domain::TextSink& sink) override {
    stream_generate_counted(prompt, config, sink);
  }
  // The usage of the stream's closing events (see model_provider.h).
  std::optional<domain::TokenUsage> stream_generate_counted(const domain::Prompt& prompt,
                                                            const domain::GenerationConfig& config,
                                                            const domain::TextSink& sink) override;

  std::string_view provider_label() const override { return "OpenAIProvider"; }
  void aclose() override { client_.close(); }

 private:
  // Key of the process-wide chat-fallback set: the base URL as configured.
  std::string base_key() const;
  // Key of the process-wide schema-downgrade set: trailing "/" removed.
  std::string schema_key() const;
  bool responses_allowed() const;

  HttpRequest make_request(std::string_view path, const nlohmann::ordered_json& body,
                           bool stream) const;
  nlohmann::ordered_json responses_body(const domain::Prompt& prompt,
                                        const domain::GenerationConfig& config, bool stream) const;
  nlohmann::ordered_json chat_body(const domain::Prompt& prompt,
                                   const domain::GenerationConfig& config, bool stream) const;

  domain::GenerationResult generate_via_responses(const domain::Prompt& prompt,
                                                  const domain::GenerationConfig& config);
  domain::GenerationResult generate_via_chat(const domain::Prompt& prompt,
                                             const domain::GenerationConfig& config);
  domain::GenerationResult generate_via_stream(const nlohmann::ordered_json& chat_request);

  // Stream helpers: deliver non-empty texts to `deliver`; return false when
  // the caller stopped the stream.
  // False when `deliver` stopped the stream; `end` learns how the answer ended.
  bool stream_responses(const nlohmann::ordered_json& body, StreamEnd& end,
                        const std::function<bool(const std::string&)>& deliver);
  bool stream_chat(const nlohmann::ordered_json& body, StreamEnd& end,
                   const std::function<bool(const std::string&)>& deliver);

  HttpClient client_;
};

// The process-wide memory of the provider, for tests: whether `base_key` is
// in the chat-fallback set and whether `schema_key` is in the schema-downgrade set.
bool openai_chat_fallback_contains(const std::string& base_key);
bool openai_schema_downgrade_contains(const std::string& schema_key);

}  // namespace vellumor::llm
