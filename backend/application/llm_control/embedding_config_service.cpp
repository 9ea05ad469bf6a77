/*
 * Reads and changes the one default row of embedding settings, sealing the API key before it is
 * stored and opening it on reading. Both get_config and update_config first make sure the row
 * exists; an update writes the fields it was given and then reads the row back, so the caller gets
 * the stored state. to_api_dict turns that state into JSON.
 */
#include "application/llm_control/embedding_config_service.h"

#include "common/text/unicode.h"
#include "common/time/timestamps.h"
#include "infrastructure/config/env.h"
#include "infrastructure/llm/secrets/key_mask.h"
#include "infrastructure/llm/secrets/secret_box.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::application {

using nlohmann::json;

namespace {

auto embedding_config_service_log() {
  static auto instance = logging::get_logger("llm.embedding_config");
  return instance;
}

// The fallback stands in for a missing or null column, not for an empty string, which is returned
// as it is. A value of another type is given as its JSON text: the number 5 becomes "5".
std::string config_text_column(const json& row, const char* name,
                               const std::string& fallback = "") {
  auto found = row.find(name);
  if (found == row.end() || found->is_null()) return fallback;
  return found->is_string() ? found->get<std::string>() : found->dump();
}

}  // namespace

EmbeddingConfigService::EmbeddingConfigService(persistence::DatabaseConnection& database,
                                               const llm::SecretBox& box)
    : store_(database), box_(box) {}

EmbeddingConfigService::EmbeddingConfigService()
    : EmbeddingConfigService(persistence::get_database(), llm::process_secret_box()) {}

// The environment only seeds a new row. Once the row exists, changing these variables has no
// effect here.
void EmbeddingConfigService::ensure_row() {
  if (!store_.insert_default_if_missing(env::trimmed("EMBEDDING_MODEL"),
                                        env::trimmed("LOCAL_EMBEDDING_MODEL_PATH"),
                                        timestamps::iso_local_naive())) {
    return;
  }
  VLOG_INFO(embedding_config_service_log(), "EmbeddingConfigService: 已初始化默认嵌入配置");
}

EmbeddingConfigModel EmbeddingConfigService::get_config() {
  ensure_row();
  EmbeddingConfigModel config;
  auto row = store_.find_default();
  // Without a row the caller gets the defaults of the model type, not an error.
  if (!row) return config;
  config.id = config_text_column(*row, "id", "default");
  config.mode = config_text_column(*row, "mode", "openai");
  const std::string stored_key = config_text_column(*row, "api_key");
  // A key that cannot be opened leaves the field at its default and the remaining settings are
  // still read, so the configuration can be shown and the key entered again.
  if (auto clear = box_.open(stored_key)) {
    config.api_key = *clear;
  } else {
    VLOG_WARN(embedding_config_service_log(),
              "嵌入配置的 API Key 无法解密（密钥文件已更换？），按未填写处理");
  }
  // An address with "user:pass@" is sealed like the key.
  if (auto clear = box_.open(config_text_column(*row, "base_url"))) {
    config.base_url = *clear;
  } else {
    VLOG_WARN(embedding_config_service_log(),
              "嵌入配置的接口地址无法解密（密钥文件已更换？），按未填写处理");
  }
  config.model = config_text_column(*row, "model");
  auto use_gpu = row->find("use_gpu");
  // Only a stored number equal to 0 turns the GPU off; a missing, null or non-numeric value counts
  // as on.
  config.use_gpu = use_gpu == row->end() || use_gpu->is_null() || !use_gpu->is_number() ||
                   use_gpu->get<double>() != 0;
  config.model_path = config_text_column(*row, "model_path");
  config.created_at = config_text_column(*row, "created_at");
  config.updated_at = config_text_column(*row, "updated_at");
  return config;
}

EmbeddingConfigModel EmbeddingConfigService::update_config(const EmbeddingConfigUpdate& update) {
  ensure_row();
  persistence::EmbeddingConfigColumns columns;
  columns.mode = update.mode;
  columns.model = update.model;
  // Sealed only when given, so an update without a key leaves this column unset. An empty key
  // counts as given.
  if (update.api_key) columns.sealed_api_key = box_.seal(*update.api_key);
  columns.use_gpu = update.use_gpu;
  if (update.base_url) columns.sealed_base_url = llm::sealed_url(*update.base_url, box_);
  columns.model_path = update.model_path;
  const auto names = store_.update_default(columns, timestamps::iso_local_naive());
  // No column was written, so there is nothing to log.
  if (names.empty()) return get_config();
  // The log gets the names of the fields and not their values, which keeps the key out of it.
  VLOG_INFO(embedding_config_service_log(), "EmbeddingConfigService: 配置已更新，字段: {}",
            text::join(names, ", "));
  return get_config();
}

// The id is left out, and the ordered JSON type keeps the keys in the order written here.
nlohmann::ordered_json EmbeddingConfigService::to_api_dict(const EmbeddingConfigModel& config) {
  return nlohmann::ordered_json{{"mode", config.mode},
                                {"api_key", config.api_key},
                                {"base_url", config.base_url},
                                {"model", config.model},
                                {"use_gpu", config.use_gpu},
                                {"model_path", config.model_path},
                                {"created_at", config.created_at},
                                {"updated_at", config.updated_at}};
}

nlohmann::ordered_json EmbeddingConfigService::to_api_dict() { return to_api_dict(get_config()); }

// Built on the first call with the process's database and secret box; later calls share that
// object.
EmbeddingConfigService& get_embedding_config_service() {
  static EmbeddingConfigService service;
  return service;
}

}  // namespace vellumor::application
