#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "domain/ports/llm_service.h"
#include "infrastructure/llm/model_provider.h"
#include "infrastructure/llm/profiles/llm_profile.h"
#include "infrastructure/llm/provider_factory.h"

namespace vellumor::llm {

class TraceRecorder;

// The door of every model call of the process: on each call it reads the
// active profile, reuses the cached provider while the profile's key
// settings stay the same, fills the caller's neutral config values from the
// profile, and records a request span and a response or error span.
//
// Thread safe: one instance serves every concurrent call. The cache lookup
// and replacement are one step under mu_; the provider call runs outside it,
// and a replaced provider lives on (shared ownership) for the calls still
// running on it.
class DynamicLLMService final : public domain::LLMService {
 public:
  // `factory` (and `recorder`, when given; else the process-wide recorder)
  // must outlive the service.
  explicit DynamicLLMService(LLMProviderFactory& factory, TraceRecorder* recorder = nullptr);
  DynamicLLMService(const DynamicLLMService&) = delete;
  DynamicLLMService& operator=(const DynamicLLMService&) = delete;

  // Failures of reading the configuration or building a provider propagate
  // before any span; provider failures propagate unchanged after the error span.
  domain::GenerationResult generate(const domain::Prompt& prompt,
                                    const domain::GenerationConfig& config) override;

  // Pieces are passed on as they arrive. A caller that stops early (sink
  // returns false, or its cancel token) leaves only the request span.
  void stream_generate(const domain::Prompt& prompt, const domain::GenerationConfig& config,
                       const domain::TextSink& sink) override;

  // Closes the cached provider's connections and empties the cache. The
  // service stays usable. Never throws.
  void aclose();

  // The provider the next call would use (building it when the key changed).
  std::shared_ptr<ModelProvider> resolve_provider();

 private:
  TraceRecorder& recorder() const;

  // Immutable after construction.
  LLMProviderFactory& factory_;
  TraceRecorder* recorder_;

  std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<ModelProvider> cached_provider_;
  std::optional<std::string> cached_key_;
};

// The cache key of a resolved profile: protocol, base URL without trailing
// "/", model, first 8 key characters, temperature, max tokens, timeout and
// the legacy flag, joined by "|"; a fixed marker without "|" for none.
std::string make_cache_key(const std::optional<LLMProfile>& resolved);

// The caller's config with its neutral values (model "", 16000 tokens,
// temperature 1.0) replaced by the provider's defaults; unchanged for a
// provider without settings.
domain::GenerationConfig merge_config(const ModelProvider& provider,
                                      const domain::GenerationConfig& config);

// A thin text client over a model service: plain prompt texts with a fixed
// system text.
class LLMClient {
 public:
  // `service` must outlive the client.
  explicit LLMClient(domain::LLMService& service) : service_(service) {}

  struct Options {
    std::optional<std::string> model;
    std::optional<int> max_tokens;
    std::optional<double> temperature;
  };

  // The generated text. Throws the Prompt errors for a blank text.
  std::string generate(const std::string& prompt_text, const Options& options);
  std::string generate(const std::string& prompt_text) { return generate(prompt_text, Options{}); }

  void stream_generate(const std::string& prompt_text, const Options& options,
                       const domain::TextSink& sink);

 private:
  domain::GenerationConfig config_from(const Options& options) const;

  domain::LLMService& service_;
};

inline constexpr const char* kLLMClientSystemText = "你是一个专业的小说创作助手。";

}  // namespace vellumor::llm
