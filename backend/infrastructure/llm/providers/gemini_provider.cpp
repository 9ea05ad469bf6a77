/*
 * Sends prompts to the Gemini generateContent endpoints, whole or streamed, and reads the text out
 * of the candidates. build_request makes the address, body and headers for both ways, and
 * extract_text reads both a full answer and the pieces of a stream. There is one HTTP client and
 * no second streaming path, so a stream that fails before any text passes its error straight on.
 * Refusals and stop reasons are looked at before an answer is called empty, so the caller learns
 * why there is no text.
 */
#include "infrastructure/llm/providers/gemini_provider.h"

#include <stdexcept>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/llm/answer_end.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/llm_errors.h"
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

auto gemini_provider_log() {
  static auto instance = logging::get_logger("llm.gemini");
  return instance;
}

// Model ids are path segments: anything but unreserved characters and "/"
// is escaped so that an id cannot reshape the address.
std::string path_escape(std::string_view model) {
  std::string out;
  // Splitting first keeps "/" as a separator while each part is escaped by itself: "x/y?z" becomes
  // "x/y%3Fz", so the "?" cannot start a query.
  for (auto part : text::split(model, "/")) {
    if (!out.empty() || model.starts_with("/")) out += "/";
    out += url_encode(part);
  }
  return out;
}

}  // namespace

namespace gemini {

// Joins the text of all parts of all candidates without a separator, since a text may be split
// anywhere: "Hel" and "lo" give "Hello". A missing or mistyped level is skipped, so an unexpected
// shape yields "" and not an exception.
std::string extract_text(const nlohmann::json& response) {
  std::string joined;
  if (!response.is_object()) return joined;
  auto candidates = response.find("candidates");
  if (candidates == response.end() || !candidates->is_array()) return joined;
  for (const auto& candidate : *candidates) {
    if (!candidate.is_object()) continue;
    auto content = candidate.find("content");
    if (content == candidate.end() || !content->is_object()) continue;
    auto parts = content->find("parts");
    if (parts == content->end() || !parts->is_array()) continue;
    for (const auto& part : *parts) {
      if (!part.is_object()) continue;
      // Parts marked as thoughts hold the model's reasoning and not the answer. Only a boolean
      // true counts as the mark; a part with any other value is read as normal text.
      if (auto thought = part.find("thought");
          thought != part.end() && thought->is_boolean() && thought->get<bool>()) {
        continue;
      }
      auto part_text = part.find("text");
      if (part_text != part.end() && part_text->is_string())
        joined += part_text->get<std::string>();
    }
  }
  return joined;
}

std::string parse_sse_event(std::string_view event) {
  // The data lines are joined before parsing, so JSON spread over several lines of one event is
  // read as one value.
  std::string data = text::strip(text::join(sse_data_lines(event), ""));
  if (data.empty() || data == "[DONE]") return "";
  auto parsed = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    VLOG_DEBUG(gemini_provider_log(), "Gemini SSE parse skip: {}", text::head(data, 120));
    return "";
  }
  // An error event ends the stream as a failure; read as "no text" it would
  // let a broken answer pass as a complete one.
  const auto fail_on_error = [](const nlohmann::json& item) {
    if (item.is_object() && item.contains("error")) throw EndpointError(upstream_error_text(item));
  };
  // One event may carry a list of responses. Their texts are joined in order, and an error in any
  // item throws, so nothing from that event is returned.
  if (parsed.is_array()) {
    std::string joined;
    for (const auto& item : parsed) {
      fail_on_error(item);
      if (item.is_object()) joined += extract_text(item);
    }
    return joined;
  }
  fail_on_error(parsed);
  if (parsed.is_object()) return extract_text(parsed);
  return "";
}

}  // namespace gemini

GeminiProvider::GeminiProvider(Settings settings)
    : BaseProvider(std::move(settings)),
      client_(HttpClientOptions{.connect_timeout_seconds = settings_.connect_timeout,
                                .read_timeout_seconds = settings_.read_timeout,
                                .max_retries = 2}) {
  // build_request dereferences the key without a test and relies on this check.
  if (!settings_.api_key || settings_.api_key->empty()) {
    throw std::invalid_argument("API key is required for GeminiProvider");
  }
  // Only trailing slashes are removed. A version segment in the address stays, because
  // build_request appends no more than "/models/" and the model.
  base_ = settings_.base_url && !settings_.base_url->empty() ? *settings_.base_url
                                                             : std::string(kGeminiOfficialBase);
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Builds the complete request for both modes; `stream` changes the method name in the path, the
// query and the Accept header, but not the body.
HttpRequest GeminiProvider::build_request(const Prompt& prompt, const GenerationConfig& config,
                                          bool stream) const {
  std::string model = require_resolved_model_id(config.model, settings_.default_model, "Gemini");
  model = text::strip(model);
  // An id of blanks only is empty after stripping and would otherwise give the path
  // "/models/:generateContent".
  if (model.empty()) throw std::invalid_argument("Gemini: 构建请求 URL 时模型名为空");

  ordered_json generation = ordered_json::object();
  generation["temperature"] = config.temperature;
  generation["maxOutputTokens"] = config.max_tokens;
  if (config.response_format && config.response_format->is_object()) {
    const auto& format = *config.response_format;
    // The default is a JSON null, so a missing "type" fails the string test and format["type"] is
    // read only when the key exists. That matters because `format` is const, and the const
    // operator[] must not be used with a missing key.
    const std::string type =
        format.value("type", ordered_json()).is_string() ? format["type"].get<std::string>() : "";
    if (type == "json_object" || type == "json_schema")
      generation["responseMimeType"] = "application/json";
    // A schema needs the JSON mime type as well, which the branch above has set. If the schema is
    // missing, null or empty, only the mime type is sent.
    if (type == "json_schema") {
      auto schema_holder = format.find("json_schema");
      if (schema_holder != format.end() && schema_holder->is_object()) {
        auto schema = schema_holder->find("schema");
        if (schema != schema_holder->end() && !schema->is_null() && !schema->empty()) {
          generation["responseSchema"] = *schema;
        }
      }
    }
  }
  ordered_json body = ordered_json::object();
  body["contents"] = ordered_json::array({ordered_json{
      {"role", "user"}, {"parts", ordered_json::array({ordered_json{{"text", prompt.user()}}})}}});
  body["generationConfig"] = generation;
  // A blank system prompt is left out altogether, so no instruction without content is sent.
  if (!text::is_blank(prompt.system())) {
    body["systemInstruction"] =
        ordered_json{{"parts", ordered_json::array({ordered_json{{"text", prompt.system()}}})}};
  }
  // Extra fields replace built-in ones, except that generationConfig is merged setting by setting:
  // {"topP": 0.5} is added and the temperature and token limit stay. A generationConfig that is
  // not an object is ignored.
  for (const auto& [name, value] : settings_.extra_body.items()) {
    if (name == "generationConfig") {
      if (!value.is_object()) continue;
      for (const auto& [setting, setting_value] : value.items())
        body["generationConfig"][setting] = setting_value;
      continue;
    }
    body[name] = value;
  }

  ordered_json query =
      settings_.extra_query.is_object() ? settings_.extra_query : ordered_json::object();
  // Set after the configured query is copied, so it wins over a configured "alt". It asks for
  // server-sent events, the form that read_sse_stream reads.
  if (stream) query["alt"] = "sse";
  HttpRequest request;
  // The method name is added after escaping, so its ":" stays as it is: the model "m" gives
  // "/models/m:generateContent".
  request.url = build_url(
      base_,
      "/models/" + path_escape(model) + (stream ? ":streamGenerateContent" : ":generateContent"),
      query);
  request.body = body.dump();
  set_header(request.headers, "Content-Type", "application/json");
  if (stream) set_header(request.headers, "Accept", "text/event-stream");
  set_header(request.headers, "x-goog-api-key", *settings_.api_key);
  for (const auto& [name, value] : settings_.extra_headers.items()) {
    set_header(request.headers, name, json_scalar_text(value));
  }
  return request;
}

// Failures are not wrapped here: status, parse and refusal errors reach the caller with their own
// types.
GenerationResult GeminiProvider::generate(const Prompt& prompt, const GenerationConfig& config) {
  auto response = client_.send(build_request(prompt, config, /*stream=*/false));
  if (response.status < 200 || response.status >= 300)
    throw HttpStatusError(response.status, response.body);
  auto parsed = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded())
    throw EndpointError("Gemini answer is not JSON: " + text::head(response.body, 200));
  std::string content = gemini::extract_text(parsed);
  // Comes before the blank test, so that a refusal is reported as one and not as an empty answer.
  require_not_refused(parsed, content);
  // Blankness is only tested; the returned text keeps its surrounding white space.
  if (text::is_blank(content)) {
    // SAFETY, RECITATION or a limit spent on thoughts say why there is no text.
    require_whole(stop_reason_of(parsed).value_or(""), "");
    throw EmptyAnswerError();
  }
  // value() throws on anything but an object, hence the check first. Absent usage is passed on as
  // a JSON null.
  const auto usage =
      parsed.is_object() ? parsed.value("usageMetadata", nlohmann::json()) : nlohmann::json();
  GenerationResult result(content, TokenUsage(usage_count(usage, "promptTokenCount"),
                                              usage_count(usage, "candidatesTokenCount")));
  result.finish_reason = stop_reason_of(parsed).value_or("STOP");
  return result;
}

// Streams once and passes each piece to the sink, keeping a copy in `delivered`. That copy decides
// how a failure is reported and is checked against the stop reason at the end.
std::optional<domain::TokenUsage> GeminiProvider::stream_generate_counted(
    const Prompt& prompt, const GenerationConfig& config, const domain::TextSink& sink) {
  HttpRequest request = build_request(prompt, config, /*stream=*/true);
  std::string delivered;
  StreamEnd end;
  try {
    bool finished = read_sse_stream(client_, request, [&](std::string_view event) {
      for (const auto& data : sse_data_lines(event)) {
        auto parsed = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
        // For a list the last item is the one looked at, as the latest state of the stream. An
        // empty list has no last item and is left as it is.
        if (parsed.is_array() && !parsed.empty()) parsed = parsed.back();
        if (!parsed.is_discarded()) end.see(parsed);
      }
      std::string piece = gemini::parse_sse_event(event);
      // Events without text, such as one with only usage, keep the stream going.
      if (piece.empty()) return true;
      delivered += piece;
      return sink(piece);
    });
    if (!finished) return std::nullopt;
  } catch (const RequestCancelled&) {
    throw;
  } catch (const std::exception& error) {
    // Before any text the original error goes out unchanged. After text the error must carry what
    // the caller already has, so that the part is not taken for the whole.
    if (delivered.empty()) throw;
    throw StreamInterruptedError("stream interrupted: " + describe_failure(error), delivered);
  }
  // "when streaming the content will be empty if content filters blocked the
  // output": the reason comes before the empty check.
  // An empty answer passed on as a success could replace a chapter with nothing.
  if (delivered.empty() && !end.named_failure()) throw EmptyAnswerError();
  // Outside the try, so an error about an incomplete or refused answer keeps its type and is not
  // turned into an interrupted stream.
  end.require_complete(delivered);
  return end.usage();
}

}  // namespace vellumor::llm
