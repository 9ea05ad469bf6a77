/*
 * Asks an OpenAI-compatible endpoint for a whole answer and builds the requests that the streamed
 * path shares. generate() tries Responses first unless the settings or an earlier refusal rule it
 * out, then turns to Chat Completions when the error calls for it. A chat answer that is empty for
 * no named reason is asked for once more as a stream and joined. Process-wide sets of base URLs
 * remember what an endpoint refused, so later calls from other provider objects skip the failed
 * attempt too.
 */
#include "infrastructure/llm/providers/openai_provider.h"

#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/llm/answer_end.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/llm_errors.h"
#include "infrastructure/llm/providers/openai_content.h"
#include "infrastructure/llm/providers/openai_internal.h"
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

namespace openai {

namespace {

// A set of base URLs shared by every provider of the process; only grows.
class BaseUrlSet {
 public:
  // Reading takes the lock too, since another thread may be inserting into the tree at that
  // moment.
  bool contains(const std::string& key) {
    std::lock_guard lock(mu_);
    return keys_.count(key) > 0;
  }
  void add(const std::string& key) {
    std::lock_guard lock(mu_);
    keys_.insert(key);
  }

 private:
  std::mutex mu_;
  std::set<std::string> keys_;  // guarded by mu_
};

}  // namespace

// Built at first use; a local static is initialised thread safely, so two first callers get the
// same set. Keys are base_key() values as configured: one URL written with and without a closing
// slash makes two entries here.
BaseUrlSet& chat_fallback_set() {
  static BaseUrlSet set;
  return set;
}

// Keyed by schema_key(), so spellings that differ in trailing slashes share one entry. Membership
// makes chat_body() send json_object in place of json_schema.
BaseUrlSet& schema_downgrade_set() {
  static BaseUrlSet set;
  return set;
}

// Keyed by schema_key() as well. Membership stops chat_body() and generate_via_stream() from
// adding stream_options of their own accord.
BaseUrlSet& plain_stream_set() {
  static BaseUrlSet set;
  return set;
}

bool in_chat_fallback(const std::string& key) { return chat_fallback_set().contains(key); }
void add_chat_fallback(const std::string& key) { chat_fallback_set().add(key); }
bool in_schema_downgrade(const std::string& key) { return schema_downgrade_set().contains(key); }
void add_schema_downgrade(const std::string& key) { schema_downgrade_set().add(key); }
bool in_plain_stream(const std::string& key) { return plain_stream_set().contains(key); }
void add_plain_stream(const std::string& key) { plain_stream_set().add(key); }

// The body must name the field: a 400 over something else gives false, and stream_chat() then
// passes the error on instead of sending again. An error without an HTTP status gives false too,
// since the cast yields null.
bool refuses_stream_options(const std::exception& error) {
  const auto* status = dynamic_cast<const HttpStatusError*>(&error);
  return status != nullptr && (status->status() == 400 || status->status() == 422) &&
         status->body().find("stream_options") != std::string::npos;
}

FallbackTrigger fallback_trigger(const std::exception& error) {
  // Ruled out before the text search below, so a cancelled call cannot start a second request
  // whatever its message says.
  if (dynamic_cast<const RequestCancelled*>(&error) != nullptr) return FallbackTrigger::kNone;
  // A known status decides alone: a refusal for another reason (401, 500) whose
  // body quotes "400" must not switch the endpoint to Chat Completions.
  if (const auto* status = dynamic_cast<const HttpStatusError*>(&error)) {
    return status->status() == 400 || status->status() == 404 ? FallbackTrigger::kStatus
                                                              : FallbackTrigger::kNone;
  }
  // Without a status, the text has to decide. One marker found anywhere is enough: a message
  // holding "INVALID_ARGUMENT" gives kMessage, while "connection reset" gives kNone.
  const std::string message = error.what();
  for (const char* marker : {"404", "Not Found", "400", "Account invalid", "INVALID_ARGUMENT"}) {
    if (message.find(marker) != std::string::npos) return FallbackTrigger::kMessage;
  }
  return FallbackTrigger::kNone;
}

bool is_json_schema_format(const std::optional<ordered_json>& format) {
  // The order matters: value() throws on JSON that is not an object, and [] with a missing key on
  // a const object is undefined. An absent type becomes null, fails is_string() and ends the test
  // before [] is reached.
  return format && format->is_object() && format->value("type", ordered_json()).is_string() &&
         (*format)["type"] == "json_schema";
}

}  // namespace openai

namespace {

auto openai_provider_log() {
  static auto instance = logging::get_logger("llm.openai");
  return instance;
}

}  // namespace

bool openai_chat_fallback_contains(const std::string& base_key) {
  return openai::in_chat_fallback(base_key);
}
bool openai_schema_downgrade_contains(const std::string& schema_key) {
  return openai::in_schema_downgrade(schema_key);
}

// The base class takes the settings first, so client_ can read its timeouts from settings_. The
// key demanded here is an invariant: make_request() dereferences api_key without testing it again.
OpenAIProvider::OpenAIProvider(Settings settings)
    : BaseProvider(std::move(settings)),
      client_(HttpClientOptions{.connect_timeout_seconds = settings_.connect_timeout,
                                .read_timeout_seconds = settings_.read_timeout,
                                .max_retries = 2}) {
  if (!settings_.api_key || settings_.api_key->empty()) {
    throw std::invalid_argument("API key is required for OpenAIProvider");
  }
}

// Doubles as the base that make_request() builds its URL on, so a chat-fallback entry names the
// base the refused request went to.
std::string OpenAIProvider::base_key() const {
  return settings_.base_url ? *settings_.base_url : std::string(kOpenAIOfficialBase);
}

std::string OpenAIProvider::schema_key() const {
  // The loop below tests for emptiness first because back() on an empty string is undefined.
  std::string key = settings_.base_url.value_or("");
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

// Asked anew at each call, so a refusal met by another provider with the same base URL takes
// effect here at the next request.
bool OpenAIProvider::responses_allowed() const {
  return !settings_.use_legacy_chat_completions && !openai::in_chat_fallback(base_key());
}

// The flag chooses the timeout and the Accept header, not the body, so callers must pass a body
// whose own stream member agrees with it.
HttpRequest OpenAIProvider::make_request(std::string_view path, const ordered_json& body,
                                         bool stream) const {
  HttpRequest request;
  request.url = build_url(base_key(), path, settings_.extra_query);
  // dump() throws a JSON exception on text that is not valid UTF-8, which generate() wraps like
  // other JSON failures.
  request.body = body.dump();
  // The profile's request limit: the whole of a plain answer, the silence
  // between pieces of a streamed one (a chapter may stream for longer).
  if (stream) {
    request.silence_timeout_seconds = settings_.timeout_seconds;
  } else {
    request.timeout_seconds = settings_.timeout_seconds;
  }
  set_header(request.headers, "Authorization", "Bearer " + *settings_.api_key);
  set_header(request.headers, "Content-Type", "application/json");
  set_header(request.headers, "Accept", stream ? "text/event-stream" : "application/json");
  for (const auto& [name, value] : settings_.extra_headers.items()) {
    set_header(request.headers, name, json_scalar_text(value));
  }
  return request;
}

ordered_json OpenAIProvider::responses_body(const Prompt& prompt, const GenerationConfig& config,
                                            bool stream) const {
  ordered_json body = ordered_json::object();
  body["model"] = require_resolved_model_id(config.model, settings_.default_model, "OpenAI 兼容");
  body["instructions"] = prompt.system();
  body["input"] = ordered_json::array({ordered_json{{"role", "user"}, {"content", prompt.user()}}});
  body["temperature"] = config.temperature;
  body["max_output_tokens"] = config.max_tokens;
  // The profile's fields come after ours and win: with a config temperature of 0.7 and an extra
  // body of {"temperature": 0.2}, 0.2 is sent. Nested objects are replaced whole, not merged.
  for (const auto& [name, value] : settings_.extra_body.items()) body[name] = value;
  // The reader depends on the answer's form, so the stream flag is ours alone.
  if (stream) {
    body["stream"] = true;
  } else {
    body.erase("stream");
  }
  return body;
}

ordered_json OpenAIProvider::chat_body(const Prompt& prompt, const GenerationConfig& config,
                                       bool stream) const {
  ordered_json body = ordered_json::object();
  body["model"] = require_resolved_model_id(config.model, settings_.default_model, "OpenAI 兼容");
  body["messages"] =
      ordered_json::array({ordered_json{{"role", "system"}, {"content", prompt.system()}},
                           ordered_json{{"role", "user"}, {"content", prompt.user()}}});
  body["temperature"] = config.temperature;
  body["max_tokens"] = config.max_tokens;
  if (config.response_format) {
    // An endpoint that refused json_schema once gets json_object straight away, which saves a
    // request bound to fail.
    if (openai::is_json_schema_format(config.response_format) &&
        openai::in_schema_downgrade(schema_key())) {
      body["response_format"] = ordered_json{{"type", "json_object"}};
    } else {
      body["response_format"] = *config.response_format;
    }
  }
  // A stream asks for its usage in a closing chunk, unless the endpoint
  // refused the field once (some compatible local servers reject unknown
  // fields) or the profile's extra body sets it (null leaves it out).
  if (stream && !openai::in_plain_stream(schema_key())) {
    body["stream_options"] = ordered_json{{"include_usage", true}};
  }
  for (const auto& [name, value] : settings_.extra_body.items()) body[name] = value;
  // Must follow the merge above. An extra body of {"stream_options": null} first overwrites the
  // include_usage default, then the null is erased here and the field is not sent.
  if (body.contains("stream_options") && body["stream_options"].is_null())
    body.erase("stream_options");
  if (stream) {
    body["stream"] = true;
  } else {
    body.erase("stream");
    body.erase("stream_options");
  }
  return body;
}

// The inner handler decides whether a Responses failure leads to Chat Completions; the outer
// clauses word what is left. A type without an outer clause, such as std::invalid_argument for a
// missing model id, leaves unchanged.
GenerationResult OpenAIProvider::generate(const Prompt& prompt, const GenerationConfig& config) {
  try {
    if (responses_allowed()) {
      try {
        return generate_via_responses(prompt, config);
      } catch (const std::exception& error) {
        auto trigger = openai::fallback_trigger(error);
        if (trigger == openai::FallbackTrigger::kNone) throw;
        if (trigger == openai::FallbackTrigger::kStatus) {
          VLOG_INFO(openai_provider_log(),
                    "Responses API unsupported for {}, falling back to chat completions: {}",
                    base_key(), error.what());
        } else {
          VLOG_INFO(openai_provider_log(),
                    "Gateway returned error for Responses API ({}), falling back: {}", base_key(),
                    error.what());
        }
        // Recorded before the chat request is tried, so Responses is skipped for this base URL
        // from now on even if that request fails too.
        openai::add_chat_fallback(base_key());
      }
    }
    return generate_via_chat(prompt, config);
  } catch (const RequestCancelled&) {
    // Types that pass through stand above the wrapping clauses because handlers are tried in
    // order; a bare throw keeps the type and its data for the caller.
    throw;
  } catch (const StreamInterruptedError&) {
    throw;  // already the author's words, with what arrived
  } catch (const EmptyAnswerError&) {
    throw;
  } catch (const RateLimitedError&) {
    throw;  // already the author's words, with the wait the service asked
  } catch (const QuotaExhaustedError&) {
    throw;
  } catch (const HttpStatusError& error) {
    // The cause stays attached, so a caller can still reach the status through
    // std::rethrow_if_nested.
    std::throw_with_nested(
        std::runtime_error(std::string("Failed to generate text: ") + error.what()));
  } catch (const HttpTransportError& error) {
    std::throw_with_nested(
        std::runtime_error(std::string("Failed to generate text: ") + error.what()));
  } catch (const EndpointError& error) {
    std::throw_with_nested(
        std::runtime_error(std::string("Failed to generate text: ") + error.what()));
  } catch (const nlohmann::json::exception& error) {
    std::throw_with_nested(
        std::runtime_error(std::string("Failed to generate text: ") + error.what()));
  }
}

GenerationResult OpenAIProvider::generate_via_responses(const Prompt& prompt,
                                                        const GenerationConfig& config) {
  auto response =
      client_.send(make_request("/responses", responses_body(prompt, config, false), false));
  // Raised as a typed error because fallback_trigger() decides by the status it carries.
  if (response.status < 200 || response.status >= 300)
    throw HttpStatusError(response.status, response.body);
  auto parsed = parse_json_body(response.body);
  std::string content = openai::responses_output_text(parsed);
  // Comes before the emptiness test: a refusal may leave no text and would otherwise be reported
  // as an empty answer.
  require_not_refused(parsed, content);
  if (content.empty()) {
    // The reason says why no text came: a policy stop, or a limit spent on reasoning.
    require_whole(stop_reason_of(parsed).value_or(""), content);
    throw EmptyAnswerError();
  }
  const auto usage = parsed.value("usage", nlohmann::json());
  GenerationResult result(
      content, TokenUsage(usage_count(usage, "input_tokens"), usage_count(usage, "output_tokens")));
  // require_whole() above runs just for an empty answer, so text cut at the token limit is
  // returned and this reason tells the caller. With no reason given, "stop" is assumed.
  result.finish_reason = stop_reason_of(parsed).value_or("stop");
  return result;
}

GenerationResult OpenAIProvider::generate_via_chat(const Prompt& prompt,
                                                   const GenerationConfig& config) {
  // Kept in a variable because it is used again: changed for the schema retry, and handed to
  // generate_via_stream() if the answer is empty.
  ordered_json body = chat_body(prompt, config, false);
  auto response = client_.send(make_request("/chat/completions", body, false));
  if (response.status < 200 || response.status >= 300) {
    HttpStatusError refused(response.status, response.body);
    const bool schema_refused = (response.status == 400 || response.status == 404) &&
                                openai::is_json_schema_format(config.response_format);
    if (!schema_refused) throw refused;
    VLOG_INFO(openai_provider_log(), "json_schema 不支持，自动降级到 json_object: {} (错误: {})",
              schema_key(), text::head(refused.what(), 100));
    openai::add_schema_downgrade(schema_key());
    // The second attempt differs in the format alone. If it fails as well, its own status is
    // thrown and no further retry follows.
    body["response_format"] = ordered_json{{"type", "json_object"}};
    response = client_.send(make_request("/chat/completions", body, false));
    if (response.status < 200 || response.status >= 300)
      throw HttpStatusError(response.status, response.body);
  }
  auto parsed = parse_json_body(response.body);
  std::string content;
  auto choices = parsed.find("choices");
  // Each test guards the next: [0] needs a non-empty array, and value() needs an object. Choices
  // of another shape leave content empty for the checks below.
  if (choices != parsed.end() && choices->is_array() && !choices->empty() &&
      (*choices)[0].is_object()) {
    const auto message = (*choices)[0].value("message", nlohmann::json::object());
    if (message.is_object()) {
      content =
          openai::normalize_chat_completion_content(message.value("content", nlohmann::json()));
      if (content.empty()) {
        // Reasoning is noted in the log but not used as the answer, so content stays empty and the
        // stream attempt can still follow.
        auto reasoning = message.find("reasoning_content");
        if (reasoning != message.end() && reasoning->is_string() &&
            !reasoning->get<std::string>().empty()) {
          VLOG_DEBUG(openai_provider_log(),
                     "message.content 为空但有 reasoning_content，模型可能只输出了推理");
        }
      }
    }
  }
  // A refusal, a policy stop or a spent limit says why there is no text:
  // asking again as a stream would only be refused again.
  require_not_refused(parsed, content);
  if (content.empty()) require_whole(stop_reason_of(parsed).value_or(""), content);
  if (content.empty()) {
    VLOG_WARN(openai_provider_log(),
              "OpenAI-compatible response returned empty non-stream content; falling back to "
              "streaming aggregation");
    // The body carries any downgrade made above, so the stream does not repeat the refused format.
    return generate_via_stream(body);
  }
  const auto usage = parsed.value("usage", nlohmann::json());
  GenerationResult result(content, TokenUsage(usage_count(usage, "prompt_tokens"),
                                              usage_count(usage, "completion_tokens")));
  result.finish_reason = stop_reason_of(parsed).value_or("stop");
  return result;
}

GenerationResult OpenAIProvider::generate_via_stream(const ordered_json& chat_request) {
  ordered_json body = chat_request;
  body["stream"] = true;
  // chat_body() removed the field for the plain request, so usage has to be asked for again here.
  if (!openai::in_plain_stream(schema_key()) && !settings_.extra_body.contains("stream_options")) {
    body["stream_options"] = ordered_json{{"include_usage", true}};
  }
  std::string joined;
  StreamEnd end;
  // The collector returns true each time, so the stream is not stopped from this side and the
  // returned flag can be ignored.
  stream_chat(body, end, [&](const std::string& piece) {
    joined += piece;
    return true;
  });
  std::string content = text::strip(joined);
  // A named failure is left to require_complete(), which knows the reason for the missing text.
  if (content.empty() && !end.named_failure()) throw EmptyAnswerError();
  end.require_complete(content);
  GenerationResult result(content, end.usage().value_or(TokenUsage(0, 0)));
  result.finish_reason = end.reason();
  return result;
}

}  // namespace vellumor::llm
