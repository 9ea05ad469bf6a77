/*
 * Sends model calls to the provider of the active profile and traces them. A call resolves the
 * provider, from the cache or newly built, merges the caller's config with the provider's
 * settings, records a request span, runs the provider and passes the answer through the gate of
 * answer_gate.h; later spans name the request span as their parent. The merge has to come before
 * the trace is opened, since the spans show the merged values. The cached provider and its key are
 * shared between calls under the mutex, while the state of a running call stays in its locals.
 * LLMClient puts a plain text interface over a service.
 */
#include "infrastructure/llm/dynamic_llm_service.h"

#include <chrono>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "infrastructure/llm/answer_gate.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/profiles/presets.h"
#include "infrastructure/llm/prose_continuation.h"
#include "infrastructure/llm/secrets/key_mask.h"
#include "infrastructure/llm/trace/trace_recorder.h"
#include "infrastructure/llm/trace/trace_values.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::llm {

using domain::GenerationConfig;
using domain::GenerationResult;
using domain::Prompt;
using nlohmann::ordered_json;

namespace {

auto dynamic_llm_service_log() {
  static auto instance = logging::get_logger("llm.dynamic");
  return instance;
}

// A real key holds at least seven "|" separators, so this marker cannot equal one.
constexpr const char* kNoProfileKey = "<no-active-profile>";
constexpr double kNeutralTemperature = 1.0;

std::string generation_profile_label(const ModelProvider& provider) {
  const Settings* settings = provider.settings();
  if (settings != nullptr && settings->provider_name && !settings->provider_name->empty()) {
    return *settings->provider_name;
  }
  return std::string(provider.provider_label());
}

std::string model_label(const ModelProvider& provider, const GenerationConfig& merged) {
  if (!merged.model.empty()) return merged.model;
  const Settings* settings = provider.settings();
  return settings != nullptr ? settings->default_model : "";
}

// An absent protocol, base URL or response format is written as null, so those keys are present
// for each call; "stream" appears just for streamed ones. The settings' API key is left out.
ordered_json request_metadata(const ModelProvider& provider, const GenerationConfig& merged,
                              bool stream) {
  const Settings* settings = provider.settings();
  ordered_json metadata = ordered_json::object();
  metadata["provider"] = provider.provider_label();
  metadata["protocol"] =
      settings && settings->protocol ? ordered_json(*settings->protocol) : ordered_json(nullptr);
  metadata["base_url"] =
      settings && settings->base_url ? ordered_json(*settings->base_url) : ordered_json(nullptr);
  metadata["temperature"] = merged.temperature;
  metadata["max_tokens"] = merged.max_tokens;
  metadata["response_format"] =
      merged.response_format ? *merged.response_format : ordered_json(nullptr);
  if (stream) metadata["stream"] = true;
  return metadata;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started)
      .count();
}

// What the spans of one call share.
struct CallTrace {
  TracePtr context;
  std::string request_span_id;
  std::string model;
  std::string profile_label;
  // Taken once when the call opens. Each span gets a copy, so what one adds, such as "stage", does
  // not show up in another.
  ordered_json metadata;

  SpanFields base_fields() const {
    SpanFields fields;
    fields.node_type = "llm";
    fields.model = model;
    fields.generation_profile = profile_label;
    return fields;
  }
};

// Records the request span before returning, thus before the provider is asked: a call that is
// cancelled or stopped later still leaves a trace of what was requested. base_fields() reads the
// model and the profile label, so these are filled in first.
CallTrace open_call_trace(TraceRecorder& recorder, const ModelProvider& provider,
                          const Prompt& prompt, const GenerationConfig& merged, bool stream) {
  CallTrace call;
  TraceContext::Options options;
  options.operation = stream ? "llm_stream_generate" : "llm_generate";
  options.metadata = ordered_json{
      {"entry", stream ? "DynamicLLMService.stream_generate" : "DynamicLLMService.generate"}};
  call.context = ensure_trace(options);
  call.request_span_id = TraceContext::new_span_id(stream ? "llm-stream-request" : "llm-request");
  call.model = model_label(provider, merged);
  call.profile_label = generation_profile_label(provider);
  call.metadata = request_metadata(provider, merged, stream);

  SpanRequest request;
  request.phase = "llm_request";
  request.trace_context = call.context;
  request.span_id = call.request_span_id;
  request.fields = call.base_fields();
  request.fields.prompt_hash = content_hash(prompt_to_hash_payload(prompt));
  request.fields.prompt_preview = prompt_preview(prompt);
  request.fields.prompt_full = prompt_to_hash_payload(prompt);
  request.fields.metadata = call.metadata;
  recorder.record_span(std::move(request));
  return call;
}

void record_error(TraceRecorder& recorder, const CallTrace& call, const ModelProvider& provider,
                  const std::exception& error, std::int64_t latency, const char* stage) {
  SpanRequest request;
  request.phase = "error";
  request.trace_context = call.context;
  request.parent_span_id = call.request_span_id;
  request.fields = call.base_fields();
  request.fields.latency_ms = latency;
  // Traces never hold a key, even one an endpoint quoted in its refusal.
  const Settings* settings = provider.settings();
  request.fields.error = settings && settings->api_key
                             ? redact_secret(error.what(), *settings->api_key)
                             : std::string(error.what());
  request.fields.metadata = call.metadata;
  request.fields.metadata["stage"] = stage;
  recorder.record_span(std::move(request));
}

// A stream whose vendor reported no usage: one token per character of the
// prompt and of the answer, the span saying it is an estimate.
domain::TokenUsage estimated_usage(const Prompt& prompt, std::size_t answer_chars) {
  // Lengths are in code points, not bytes, so a Chinese character of three UTF-8 bytes counts as
  // one token. A system text of 10 characters, a user text of 20 and an answer of 5 give 30 input
  // and 5 output tokens.
  const auto prompt_chars =
      text::code_point_length(prompt.system()) + text::code_point_length(prompt.user());
  return domain::TokenUsage(static_cast<std::int64_t>(prompt_chars),
                            static_cast<std::int64_t>(answer_chars));
}

// `usage_source` ("vendor", "estimated") goes into the span's metadata when given.
void record_response(TraceRecorder& recorder, const CallTrace& call, const std::string& content,
                     const std::string& preview, std::int64_t latency,
                     std::optional<domain::TokenUsage> usage, std::size_t content_length,
                     const char* usage_source = nullptr) {
  SpanRequest request;
  request.phase = "llm_response";
  request.trace_context = call.context;
  request.parent_span_id = call.request_span_id;
  request.fields = call.base_fields();
  request.fields.response_hash = content_hash(content);
  request.fields.response_preview = preview_text(preview);
  request.fields.response_full = content;
  if (usage) {
    request.fields.token_input = usage->input_tokens();
    request.fields.token_output = usage->output_tokens();
  }
  request.fields.latency_ms = latency;
  request.fields.metadata = call.metadata;
  request.fields.metadata["content_length"] = content_length;
  if (usage_source != nullptr) request.fields.metadata["usage_source"] = usage_source;
  recorder.record_span(std::move(request));
}

}  // namespace

std::string make_cache_key(const std::optional<LLMProfile>& resolved) {
  if (!resolved) return kNoProfileKey;
  // All slashes at the end are dropped, so a base URL ending in "/v1//" and the same one ending in
  // "/v1" give one key and share a provider.
  std::string base_url = resolved->base_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  std::string key_head = text::head(resolved->api_key, 8);
  // A change in a value that is part of this string makes the next call miss the cache and build a
  // new provider. A further setting that providers read when they are built has to be added here,
  // or the cached provider goes on with the old value.
  return resolved->protocol + "|" + base_url + "|" + text::strip(resolved->model) + "|" + key_head +
         "|" + text::float_text(resolved->temperature) + "|" +
         std::to_string(resolved->max_tokens) + "|" + std::to_string(resolved->timeout_seconds) +
         "|" + (resolved->use_legacy_chat_completions ? "True" : "False");
}

GenerationConfig merge_config(const ModelProvider& provider, const GenerationConfig& config) {
  const Settings* settings = provider.settings();
  if (settings == nullptr) return config;
  std::string model = config.model.empty() ? settings->default_model : config.model;
  // A limit equal to the default constant counts as not set. With a provider default of 8000, a
  // caller's 16000 becomes 8000, while 4000 stays 4000.
  int max_tokens = config.max_tokens == domain::kDefaultMaxOutputTokens
                       ? settings->default_max_tokens
                       : config.max_tokens;
  double temperature = config.temperature == kNeutralTemperature ? settings->default_temperature
                                                                 : config.temperature;
  // Only these four values are carried over. continue_cut_prose is not, so it has to be acted on
  // before the merge, as both service methods do.
  return GenerationConfig(std::move(model), max_tokens, temperature, config.response_format);
}

DynamicLLMService::DynamicLLMService(LLMProviderFactory& factory, TraceRecorder* recorder)
    : factory_(factory), recorder_(recorder) {}

TraceRecorder& DynamicLLMService::recorder() const {
  return recorder_ ? *recorder_ : get_trace_recorder();
}

std::shared_ptr<ModelProvider> DynamicLLMService::resolve_provider() {
  std::optional<LLMProfile> profile = factory_.source().resolve_active_profile();
  const std::string key = make_cache_key(profile);
  std::lock_guard lock(mu_);
  if (cached_provider_ && cached_key_ == key) return cached_provider_;
  // Calls still running on the old provider keep it alive; its connections
  // go when the last of them ends.
  cached_provider_.reset();
  // Provider and key are both cleared before the build: if create_from_profile throws, the cache
  // is left empty and the next call tries again.
  cached_key_.reset();
  // Built while mu_ is held, so concurrent calls that see the same new profile wait for the lock
  // and then share one provider instead of building one each.
  auto provider = factory_.create_from_profile(profile);
  cached_provider_ = provider;
  cached_key_ = key;
  VLOG_DEBUG(dynamic_llm_service_log(), "Provider 缓存未命中，创建新实例: protocol={} model={}",
             profile ? profile->protocol : "?", profile ? profile->model : "?");
  return provider;
}

GenerationResult DynamicLLMService::generate(const Prompt& prompt, const GenerationConfig& config) {
  // Each part of a continued answer is a call of its own, traced as such.
  if (config.continue_cut_prose) return generate_continued_prose(*this, prompt, one_part(config));
  auto provider = resolve_provider();
  GenerationConfig merged = merge_config(*provider, config);
  TraceRecorder& spans = recorder();
  CallTrace call = open_call_trace(spans, *provider, prompt, merged, /*stream=*/false);
  const auto started = std::chrono::steady_clock::now();
  try {
    GenerationResult result = provider->generate(prompt, merged);
    // The span keeps the answer as the model wrote it; the caller gets it cleaned.
    record_response(spans, call, result.content, result.content, elapsed_ms(started),
                    result.token_usage, text::code_point_length(result.content));
    try {
      // accept_answer takes the result over, so the response span has to be recorded before this
      // line. An answer rejected here therefore already has its response span.
      return accept_answer(std::move(result));
    } catch (const std::exception& error) {
      record_error(spans, call, *provider, error, elapsed_ms(started), "answer.accept");
      throw;
    }
  } catch (const RequestCancelled&) {
    // Handlers are tried in order, so a cancelled call leaves here before record_error is reached
    // and is not traced as a failure.
    throw;
  } catch (const std::exception& error) {
    record_error(spans, call, *provider, error, elapsed_ms(started), "provider.generate");
    throw;
  }
}

void DynamicLLMService::stream_generate(const Prompt& prompt, const GenerationConfig& config,
                                        const domain::TextSink& sink) {
  if (config.continue_cut_prose)
    return stream_continued_prose(*this, prompt, one_part(config), sink);
  auto provider = resolve_provider();
  GenerationConfig merged = merge_config(*provider, config);
  TraceRecorder& spans = recorder();
  CallTrace call = open_call_trace(spans, *provider, prompt, merged, /*stream=*/true);
  const auto started = std::chrono::steady_clock::now();

  // Collects the pieces that come out of the gate, so unlike in generate() the response span holds
  // the cleaned answer and not the raw one.
  std::string full;
  std::string preview;
  std::size_t preview_chars = 0;
  std::size_t char_count = 0;
  bool stopped = false;
  std::optional<domain::TokenUsage> reported;
  try {
    stream_accepted_answer(
        [&](const domain::TextSink& raw) {
          reported = provider->stream_generate_counted(prompt, merged, raw);
        },
        [&](std::string_view piece) {
          if (!piece.empty()) {
            full.append(piece);
            const std::size_t piece_chars = text::code_point_length(piece);
            char_count += piece_chars;
            // The test looks at the count before the piece, so the preview may overshoot by part
            // of one piece. With a limit of 100 and 95 characters held, a piece of 30 is still
            // added whole, making 125, and later pieces are skipped.
            if (preview_chars < kDefaultPreviewChars) {
              preview.append(piece);
              preview_chars += piece_chars;
            }
          }
          if (!sink(piece)) {
            // stream_accepted_answer returns quietly when the sink stops it, so this flag is the
            // one sign left that the answer may be incomplete.
            stopped = true;
            return false;
          }
          return true;
        });
  } catch (const RequestCancelled&) {
    throw;
  } catch (const std::exception& error) {
    // An exception raised after the caller stopped is still passed on, but not traced as a failure
    // of the provider.
    if (!stopped)
      record_error(spans, call, *provider, error, elapsed_ms(started), "provider.stream_generate");
    throw;
  }
  if (stopped) return;
  // The estimate uses char_count, which covers the cleaned text, so reasoning that the gate
  // removed is not in the estimated output.
  record_response(spans, call, full, preview, elapsed_ms(started),
                  reported ? reported : estimated_usage(prompt, char_count), char_count,
                  reported ? "vendor" : "estimated");
}

void DynamicLLMService::aclose() {
  std::shared_ptr<ModelProvider> provider;
  {
    // Only the handover happens under the lock. Closing runs outside it, so slow connections do
    // not hold up calls that resolve a provider meanwhile.
    std::lock_guard lock(mu_);
    provider = std::move(cached_provider_);
    cached_provider_.reset();
    cached_key_.reset();
  }
  if (!provider) return;
  try {
    provider->aclose();
  } catch (const std::exception& error) {
    VLOG_DEBUG(dynamic_llm_service_log(), "关闭 Provider 时出现可忽略异常: {}", error.what());
  }
}

GenerationConfig LLMClient::config_from(const Options& options) const {
  // A service without settings of its own (the dynamic service) leaves the
  // model empty and the temperature neutral, so the active profile fills them.
  const auto* provider = dynamic_cast<const ModelProvider*>(&service_);
  const Settings* settings = provider ? provider->settings() : nullptr;
  std::string model = options.model.value_or(settings ? settings->default_model : "");
  // The token limit follows the same rule: kDefaultMaxOutputTokens is the value that
  // merge_config() replaces with the provider's default.
  int max_tokens = options.max_tokens.value_or(settings ? settings->default_max_tokens
                                                        : domain::kDefaultMaxOutputTokens);
  double temperature = options.temperature.value_or(settings ? settings->default_temperature : 1.0);
  return GenerationConfig(std::move(model), max_tokens, temperature);
}

std::string LLMClient::generate(const std::string& prompt_text, const Options& options) {
  // Built before the service is called, so a blank text fails without leaving a span.
  Prompt prompt(kLLMClientSystemText, prompt_text);
  return service_.generate(prompt, config_from(options)).content;
}

void LLMClient::stream_generate(const std::string& prompt_text, const Options& options,
                                const domain::TextSink& sink) {
  Prompt prompt(kLLMClientSystemText, prompt_text);
  service_.stream_generate(prompt, config_from(options), sink);
}

}  // namespace vellumor::llm
