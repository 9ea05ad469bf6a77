/*
 * Keeps the LLM control configuration in two tables, one row per profile plus a small key/value
 * table. On reading, a row becomes a JSON object, `profile_from_json` builds the profile from it,
 * and the box then opens the key and the extras. Writing runs the other way: `write_all` clears
 * both tables and inserts sealed copies. It opens no transaction itself, so `replace` and
 * `seed_if_empty` begin one on the same connection and commit after it returns.
 */
#include "infrastructure/persistence/repositories/llm_profile_store.h"

#include "common/json/json_text.h"
#include "infrastructure/llm/secrets/key_mask.h"
#include "infrastructure/llm/secrets/secret_box.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

using llm::LLMControlConfig;
using llm::LLMProfile;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

auto llm_profile_store_log() {
  static auto instance = logging::get_logger("llm.profiles");
  return instance;
}

// Turns whatever type the column holds into text: missing or null gives "", and a number such as 5
// gives "5".
std::string profile_text_column(const json& row, const char* name) {
  auto found = row.find(name);
  if (found == row.end() || found->is_null()) return "";
  if (found->is_string()) return found->get<std::string>();
  return found->dump();
}

// A missing column, null or unreadable JSON text reads as an empty map.
ordered_json profile_map_column(const json& row, const char* name) {
  auto found = row.find(name);
  if (found == row.end() || !found->is_string()) return ordered_json::object();
  // With exceptions off, damaged text comes back as a discarded value, so one bad column costs
  // only its own content and not the whole load.
  auto parsed = ordered_json::parse(found->get<std::string>(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    VLOG_WARN(llm_profile_store_log(), "llm_profiles.{} 不是 JSON 对象，按空对象读取", name);
    return ordered_json::object();
  }
  return parsed;
}

}  // namespace

LLMProfileStore::LLMProfileStore(DatabaseConnection& database, const llm::SecretBox& box)
    : database_(database), box_(box) {}

LLMProfileStore::Stored LLMProfileStore::load() const {
  Stored stored;
  // `sort_order` is the position `write_all` gave the profile; `created_at` only settles ties.
  auto rows = database_.fetch_all("SELECT * FROM llm_profiles ORDER BY sort_order, created_at");
  for (const auto& row : rows) {
    json received = json::object();
    received["id"] = profile_text_column(row, "id");
    received["name"] = profile_text_column(row, "name");
    // A null here leaves the key out of `received`, so `profile_from_json` sees it as absent, not
    // as an empty text. Temperature and timeout below follow the same rule.
    for (const char* column : {"preset_key", "protocol"}) {
      if (row.contains(column) && !row[column].is_null()) received[column] = row[column];
    }
    received["base_url"] = profile_text_column(row, "base_url");
    received["model"] = profile_text_column(row, "model");
    received["notes"] = profile_text_column(row, "notes");
    if (row.contains("temperature") && !row["temperature"].is_null())
      received["temperature"] = row["temperature"];
    if (row.contains("timeout_seconds") && !row["timeout_seconds"].is_null()) {
      received["timeout_seconds"] = row["timeout_seconds"];
    }
    received["extra_headers"] = profile_map_column(row, "extra_headers");
    received["extra_query"] = profile_map_column(row, "extra_query");
    received["extra_body"] = profile_map_column(row, "extra_body");
    received["use_legacy_chat_completions"] =
        row.contains("use_legacy_chat_completions") &&
        row["use_legacy_chat_completions"].is_number() &&
        row["use_legacy_chat_completions"].get<long long>() != 0;
    // `received` carries no API key; it is set below once opened. An error thrown here ends the
    // whole load, not just this row.
    LLMProfile profile = llm::profile_from_json(received);
    const std::string stored_key = profile_text_column(row, "api_key");
    if (auto clear = box_.open(stored_key)) {
      profile.api_key = *clear;
    } else {
      VLOG_WARN(llm_profile_store_log(),
                "配置 {} 的 API Key 无法解密（密钥文件已更换？），按未填写处理", profile.id);
      profile.api_key = "";
    }
    llm::open_profile_extras(profile, box_);
    // Set regardless of the row's own column. `write_all` stores the same number, so change both
    // together.
    profile.max_tokens = 16000;
    stored.profiles.push_back(std::move(profile));
  }
  for (const auto& row : database_.fetch_all("SELECT key, value FROM llm_config_meta")) {
    stored.meta[profile_text_column(row, "key")] = profile_text_column(row, "value");
  }
  return stored;
}

void LLMProfileStore::write_all(const LLMControlConfig& config) const {
  auto& connection = database_.get_connection();
  connection.execute("DELETE FROM llm_config_meta");
  connection.execute("DELETE FROM llm_profiles");
  // No active profile is stored as "", so the row exists either way.
  connection.execute("INSERT OR REPLACE INTO llm_config_meta (key, value) VALUES (?, ?)",
                     json::array({"active_profile_id", config.active_profile_id.value_or("")}));
  connection.execute("INSERT OR REPLACE INTO llm_config_meta (key, value) VALUES (?, ?)",
                     json::array({"endpoint_mode", config.endpoint_mode}));
  int position = 0;
  for (const auto& clear : config.profiles) {
    // Sealing works on a copy, so the caller's `config` keeps its clear values.
    LLMProfile profile = clear;
    llm::seal_profile_extras(profile, box_);
    connection.execute(
        "INSERT INTO llm_profiles (id, name, preset_key, protocol, base_url, api_key, model, "
        "temperature, max_tokens, "
        "timeout_seconds, extra_headers, extra_query, extra_body, notes, "
        "use_legacy_chat_completions, sort_order) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        json::array({profile.id, profile.name, profile.preset_key, profile.protocol,
                     profile.base_url, box_.seal(profile.api_key), profile.model,
                     profile.temperature, 16000, profile.timeout_seconds,
                     json_text::dump_unescaped(profile.extra_headers),
                     json_text::dump_unescaped(profile.extra_query),
                     json_text::dump_unescaped(profile.extra_body), profile.notes,
                     profile.use_legacy_chat_completions ? 1 : 0, position++}));
  }
}

void LLMProfileStore::replace(const LLMControlConfig& config) const {
  // Immediate mode takes SQLite's write lock at the start. If `write_all` throws, `commit` is not
  // reached and the old rows stay.
  Transaction transaction(database_.get_connection(), Transaction::Mode::kImmediate);
  write_all(config);
  transaction.commit();
}

bool LLMProfileStore::seed_if_empty(const LLMControlConfig& config) const {
  auto& connection = database_.get_connection();
  Transaction transaction(connection, Transaction::Mode::kImmediate);
  // The count runs under the write lock: of two processes seeding at once, the second counts only
  // after the first has finished, finds its profiles and returns false. A `config` without
  // profiles leaves the table empty, so a later call writes again.
  auto row = connection.execute("SELECT COUNT(*) AS n FROM llm_profiles").fetchone();
  if (row && (*row)["n"].get<long long>() > 0)
    return false;  // the transaction rolls back: nothing written
  write_all(config);
  transaction.commit();
  return true;
}

}  // namespace vellumor::persistence
