#pragma once

#include <optional>
#include <string>

// Environment views of the model services: the fall-backs that seed the
// connection profiles and the embedding / vector-store configuration. Each
// `from_env` reads the environment anew and never throws.
namespace vellumor::config {

// Forces the three offline switches of local model libraries to "1",
// replacing any value. Never fails.
void configure_huggingface_process_environment();

struct LLMEnvironmentSettings {
  std::string provider;  // LLM_PROVIDER, lower-cased
  std::string writing_model;
  std::string system_model;
  std::string anthropic_api_key;
  std::string anthropic_auth_token;
  std::string anthropic_base_url;
  std::string anthropic_model;
  std::string openai_api_key;
  std::string openai_base_url;
  std::string openai_model;
  std::string gemini_api_key;
  std::string gemini_base_url;
  std::string gemini_model;
  std::string ark_api_key;
  std::string ark_base_url;
  std::string ark_model;

  static LLMEnvironmentSettings from_env();
};

struct EmbeddingEnvironmentSettings {
  std::string service = "local";  // EMBEDDING_SERVICE, lower-cased
  std::string api_key;
  std::string base_url;
  std::string model;
  std::string model_path;
  bool use_gpu = true;  // only "true" counts; unset counts as "true"

  static EmbeddingEnvironmentSettings from_env();
};

struct VectorStoreEnvironmentSettings {
  bool enabled = true;  // only "true" counts; unset counts as "true"
  std::string store_type;
  // VECTOR_STORE_PATH as given (a relative one is taken from the working
  // directory); unset: "vectors" in the data folder.
  std::string persist_directory;
  bool legacy_qdrant_enabled = false;
  std::string qdrant_host = "localhost";
  std::string qdrant_port = "6333";  // text, as given
  std::optional<std::string> qdrant_api_key;

  bool use_qdrant() const { return store_type == "qdrant" || legacy_qdrant_enabled; }

  static VectorStoreEnvironmentSettings from_env();
};

}  // namespace vellumor::config
