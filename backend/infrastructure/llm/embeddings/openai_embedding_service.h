#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/ports/embedding_service.h"
#include "infrastructure/llm/http/http_client.h"

namespace vellumor::llm {

// Embeddings from an OpenAI-compatible endpoint (POST {base}/embeddings).
// Thread safe: calls share the HTTP client; the learnt vector length is atomic.
class OpenAIEmbeddingService final : public domain::EmbeddingService {
 public:
  // Missing values come from the environment: the key from
  // EMBEDDING_API_KEY, else OPENAI_API_KEY; the base URL from
  // EMBEDDING_BASE_URL, else the official endpoint; the model from
  // EMBEDDING_MODEL. Throws std::invalid_argument without a key (checked
  // first) or without a model.
  OpenAIEmbeddingService(std::optional<std::string> api_key, std::optional<std::string> base_url,
                         std::optional<std::string> model);

  // From a settings mapping with "api_key", "base_url", "model"; empty key or
  // base URL count as absent.
  static std::unique_ptr<OpenAIEmbeddingService> from_config(const nlohmann::json& config);

  // Throws std::invalid_argument "要向量化的文字为空，请先填写内容后重试" for a blank text,
  // std::runtime_error "Failed to generate embedding: …" on failure (the
  // cause nested in it). Rate limits are retried as the service asks.
  domain::EmbeddingVector embed(std::string_view text) override;

  // One request for the whole list. Throws "要向量化的文字为空，请先填写内容后重试",
  // "All texts must be non-empty", or "Failed to generate embeddings: …".
  std::vector<domain::EmbeddingVector> embed_batch(const std::vector<std::string>& texts) override;

  // The vector length learnt from the first successful answer; 0 before.
  int get_dimension() const override { return dimension_.load(); }

  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }

 private:
  // One vector per text, in the texts' order (by each item's `index`).
  // Throws std::runtime_error when the answer holds another count of vectors.
  std::vector<domain::EmbeddingVector> request(const nlohmann::json& input, std::size_t expected);

  // Immutable after construction.
  std::string api_key_;
  std::string base_url_;
  std::string model_;

  HttpClient client_;
  std::atomic<int> dimension_{0};
};

inline constexpr const char* kEmbeddingKeyMissing =
    "EMBEDDING_API_KEY or OPENAI_API_KEY environment variable is required";
inline constexpr const char* kEmbeddingModelMissing =
    "未配置嵌入模型 ID：请在数据库 embedding 设置中填写 model，或设置环境变量 EMBEDDING_MODEL。";

}  // namespace vellumor::llm
