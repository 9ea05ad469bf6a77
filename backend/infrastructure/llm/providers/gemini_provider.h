#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "infrastructure/llm/http/http_client.h"
#include "infrastructure/llm/model_provider.h"

namespace vellumor::llm {

// Provider for the Gemini generateContent / streamGenerateContent methods.
// The key travels in the "x-goog-api-key" header, so no request address holds
// it; failures reach the caller unwrapped and never quote the address.
//
// Thread safe: calls share the provider's HTTP client.
class GeminiProvider final : public BaseProvider {
 public:
  // Throws std::invalid_argument "API key is required for GeminiProvider".
  explicit GeminiProvider(Settings settings);

  // Throws HttpStatusError for a status outside 2xx, HttpTransportError,
  // EndpointError for a body that is not JSON, std::runtime_error "Gemini
  // returned empty content", std::invalid_argument for a missing model id.
  domain::GenerationResult generate(const domain::Prompt& prompt,
                                    const domain::GenerationConfig& config) override;

  // Thought parts are skipped. A stream without any text fails with "Gemini
  // returned empty content"; one that breaks after text throws
  // StreamInterruptedError.
  void stream_generate(const domain::Prompt& prompt, const domain::GenerationConfig& config,
                       const domain::TextSink& sink) override {
    stream_generate_counted(prompt, config, sink);
  }
  // The usage of the stream's closing events (see model_provider.h).
  std::optional<domain::TokenUsage> stream_generate_counted(const domain::Prompt& prompt,
                                                            const domain::GenerationConfig& config,
                                                            const domain::TextSink& sink) override;

  std::string_view provider_label() const override { return "GeminiProvider"; }
  void aclose() override { client_.close(); }

 private:
  HttpRequest build_request(const domain::Prompt& prompt, const domain::GenerationConfig& config,
                            bool stream) const;

  // Immutable after construction.
  std::string base_;

  HttpClient client_;
};

namespace gemini {

// Joined text of the non-thought parts of every candidate of one answer.
std::string extract_text(const nlohmann::json& response);

// Text of one stream event: its "data:" lines joined; a list of answers gives
// their joined texts. "" for "[DONE]", empty or non-JSON data. Throws
// EndpointError with the upstream's message for an {"error": ...} event.
std::string parse_sse_event(std::string_view event);

}  // namespace gemini

}  // namespace vellumor::llm
