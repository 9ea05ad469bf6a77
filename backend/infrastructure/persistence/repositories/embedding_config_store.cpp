/*
 * Reads, creates and updates one settings row, the one whose id is "default".
 * insert_default_if_missing has to have run before update_default can have an effect, since an
 * UPDATE on a missing row changes nothing and raises no error. Both writers fetch the calling
 * thread's connection once, then execute and commit on it.
 */
#include "infrastructure/persistence/repositories/embedding_config_store.h"

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

std::optional<Row> EmbeddingConfigStore::find_default() {
  return db_.fetch_one("SELECT * FROM embedding_config WHERE id = ?",
                       nlohmann::json::array({"default"}));
}

bool EmbeddingConfigStore::insert_default_if_missing(const std::string& model,
                                                     const std::string& model_path,
                                                     const std::string& now) {
  // The lookup spares a write when the row is already there. OR IGNORE below covers a row that
  // another connection adds between this check and the insert: a uniqueness conflict then leaves
  // that row as it is.
  if (db_.fetch_one("SELECT id FROM embedding_config WHERE id = ? LIMIT 1",
                    nlohmann::json::array({"default"}))) {
    return false;
  }
  auto& connection = db_.get_connection();
  connection.execute(
      "INSERT OR IGNORE INTO embedding_config (id, mode, api_key, base_url, model, use_gpu, "
      "model_path, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      nlohmann::json::array({"default", "openai", "", "", model, 1, model_path, now, now}));
  connection.commit();
  return true;
}

std::vector<std::string> EmbeddingConfigStore::update_default(const EmbeddingConfigColumns& columns,
                                                              const std::string& now) {
  std::vector<std::string> names;
  nlohmann::json params = nlohmann::json::array();
  // Appends to names and params together, so the n-th placeholder in the statement belongs to the
  // n-th value.
  const auto set = [&](const char* name, const auto& value) {
    if (!value) return;
    names.emplace_back(name);
    params.push_back(*value);
  };
  set("mode", columns.mode);
  set("model", columns.model);
  set("api_key", columns.sealed_api_key);
  // Stored as the integer 1 or 0, as the insert does, so it cannot go through `set`, which would
  // push a JSON boolean.
  if (columns.use_gpu) {
    names.emplace_back("use_gpu");
    params.push_back(*columns.use_gpu ? 1 : 0);
  }
  set("base_url", columns.sealed_base_url);
  set("model_path", columns.model_path);
  if (names.empty()) return names;
  // Column names come from the fixed list above, never from the caller.
  std::string assignments;
  for (const auto& name : names) assignments += name + " = ?, ";
  assignments += "updated_at = ?";
  // These two come last to match the placeholders. With mode "openai" and use_gpu false the text
  // is "mode = ?, use_gpu = ?, updated_at = ?" plus the WHERE, and params are ["openai", 0, now,
  // "default"].
  params.push_back(now);
  params.push_back("default");
  auto& connection = db_.get_connection();
  connection.execute("UPDATE embedding_config SET " + assignments + " WHERE id = ?", params);
  connection.commit();
  return names;
}

}  // namespace vellumor::persistence
