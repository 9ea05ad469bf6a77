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

std::string config_text_column(const json& row, const char* name, const std::string& fallback = "") {
  auto found = row.find(name);
  if (found == row.end() || found->is_null()) return fallback;
  return found->is_string() ? found->get<std::string>() : found->dump();
}

}  // namespace

EmbeddingConfigService::EmbeddingConfigService(persistence::DatabaseConnection& database, const llm::SecretBox& box)
    : database_(database), box_(box) {}

EmbeddingConfigService::EmbeddingConfigService()
    : EmbeddingConfigService(persistence::get_database(), llm::process_secret_box()) {}

void EmbeddingConfigService::ensure_row() {
  if (database_.fetch_one("SELECT id FROM embedding_config WHERE id = ? LIMIT 1", json::array({"default"}))) return;
  const std::string now = timestamps::iso_local_naive();
  auto& connection = database_.get_connection();
  connection.execute(
      "INSERT OR IGNORE INTO embedding_config (id, mode, api_key, base_url, model, use_gpu, model_path, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      json::array({"default", "openai", "", "", env::trimmed("EMBEDDING_MODEL"), 1,
                   env::trimmed("LOCAL_EMBEDDING_MODEL_PATH"), now, now}));
  connection.commit();
  VLOG_INFO(embedding_config_service_log(), "EmbeddingConfigService: 已初始化默认嵌入配置");
}

EmbeddingConfigModel EmbeddingConfigService::get_config() {
  ensure_row();
  EmbeddingConfigModel config;
  auto row = database_.fetch_one("SELECT * FROM embedding_config WHERE id = ?", json::array({"default"}));
  if (!row) return config;
  config.id = config_text_column(*row, "id", "default");
  config.mode = config_text_column(*row, "mode", "openai");
  const std::string stored_key = config_text_column(*row, "api_key");
  if (auto clear = box_.open(stored_key)) {
    config.api_key = *clear;
  } else {
    VLOG_WARN(embedding_config_service_log(), "嵌入配置的 API Key 无法解密（密钥文件已更换？），按未填写处理");
  }
  // An address with "user:pass@" is sealed like the key.
  if (auto clear = box_.open(config_text_column(*row, "base_url"))) {
    config.base_url = *clear;
  } else {
    VLOG_WARN(embedding_config_service_log(), "嵌入配置的接口地址无法解密（密钥文件已更换？），按未填写处理");
  }
  config.model = config_text_column(*row, "model");
  auto use_gpu = row->find("use_gpu");
  config.use_gpu = use_gpu == row->end() || use_gpu->is_null() || !use_gpu->is_number() || use_gpu->get<double>() != 0;
  config.model_path = config_text_column(*row, "model_path");
  config.created_at = config_text_column(*row, "created_at");
  config.updated_at = config_text_column(*row, "updated_at");
  return config;
}

EmbeddingConfigModel EmbeddingConfigService::update_config(const EmbeddingConfigUpdate& update) {
  ensure_row();
  std::vector<std::string> names;
  json params = json::array();
  if (update.mode) {
    names.push_back("mode");
    params.push_back(*update.mode);
  }
  if (update.model) {
    names.push_back("model");
    params.push_back(*update.model);
  }
  if (update.api_key) {
    names.push_back("api_key");
    params.push_back(box_.seal(*update.api_key));
  }
  if (update.use_gpu) {
    names.push_back("use_gpu");
    params.push_back(*update.use_gpu ? 1 : 0);
  }
  if (update.base_url) {
    names.push_back("base_url");
    params.push_back(llm::sealed_url(*update.base_url, box_));
  }
  if (update.model_path) {
    names.push_back("model_path");
    params.push_back(*update.model_path);
  }
  if (names.empty()) return get_config();
  // Column names come from the fixed list above, never from the caller.
  std::string assignments;
  for (const auto& name : names) assignments += name + " = ?, ";
  assignments += "updated_at = ?";
  params.push_back(timestamps::iso_local_naive());
  params.push_back("default");
  auto& connection = database_.get_connection();
  connection.execute("UPDATE embedding_config SET " + assignments + " WHERE id = ?", params);
  connection.commit();
  VLOG_INFO(embedding_config_service_log(), "EmbeddingConfigService: 配置已更新，字段: {}", text::join(names, ", "));
  return get_config();
}

nlohmann::ordered_json EmbeddingConfigService::to_api_dict(const EmbeddingConfigModel& config) {
  return nlohmann::ordered_json{{"mode", config.mode},         {"api_key", config.api_key},
                                {"base_url", config.base_url}, {"model", config.model},
                                {"use_gpu", config.use_gpu},   {"model_path", config.model_path},
                                {"created_at", config.created_at}, {"updated_at", config.updated_at}};
}

nlohmann::ordered_json EmbeddingConfigService::to_api_dict() { return to_api_dict(get_config()); }

EmbeddingConfigService& get_embedding_config_service() {
  static EmbeddingConfigService service;
  return service;
}

}  // namespace vellumor::application
