/*
 * Reads the settings for language models, embeddings and the vector store from the environment,
 * and switches the Hugging Face libraries to offline mode. Each from_env fills a fresh record. How
 * blank values are treated differs by field: some become "", others keep the record's default.
 */
#include "infrastructure/config/model_environment.h"

#include "common/text/unicode.h"
#include "infrastructure/config/env.h"
#include "infrastructure/config/paths.h"

namespace vellumor::config {

namespace {

std::string lower_trimmed(const char* name) { return text::ascii_lower(env::trimmed(name)); }

// "true" is the only true value, and an unset variable reads as "true".
bool true_unless_other(const char* name) {
  auto value = env::get(name);
  // A variable that is set but empty, or set to "1", therefore reads as false.
  return !value || text::ascii_lower(text::strip(*value)) == "true";
}

}  // namespace

// Overwrites existing values, so a "0" set by the user does not survive. Call it before the
// libraries read these variables.
void configure_huggingface_process_environment() {
  for (const char* name : {"HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE", "HF_DATASETS_OFFLINE"}) {
    env::set(name, "1");
  }
}

LLMEnvironmentSettings LLMEnvironmentSettings::from_env() {
  // Unset and blank variables both arrive as "", so readers of this record cannot tell them apart.
  LLMEnvironmentSettings s;
  s.provider = lower_trimmed("LLM_PROVIDER");
  s.writing_model = env::trimmed("WRITING_MODEL");
  s.system_model = env::trimmed("SYSTEM_MODEL");
  s.anthropic_api_key = env::trimmed("ANTHROPIC_API_KEY");
  s.anthropic_auth_token = env::trimmed("ANTHROPIC_AUTH_TOKEN");
  s.anthropic_base_url = env::trimmed("ANTHROPIC_BASE_URL");
  s.anthropic_model = env::trimmed("ANTHROPIC_MODEL");
  s.openai_api_key = env::trimmed("OPENAI_API_KEY");
  s.openai_base_url = env::trimmed("OPENAI_BASE_URL");
  s.openai_model = env::trimmed("OPENAI_MODEL");
  s.gemini_api_key = env::trimmed("GEMINI_API_KEY");
  s.gemini_base_url = env::trimmed("GEMINI_BASE_URL");
  s.gemini_model = env::trimmed("GEMINI_MODEL");
  s.ark_api_key = env::trimmed("ARK_API_KEY");
  s.ark_base_url = env::trimmed("ARK_BASE_URL");
  s.ark_model = env::trimmed("ARK_MODEL");
  return s;
}

EmbeddingEnvironmentSettings EmbeddingEnvironmentSettings::from_env() {
  EmbeddingEnvironmentSettings s;
  // The guard keeps the record's default when the variable is unset; a blank one still replaces it
  // with "".
  if (env::get("EMBEDDING_SERVICE")) s.service = lower_trimmed("EMBEDDING_SERVICE");
  s.api_key = env::trimmed("EMBEDDING_API_KEY");
  s.base_url = env::trimmed("EMBEDDING_BASE_URL");
  s.model = env::trimmed("EMBEDDING_MODEL");
  s.model_path = env::trimmed("EMBEDDING_MODEL_PATH");
  s.use_gpu = true_unless_other("EMBEDDING_USE_GPU");
  return s;
}

VectorStoreEnvironmentSettings VectorStoreEnvironmentSettings::from_env() {
  VectorStoreEnvironmentSettings s;
  s.enabled = true_unless_other("VECTOR_STORE_ENABLED");
  s.store_type = lower_trimmed("VECTOR_STORE_TYPE");
  if (auto path = env::get("VECTOR_STORE_PATH")) {
    // Taken untrimmed, and an empty value is kept without falling back to the data folder.
    s.persist_directory = *path;
  } else {
    // The vectors live with the rest of the author's data, not wherever the
    // program happened to be started.
    try {
      s.persist_directory = (paths::data_dir() / "vectors").string();
    } catch (const std::exception&) {
      s.persist_directory.clear();  // no data folder: the store cannot be made
    }
  }
  // Unlike true_unless_other, an unset variable here means false.
  s.legacy_qdrant_enabled = lower_trimmed("QDRANT_ENABLED") == "true";
  // A blank host keeps the record's default, as does a blank key below.
  if (std::string host = env::trimmed("QDRANT_HOST"); !host.empty()) s.qdrant_host = host;
  // The port stays text and is not checked here.
  s.qdrant_port = env::get_or("QDRANT_PORT", "6333");
  if (std::string key = env::trimmed("QDRANT_API_KEY"); !key.empty()) s.qdrant_api_key = key;
  return s;
}

}  // namespace vellumor::config
