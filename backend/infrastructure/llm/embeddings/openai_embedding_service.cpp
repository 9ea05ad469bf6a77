/*
 * Fetches embeddings over HTTP. The constructor settles key, base URL and model once; the single
 * and the batch call check their texts, then share one routine that sends the request, validates
 * the answer and puts the vectors in text order. Failures of that routine reach the caller wrapped
 * with their cause nested, while a cancellation passes through unchanged.
 */
#include "infrastructure/llm/embeddings/openai_embedding_service.h"

#include <exception>
#include <stdexcept>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/config/env.h"
#include "infrastructure/config/model_environment.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/provider_settings.h"

namespace vellumor::llm {

namespace {

constexpr double kEmbeddingTimeoutSeconds = 120.0;

// Turns "" into no value, so that value_or moves on to the next source. White space alone still
// counts as a value.
std::optional<std::string> present(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

OpenAIEmbeddingService::OpenAIEmbeddingService(std::optional<std::string> api_key,
                                               std::optional<std::string> base_url,
                                               std::optional<std::string> model)
    : client_(HttpClientOptions{.connect_timeout_seconds = 30.0,
                                .read_timeout_seconds = kEmbeddingTimeoutSeconds,
                                .max_retries = 2}) {
  const auto environment = config::EmbeddingEnvironmentSettings::from_env();
  // An empty argument with an environment key "k1" gives "k1"; OPENAI_API_KEY is read only when
  // both are empty.
  std::string key = present(api_key).value_or(environment.api_key);
  if (key.empty()) key = env::trimmed("OPENAI_API_KEY");
  if (key.empty()) throw std::invalid_argument(kEmbeddingKeyMissing);
  api_key_ = key;
  base_url_ = present(base_url).value_or(environment.base_url);
  if (base_url_.empty()) base_url_ = std::string(kOpenAIOfficialBase);
  // Stripping comes after the choice, so a model argument of spaces is chosen over the
  // environment, becomes empty and ends in the error below.
  model_ = text::strip(present(model).value_or(environment.model));
  if (model_.empty()) throw std::invalid_argument(kEmbeddingModelMissing);
}

std::unique_ptr<OpenAIEmbeddingService> OpenAIEmbeddingService::from_config(
    const nlohmann::json& config) {
  // A value of the wrong type counts as absent: {"model": 5} falls back to the environment. The
  // contains test must come first, because operator[] on a const json needs an existing key.
  auto member = [&](const char* name) -> std::optional<std::string> {
    if (!config.is_object() || !config.contains(name) || !config[name].is_string())
      return std::nullopt;
    return present(config[name].get<std::string>());
  };
  return std::make_unique<OpenAIEmbeddingService>(member("api_key"), member("base_url"),
                                                  member("model"));
}

// `input` is one string with `expected` 1, or an array of strings with `expected` as its length.
std::vector<domain::EmbeddingVector> OpenAIEmbeddingService::request(const nlohmann::json& input,
                                                                     std::size_t expected) {
  HttpRequest http_request;
  http_request.url = build_url(base_url_, "/embeddings", nlohmann::ordered_json::object());
  http_request.body = nlohmann::json{{"model", model_}, {"input", input}}.dump();
  http_request.timeout_seconds = kEmbeddingTimeoutSeconds;
  set_header(http_request.headers, "Authorization", "Bearer " + api_key_);
  set_header(http_request.headers, "Content-Type", "application/json");
  auto response = client_.send(http_request);
  if (response.status < 200 || response.status >= 300)
    throw HttpStatusError(response.status, response.body);
  // With exceptions off, malformed JSON yields a discarded value that is no object, so it ends in
  // the same error as a wrong shape.
  auto parsed = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || !parsed.contains("data") || !parsed["data"].is_array()) {
    throw std::runtime_error("answer without embeddings: " + text::head(response.body, 200));
  }
  const auto& data = parsed["data"];
  // Each vector belongs to the text its `index` names: the answer's order is
  // not promised, and a vector filed under another text ranks the wrong fact.
  if (data.size() != expected) {
    throw std::runtime_error("answer holds " + std::to_string(data.size()) + " embeddings for " +
                             std::to_string(expected) + " texts");
  }
  std::vector<domain::EmbeddingVector> vectors(expected);
  // As the count equals `expected` and no slot may be filled twice, no slot can stay empty after
  // the loop. For three texts, indexes 2, 0, 1 pass, while 0, 0, 1 fails at the second item.
  std::vector<bool> filled(expected, false);
  for (std::size_t position = 0; position < data.size(); ++position) {
    const auto& item = data[position];
    if (!item.is_object() || !item.contains("embedding") || !item["embedding"].is_array()) {
      throw std::runtime_error("answer item without an embedding");
    }
    // An item whose index is missing or null takes its place in the answer.
    std::size_t slot = position;
    if (auto index = item.find("index"); index != item.end() && !index->is_null()) {
      // The parser stores non-negative integers as unsigned, so -1 and 1.0 are refused here,
      // before the conversion could wrap or round them.
      if (!index->is_number_unsigned() || index->get<std::size_t>() >= expected) {
        throw std::runtime_error("answer item with index " + index->dump() + " outside the " +
                                 std::to_string(expected) + " texts");
      }
      slot = index->get<std::size_t>();
    }
    if (filled[slot])
      throw std::runtime_error("answer holds two embeddings for text " + std::to_string(slot));
    filled[slot] = true;
    vectors[slot] = item["embedding"].get<domain::EmbeddingVector>();
  }
  // Reached only with `expected` 0, which both callers rule out; it keeps front() below valid.
  if (vectors.empty()) throw std::runtime_error("answer without embeddings");
  // Later answers leave a learnt length alone. Two first calls may both see 0 and both store.
  if (dimension_.load() == 0) dimension_.store(static_cast<int>(vectors.front().size()));
  return vectors;
}

domain::EmbeddingVector OpenAIEmbeddingService::embed(std::string_view text) {
  if (text::is_blank(text)) throw std::invalid_argument("要向量化的文字为空，请先填写内容后重试");
  try {
    return request(std::string(text), 1).front();
  } catch (const RequestCancelled&) {
    // Caught ahead of the general handler, so the caller still sees the cancellation by its own
    // type.
    throw;
  } catch (const std::exception& error) {
    // Nested: the author's wording reads the status or rate limit it holds.
    std::throw_with_nested(
        std::runtime_error(std::string("Failed to generate embedding: ") + error.what()));
  }
}

std::vector<domain::EmbeddingVector> OpenAIEmbeddingService::embed_batch(
    const std::vector<std::string>& texts) {
  if (texts.empty()) throw std::invalid_argument("要向量化的文字为空，请先填写内容后重试");
  // The whole list is checked before anything is sent, so one blank text rejects the batch.
  for (const auto& text : texts) {
    if (text::is_blank(text)) throw std::invalid_argument("All texts must be non-empty");
  }
  try {
    // The list converts to a JSON array, even when it holds a single text.
    return request(texts, texts.size());
  } catch (const RequestCancelled&) {
    throw;
  } catch (const std::exception& error) {
    // Has to run inside the handler, since it nests the exception being handled.
    std::throw_with_nested(
        std::runtime_error(std::string("Failed to generate embeddings: ") + error.what()));
  }
}

}  // namespace vellumor::llm
