/*
 * Sends prompts to a Messages endpoint, either as one request with a whole answer or as a stream
 * handed piece by piece to a sink. Both ways share messages_request for the address and headers.
 * Streaming has two stages: the raw client with the tolerant parser, which waits and retries on a
 * transient error, then the API client with the strict parser. The text delivered so far steers it
 * all: once a piece has reached the sink, no retry or second stage may start, because the caller
 * would get a second beginning. Most of the code sorts failures into those passed on unchanged and
 * those wrapped or answered with another try.
 */
#include "infrastructure/llm/providers/anthropic_provider.h"

#include <exception>
#include <stdexcept>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/time/backoff.h"
#include "infrastructure/llm/answer_end.h"
#include "infrastructure/llm/http/cancel_token.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/llm_errors.h"
#include "infrastructure/llm/providers/anthropic_events.h"
#include "infrastructure/llm/providers/provider_json.h"
#include "infrastructure/llm/sse_reader.h"
#include "infrastructure/llm/sse_stream.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::llm {

using domain::GenerationConfig;
using domain::GenerationResult;
using domain::Prompt;
using domain::TokenUsage;
using nlohmann::ordered_json;

namespace {

auto anthropic_provider_log() {
  static auto instance = logging::get_logger("llm.anthropic");
  return instance;
}

constexpr std::string_view kApiVersion = "2023-06-01";
// Added to the system prompt for the "json_object" format. The request body gets no
// response_format field in that case, so this sentence alone carries the wish for JSON.
constexpr std::string_view kJsonInstruction = "\n\n请只输出有效的 JSON 对象，不要包含其他文字。";
// Used in two ways: as the limit for a whole call in generate, and as the longest silence allowed
// in the fallback stream.
constexpr double kApiClientTimeoutSeconds = 300.0;

// Reduces the configured address to the part before "/v1", because messages_request appends
// "/v1/messages" itself. "host/v1/" first loses its slash and then the "/v1", leaving "host";
// without this the path would contain "/v1/v1".
std::string anthropic_base(const std::optional<std::string>& base_url) {
  if (!base_url || base_url->empty()) return std::string(kAnthropicOfficialRoot);
  std::string base = *base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (text::ends_with(base, "/v1")) base.resize(base.size() - 3);
  return base;
}

// Gives "" when no format is set, when it is not an object, or when its "type" is missing or not a
// string, so callers need only compare strings.
std::string response_format_type(const GenerationConfig& config) {
  if (!config.response_format || !config.response_format->is_object()) return "";
  auto type = config.response_format->find("type");
  return type != config.response_format->end() && type->is_string() ? type->get<std::string>() : "";
}

}  // namespace

// The initializers read settings_, which the base class has already filled, and not the parameter,
// which has been moved from by then.
AnthropicProvider::AnthropicProvider(Settings settings)
    : BaseProvider(std::move(settings)),
      base_(anthropic_base(settings_.base_url)),
      api_client_(HttpClientOptions{.connect_timeout_seconds = settings_.connect_timeout,
                                    .read_timeout_seconds = settings_.read_timeout,
                                    .max_retries = 2}),
      raw_client_(HttpClientOptions{.connect_timeout_seconds = settings_.connect_timeout,
                                    .read_timeout_seconds = settings_.read_timeout,
                                    .max_retries = 2}) {
  // messages_request dereferences the key without a test and relies on this check.
  if (!settings_.api_key || settings_.api_key->empty()) {
    throw std::invalid_argument("API key is required for AnthropicProvider");
  }
}

void AnthropicProvider::aclose() {
  api_client_.close();
  raw_client_.close();
}

ordered_json AnthropicProvider::message_request(const Prompt& prompt,
                                                const GenerationConfig& config, bool stream) const {
  ordered_json body = ordered_json::object();
  body["model"] =
      require_resolved_model_id(config.model, settings_.default_model, "Anthropic / Claude");
  body["max_tokens"] = config.max_tokens;
  body["temperature"] = config.temperature;
  body["system"] = prompt.system();
  body["messages"] =
      ordered_json::array({ordered_json{{"role", "user"}, {"content", prompt.user()}}});
  if (stream) body["stream"] = true;
  // Applied last, so a configured field replaces a built-in one of the same name, "model" and
  // "stream" included.
  for (const auto& [name, value] : settings_.extra_body.items()) body[name] = value;
  return body;
}

// Turns a finished body into the HTTP request for generate and for both streaming stages. `stream`
// affects only the Accept header here; the body must already carry its own "stream" field.
HttpRequest AnthropicProvider::messages_request(const ordered_json& body, bool stream) const {
  HttpRequest request;
  request.url = build_url(base_, "/v1/messages", settings_.extra_query);
  request.body = body.dump();
  set_header(request.headers, "x-api-key", *settings_.api_key);
  set_header(request.headers, "anthropic-version", std::string(kApiVersion));
  set_header(request.headers, "Content-Type", "application/json");
  set_header(request.headers, "Accept", stream ? "text/event-stream" : "application/json");
  set_header(request.headers, "User-Agent", std::string(kClientUserAgent));
  // Configured headers are set after the built-in ones, and values that are not strings are turned
  // into text first.
  for (const auto& [name, value] : settings_.extra_headers.items()) {
    set_header(request.headers, name, json_scalar_text(value));
  }
  return request;
}

// Gets a whole answer in one exchange: builds the body, sends it, joins the text blocks and
// attaches usage and stop reason. The handlers at the end decide which failures keep their type
// and which are wrapped as "Failed to generate text".
GenerationResult AnthropicProvider::generate(const Prompt& prompt, const GenerationConfig& config) {
  try {
    ordered_json body = ordered_json::object();
    body["model"] =
        require_resolved_model_id(config.model, settings_.default_model, "Anthropic / Claude");
    body["temperature"] = config.temperature;
    body["max_tokens"] = config.max_tokens;
    std::string system = prompt.system();
    const std::string format_type = response_format_type(config);
    if (format_type == "json_object") system += kJsonInstruction;
    body["system"] = system;
    body["messages"] =
        ordered_json::array({ordered_json{{"role", "user"}, {"content", prompt.user()}}});
    // A schema is passed on as the caller gave it, whereas "json_object" has already been handled
    // through the system prompt.
    if (format_type == "json_schema") body["response_format"] = *config.response_format;

    HttpRequest request = messages_request(body, /*stream=*/false);
    request.timeout_seconds = kApiClientTimeoutSeconds;
    auto response = api_client_.send(request);
    if (response.status < 200 || response.status >= 300)
      throw HttpStatusError(response.status, response.body);
    auto parsed = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      throw EndpointError("response is not a JSON object: " + text::head(response.body, 200));
    }
    std::vector<std::string> texts;
    // Blocks are stripped, empty ones dropped and the rest joined by line breaks: " A ", "" and
    // "B" give "A\nB". A missing or non-array "content" leaves the list empty and ends in the
    // empty-answer branch.
    if (auto content = parsed.find("content"); content != parsed.end() && content->is_array()) {
      for (const auto& block : *content) {
        std::string piece = text::strip(anthropic::extract_text_from_content_block(block));
        if (!piece.empty()) texts.push_back(piece);
      }
    }
    std::string joined = text::strip(text::join(texts, "\n"));
    if (joined.empty()) {
      // "refusal" or a spent limit says why there is no text.
      require_whole(stop_reason_of(parsed).value_or(""), joined);
      // Reached only when the stop reason did not already raise a more telling error.
      throw EmptyAnswerError();
    }
    const auto usage = parsed.value("usage", nlohmann::json());
    GenerationResult result(joined, TokenUsage(usage_count(usage, "input_tokens"),
                                               usage_count(usage, "output_tokens")));
    // Text is returned whatever the stop reason was; a caller that cares about an answer ended by
    // a limit has to look at finish_reason.
    result.finish_reason = stop_reason_of(parsed).value_or("end_turn");
    return result;
  } catch (const RequestCancelled&) {
    // The first matching handler wins, so the types that must reach the caller unchanged stand
    // before the ones that wrap. Moving a general handler up would hide cancellation or a rate
    // limit behind a plain runtime_error.
    throw;
  } catch (const RateLimitedError&) {
    throw;  // already the author's words, with the wait the service asked
  } catch (const QuotaExhaustedError&) {
    throw;
  } catch (const HttpStatusError& error) {
    // The original exception stays nested inside the new one and can be recovered with
    // std::rethrow_if_nested.
    std::throw_with_nested(
        std::runtime_error(std::string("Failed to generate text: ") + error.what()));
  } catch (const HttpTransportError& error) {
    std::throw_with_nested(
        std::runtime_error(std::string("Failed to generate text: ") + error.what()));
  } catch (const EndpointError& error) {
    std::throw_with_nested(
        std::runtime_error(std::string("Failed to generate text: ") + error.what()));
  } catch (const std::runtime_error&) {
    throw;  // "API returned empty content" and the other failures of this provider's own
  } catch (const std::exception& error) {
    // The model-id error and anything else that is not a runtime failure.
    std::throw_with_nested(
        std::runtime_error(std::string("Failed to generate text: ") + error.what()));
  }
}

// Runs the raw stage in a loop, and the fallback stage if the raw one failed or ended without
// text. Returns the usage noted from the stream's events, or no value when read_sse_stream reports
// that it did not finish.
std::optional<domain::TokenUsage> AnthropicProvider::stream_generate_counted(
    const Prompt& prompt, const GenerationConfig& config, const domain::TextSink& sink) {
  // Named in the zero-output error; a missing model id fails both paths below.
  const std::string model = !config.model.empty() ? config.model : settings_.default_model;

  // All text handed to the sink, over both stages. Pieces cannot be taken back, so each decision
  // to retry or fall back first depends on this being empty, and the errors for a broken stream
  // carry it along.
  std::string delivered;
  auto deliver = [&](const std::string& piece) {
    // Recorded before the sink runs, so a sink that throws still counts as having received the
    // piece.
    delivered += piece;
    return sink(piece);
  };

  std::optional<std::string> raw_failure;
  int event_count = 0;
  StreamEnd end;
  // Notes the stop reason an event carries; events that are not JSON carry none.
  auto note_end = [&end](std::string_view event) {
    for (const auto& data : sse_data_lines(event)) {
      // "[DONE]" is not JSON, so the parse below discards it and only the marker is noted.
      if (data == "[DONE]") end.see_done_marker();
      auto parsed = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_discarded()) end.see(parsed);
    }
  };
  // An overload or rate limit the service announces inside a stream it had
  // opened is sat out like one at the opening, with the same bound, as long
  // as no text reached the caller; after text it ends the answer cut off.
  const HttpClientOptions& retry = raw_client_.options();
  // The client's option is in milliseconds and the backoff takes seconds: 500 would become 0.5.
  const backoff::Backoff overload_backoff{.first_seconds = retry.retry_backoff_ms / 1000.0,
                                          .longest_seconds = retry.longest_retry_wait_seconds,
                                          .jitter = 0.5};
  // Only a transient error before any text goes round again. Every other outcome returns, throws,
  // or breaks out to the fallback below.
  for (int attempt = 0;; ++attempt) {
    try {
      const ordered_json raw_body = message_request(prompt, config, /*stream=*/true);
      bool finished = read_sse_stream(
          raw_client_, messages_request(raw_body, true), [&](std::string_view event) {
            // Noted before the text is read, because an event with a stop reason may hold no text
            // and the parser throws on an error event.
            note_end(event);
            std::string parsed = anthropic::parse_sse_event(event);
            // Only the first three events of an attempt are logged, each shortened, which shows
            // the shape a gateway sends without copying the whole answer into the log.
            if (++event_count <= 3) {
              VLOG_INFO(anthropic_provider_log(), "[Stream] SSE event #{} raw={} parsed={}",
                        event_count, text::head(event, 500),
                        parsed.empty() ? std::string("(empty)") : text::head(parsed, 200));
            }
            // An event without text asks for the next one; otherwise the sink decides whether
            // reading goes on.
            return parsed.empty() || deliver(parsed);
          });
      if (!finished) return std::nullopt;
      // A refusal without text is an answer: the second path would be refused again.
      if (!delivered.empty() || end.named_failure()) {
        // Stands inside the try, so a refusal or cut-off raised here is logged by the handlers
        // below.
        end.require_complete(delivered);
        return end.usage();
      }
      // The stream ended without text and without a named reason. raw_failure stays unset, which
      // later tells this case from a failed request.
      break;
    } catch (const RequestCancelled&) {
      throw;
    } catch (const TransientStreamError& error) {
      if (!delivered.empty()) {
        VLOG_ERROR(anthropic_provider_log(), "[Stream] {} after {} bytes: {}", error.vendor_type(),
                   delivered.size(), error.what());
        throw AnswerCutOffError(AnswerCutOffError::Cause::kOverloaded, delivered);
      }
      // With max_retries at 2, attempts 0 and 1 wait and try again, and attempt 2 gives up, so at
      // most three streams are opened by this loop.
      if (attempt >= retry.max_retries) {
        VLOG_ERROR(anthropic_provider_log(), "[Stream] {} after {} tries: {}", error.vendor_type(),
                   attempt + 1, error.what());
        throw RateLimitedError(error.vendor_type() == "rate_limit_error" ? 429 : 529, error.body(),
                               std::nullopt, retry.longest_retry_wait_seconds);
      }
      const double wait = backoff::wait_seconds(overload_backoff, attempt, backoff::random_unit());
      VLOG_WARN(anthropic_provider_log(), "[Stream] {} before any text: retry {} in {:.2f}s",
                error.vendor_type(), attempt + 1, wait);
      // Whatever this wait throws leaves the function at once, since the sibling handlers do not
      // catch exceptions raised inside a handler.
      wait_unless_cancelled(wait, current_cancel_token());
      // The next attempt is a new stream, and a stop reason or usage noted from the failed one
      // must not count for it.
      end = StreamEnd();
      event_count = 0;
    } catch (const AnswerRefusedError& error) {
      VLOG_ERROR(anthropic_provider_log(), "[Stream] refused or stopped ({}) after {} bytes",
                 error.vendor_reason(), delivered.size());
      throw;
    } catch (const AnswerCutOffError&) {
      VLOG_ERROR(anthropic_provider_log(), "[Stream] answer cut off after {} bytes",
                 delivered.size());
      throw;
    } catch (const RateLimitedError&) {
      throw;  // the other path meets the same limit
    } catch (const QuotaExhaustedError&) {
      throw;
    } catch (const HttpStatusError& error) {
      // The raw path's own wording of a refusal (error bodies shortened as everywhere).
      raw_failure = "RuntimeError: " + text::strip("API error " + std::to_string(error.status()) +
                                                   ": " + text::head(error.body(), 500));
      VLOG_WARN(anthropic_provider_log(),
                "[Stream] raw SSE path failed: {}; trying the API client stream", *raw_failure);
      break;
    } catch (const std::exception& error) {
      // Also reached by a missing model id, since the body is built inside the try. The fallback
      // then meets the same error and reports it.
      raw_failure = describe_failure(error);
      // Text already reached the caller: a second answer from the fallback would
      // follow its beginning, and a silent end would pass a cut answer for a whole one.
      if (!delivered.empty()) {
        VLOG_ERROR(anthropic_provider_log(), "[Stream] Failed: raw SSE stream interrupted: {}",
                   *raw_failure);
        throw StreamInterruptedError("Failed to stream text: stream interrupted: " + *raw_failure,
                                     delivered);
      }
      VLOG_WARN(anthropic_provider_log(),
                "[Stream] raw SSE path failed: {}; trying the API client stream", *raw_failure);
      break;
    }
  }

  VLOG_INFO(anthropic_provider_log(), "[Stream] Falling back to SDK stream for model={}", model);
  try {
    ordered_json body = message_request(prompt, config, /*stream=*/false);
    // Set after message_request has merged the configured extra fields, so unlike in the raw stage
    // they cannot switch streaming off here.
    body["stream"] = true;
    HttpRequest request = messages_request(body, true);
    // A streamed answer may take longer than the limit; silence may not.
    request.silence_timeout_seconds = kApiClientTimeoutSeconds;
    // Clears what the raw stage noted, so that its events do not decide whether this stream was
    // complete.
    end = StreamEnd();
    bool finished = read_sse_stream(api_client_, request, [&](std::string_view event) {
      note_end(event);
      std::string piece = anthropic::parse_strict_event(event);
      return piece.empty() || deliver(piece);
    });
    if (!finished) return std::nullopt;
    // The same test as in the raw stage: text, or a named reason for having none, settles the
    // answer.
    if (!delivered.empty() || end.named_failure()) {
      end.require_complete(delivered);
      return end.usage();
    }
  } catch (const RequestCancelled&) {
    throw;
  } catch (const AnswerRefusedError&) {
    throw;
  } catch (const AnswerCutOffError&) {
    VLOG_ERROR(anthropic_provider_log(), "[Stream] answer cut off after {} bytes",
               delivered.size());
    throw;
  } catch (const RateLimitedError&) {
    throw;
  } catch (const QuotaExhaustedError&) {
    throw;
  } catch (const TransientStreamError& error) {
    VLOG_ERROR(anthropic_provider_log(), "[Stream] SDK stream: {} after {} bytes",
               error.vendor_type(), delivered.size());
    // There is no waiting loop in this stage. A transient error ends the call, as a cut-off answer
    // if text was delivered and as a rate limit otherwise.
    if (!delivered.empty())
      throw AnswerCutOffError(AnswerCutOffError::Cause::kOverloaded, delivered);
    throw RateLimitedError(error.vendor_type() == "rate_limit_error" ? 429 : 529, error.body(),
                           std::nullopt, retry.longest_retry_wait_seconds);
  } catch (const std::exception& error) {
    const std::string fallback_failure = describe_failure(error);
    std::string message;
    // Both causes go into one message, because the fallback's error alone would not show why the
    // raw stage was left.
    if (raw_failure) {
      message = "raw SSE: " + *raw_failure + "; SDK stream: " + fallback_failure;
      VLOG_ERROR(anthropic_provider_log(), "[Stream] Failed: {}", message);
    } else {
      message = fallback_failure;
      VLOG_ERROR(anthropic_provider_log(), "[Stream] Failed: {}", message);
    }
    if (!delivered.empty()) {
      throw StreamInterruptedError("Failed to stream text: stream interrupted: " + message,
                                   delivered);
    }
    std::throw_with_nested(std::runtime_error("Failed to stream text: " + message));
  }
  // Reached when the fallback also ended without text and without a named reason. The detail goes
  // to the log, and the caller gets the plain empty-answer error.
  if (delivered.empty()) {
    const std::string detail =
        raw_failure ? "raw SSE: " + *raw_failure : std::string("raw SSE returned no events");
    VLOG_ERROR(anthropic_provider_log(),
               "Both streaming paths produced zero output for model={}: {}", model, detail);
    throw EmptyAnswerError();
  }
  return end.usage();
}

}  // namespace vellumor::llm
