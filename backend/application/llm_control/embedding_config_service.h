#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/repositories/embedding_config_store.h"

namespace vellumor::llm {
class SecretBox;
}

namespace vellumor::application {

// The embedding settings row ("default" of `embedding_config`). `api_key` is
// a secret.
struct EmbeddingConfigModel {
  std::string id = "default";
  std::string mode = "openai";  // "openai": remote service; anything else: the local embedder
  std::string api_key;
  std::string base_url;
  std::string model;
  bool use_gpu = true;
  std::string model_path;
  std::string created_at;
  std::string updated_at;
};

// The fields an update may change; absent ones stay as they are.
struct EmbeddingConfigUpdate {
  std::optional<std::string> mode{};
  std::optional<std::string> model{};
  std::optional<std::string> api_key{};
  std::optional<bool> use_gpu{};
  std::optional<std::string> base_url{};
  std::optional<std::string> model_path{};
};

// Reads and updates the embedding settings row, making it on first read.
// Writes run on the calling thread's own connection and are committed at
// once. The key is sealed at rest; a clear key of an older row is read as
// it is. Thread safe.
class EmbeddingConfigService {
 public:
  // `database` and `box` must outlive the service.
  EmbeddingConfigService(persistence::DatabaseConnection& database, const llm::SecretBox& box);
  // Over the process's database and secret box.
  EmbeddingConfigService();

  // Throws the database's error when the row cannot be read or made.
  EmbeddingConfigModel get_config();

  // Sets the given fields and `updated_at` in one statement; with no field
  // given nothing is written. Returns the row after the update.
  EmbeddingConfigModel update_config(const EmbeddingConfigUpdate& update);

  // "mode", "api_key", "base_url", "model", "use_gpu", "model_path",
  // "created_at", "updated_at", in this order. Callers mask the key before it
  // leaves the backend.
  nlohmann::ordered_json to_api_dict();
  static nlohmann::ordered_json to_api_dict(const EmbeddingConfigModel& config);

 private:
  void ensure_row();

  persistence::EmbeddingConfigStore store_;
  const llm::SecretBox& box_;
};

// The process-wide service, made on first use.
EmbeddingConfigService& get_embedding_config_service();

}  // namespace vellumor::application
