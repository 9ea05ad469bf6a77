/*
 * Turns the stored embedding settings into a ready embedding service, or into null when vector
 * search has to stay off. make_embedding_service does the building, active_embedder answers which
 * kind would be picked, and embedder_identity reduces that answer to a string that can be compared
 * with an earlier one. With the vector store on, they read the settings anew on each call and fill
 * a missing key or model from the same environment variables, so a change to those rules has to be
 * made in step.
 */
#include "application/llm_control/embedding_service_provider.h"

#include <mutex>

#include "application/llm_control/embedding_config_service.h"
#include "common/text/unicode.h"
#include "infrastructure/config/env.h"
#include "infrastructure/config/model_environment.h"
#include "infrastructure/llm/embeddings/local_embedding_service.h"
#include "infrastructure/llm/embeddings/openai_embedding_service.h"
#include "infrastructure/llm/secrets/key_mask.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

auto embedding_service_provider_log() {
  static auto instance = logging::get_logger("llm.embedding_provider");
  return instance;
}

}  // namespace

// Reading and building have separate try blocks: a failed read still leads to a service made from
// the environment, while a failed build ends in null.
std::unique_ptr<domain::EmbeddingService> make_embedding_service(EmbeddingConfigService& settings) {
  if (!config::VectorStoreEnvironmentSettings::from_env().enabled) return nullptr;
  EmbeddingConfigModel chosen;
  try {
    chosen = settings.get_config();
    // Trimmed here so that a model made only of spaces counts as empty below and gives way to
    // EMBEDDING_MODEL.
    chosen.model = text::strip(chosen.model);
    chosen.model_path = text::strip(chosen.model_path);
    VLOG_INFO(embedding_service_provider_log(),
              "Embedding 配置来源: 数据库 | mode={}, model={}, path={}", chosen.mode, chosen.model,
              chosen.model_path);
  } catch (const std::exception& error) {
    VLOG_WARN(embedding_service_provider_log(), "读取嵌入配置失败，回退到环境变量: {}",
              error.what());
    // Mode, key, address, model, path and GPU flag are replaced together, so the environment
    // values are not mixed with values of the row.
    const auto environment = config::EmbeddingEnvironmentSettings::from_env();
    chosen.mode = environment.service;
    chosen.api_key = environment.api_key;
    chosen.base_url = environment.base_url;
    chosen.model = environment.model;
    chosen.model_path = environment.model_path;
    chosen.use_gpu = environment.use_gpu;
  }
  try {
    if (chosen.mode == "openai") {
      // The stored key wins, then EMBEDDING_API_KEY, then OPENAI_API_KEY. active_embedder repeats
      // this order and must agree with it.
      std::string key = chosen.api_key;
      if (key.empty()) key = env::trimmed("EMBEDDING_API_KEY");
      if (key.empty()) key = env::trimmed("OPENAI_API_KEY");
      if (key.empty()) {
        // As the mock stands in for a missing model key, the built-in
        // embedder stands in for a missing embedding key: a new author gets
        // semantic search without setting anything up.
        static std::once_flag logged;
        std::call_once(logged, [] {
          VLOG_INFO(embedding_service_provider_log(),
                    "embedding mode=openai 但未配置 API Key，改用内置本地嵌入");
        });
        return std::make_unique<llm::LocalEmbeddingService>(chosen.model_path, chosen.use_gpu);
      }
      std::string model = chosen.model.empty() ? env::trimmed("EMBEDDING_MODEL") : chosen.model;
      if (model.empty()) {
        VLOG_WARN(
            embedding_service_provider_log(),
            "embedding mode=openai 但未配置模型 ID（model / EMBEDDING_MODEL），向量检索已禁用");
        return nullptr;
      }
      // An empty base URL is handed over as nullopt, which leaves the address to the service; the
      // log line below therefore asks the service for it.
      auto service = std::make_unique<llm::OpenAIEmbeddingService>(
          key, chosen.base_url.empty() ? std::nullopt : std::optional<std::string>(chosen.base_url),
          model);
      VLOG_INFO(embedding_service_provider_log(),
                "使用 OpenAI 嵌入服务 (DB配置): base_url={}, model={}",
                llm::mask_url_credentials(service->base_url()), service->model());
      return service;
    }
    // The built-in embedder needs no model files, so an empty model path
    // still gives a working local service (the path only names it).
    auto service = std::make_unique<llm::LocalEmbeddingService>(chosen.model_path, chosen.use_gpu);
    VLOG_INFO(embedding_service_provider_log(), "使用本地嵌入服务 (DB配置): path={}, gpu={}",
              chosen.model_path, chosen.use_gpu ? "True" : "False");
    return service;
  } catch (const std::exception& error) {
    VLOG_WARN(embedding_service_provider_log(), "EmbeddingService 初始化失败: {}", error.what());
    return nullptr;
  }
}

// Takes the decisions in the order switch, mode, key, model without constructing a service.
std::string active_embedder(EmbeddingConfigService& settings) {
  if (!config::VectorStoreEnvironmentSettings::from_env().enabled) return kEmbedderOff;
  try {
    const EmbeddingConfigModel chosen = settings.get_config();
    if (chosen.mode != "openai") return kEmbedderLocal;
    std::string key = chosen.api_key;
    if (key.empty()) key = env::trimmed("EMBEDDING_API_KEY");
    if (key.empty()) key = env::trimmed("OPENAI_API_KEY");
    if (key.empty()) return kEmbedderLocalFallback;
    const std::string model =
        text::strip(chosen.model).empty() ? env::trimmed("EMBEDDING_MODEL") : chosen.model;
    // Only emptiness matters here, so the stored model may still carry its outer spaces.
    return text::strip(model).empty() ? kEmbedderOff : kEmbedderOpenAI;
  } catch (const std::exception&) {
    return kEmbedderOff;
  }
}

std::string embedder_identity(EmbeddingConfigService& settings) {
  const std::string active = active_embedder(settings);
  // The keyless fallback is folded into "local" because both use the same built-in embedder:
  // switching between them must not make an index look outdated.
  if (active != kEmbedderOpenAI) return active == kEmbedderOff ? kEmbedderOff : kEmbedderLocal;
  try {
    const EmbeddingConfigModel chosen = settings.get_config();
    const std::string model = text::strip(chosen.model).empty() ? env::trimmed("EMBEDDING_MODEL")
                                                                : text::strip(chosen.model);
    // Model "m" with an empty base URL gives "openai:m@". Both parts are trimmed, so stray spaces
    // do not make a new identity.
    return std::string(kEmbedderOpenAI) + ":" + model + "@" + text::strip(chosen.base_url);
  } catch (const std::exception&) {
    return kEmbedderOff;
  }
}

std::unique_ptr<domain::EmbeddingService> make_embedding_service() {
  return make_embedding_service(get_embedding_config_service());
}

}  // namespace vellumor::application
