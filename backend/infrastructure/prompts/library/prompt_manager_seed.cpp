// Filling the library from the prompt packages (ensure_seeded). The whole
// seeding runs in one immediate transaction that re-reads the library's state
// after it has the write lock, so two processes starting on an empty library
// at once seed it once: the second finds the first one's template and only
// checks it.

#include <fmt/format.h>

#include <map>
#include <set>

#include "common/ids/ids.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/prompts/library/library_writes.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/library/row_values.h"
#include "infrastructure/prompts/packages/prompt_package_loader.h"

namespace vellumor::infrastructure::prompts {

using nlohmann::json;

namespace {

// The static local looks the logger up on the first call and hands out the same shared pointer
// afterwards.
std::shared_ptr<spdlog::logger> prompt_manager_seed_log() {
  static auto logger = logging::get_logger("infrastructure.prompts.library");
  return logger;
}

// Text that shows the usual marks of a broken decode.
bool looks_garbled(const std::string& text) {
  if (text.empty()) return false;
  if (text.find("\xEF\xBF\xBD") != std::string::npos) return true;  // U+FFFD
  if (text.find("\xC3\xAF\xC2\xBB\xC2\xBF") != std::string::npos)
    return true;  // BOM read as Latin-1
  int pairs = 0;
  for (std::size_t at = text.find("??"); at != std::string::npos; at = text.find("??", at + 2))
    ++pairs;
  return pairs >= 2;
}

// The key a record is stored under at `position` of the list.
std::string record_key(const OrderedJson& record, std::size_t position) {
  // A record without an id is keyed by its zero-based place, so the third one becomes "node-2".
  // Such a key follows the order of the list, so moving the record gives it another key.
  std::string key = record_text(record, "id");
  return key.empty() ? fmt::format("node-{}", position) : key;
}

// The fallback applies just when the record has no sort order of its own; an explicit 0 is kept. A
// record at index 4 without one sorts as 4.
long long record_position_order(const OrderedJson& record, std::size_t position) {
  return record_sort_order(record).value_or(static_cast<long long>(position));
}

// Sets the version's texts from the record in place (number, summary and
// author stay) and refreshes the node's metadata.
void overwrite_version(persistence::SqliteConnection& connection, const std::string& version_id,
                       const std::string& node_id, const std::string& node_key,
                       const OrderedJson& record, const std::string& stamp) {
  // No version row is added, so the version id stays the same and the node's active_version_id
  // needs no change. created_at moves to the time of the sync.
  connection.execute(
      "UPDATE prompt_versions SET system_prompt = ?, user_template = ?, created_at = ? WHERE id = "
      "?",
      json::array({record_text(record, "system"), record_text(record, "user_template"), stamp,
                   version_id}));
  update_node_metadata(connection, node_id, record, stamp);
  VLOG_INFO(prompt_manager_seed_log(), "节点 {} 系统版本已覆盖更新", node_key);
}

// Picks the oldest template marked as built in. An empty result is what makes ensure_seeded take
// the full seed route.
std::optional<json> builtin_template(persistence::SqliteConnection& connection) {
  return connection
      .execute("SELECT * FROM prompt_templates WHERE is_builtin = 1 ORDER BY created_at LIMIT 1")
      .fetchone();
}

}  // namespace

// Chooses one of three routes by what the library holds: full_seed when no built-in template
// exists, same_version_sync when the recorded version equals the package's, and incremental_update
// otherwise. The result is false only when the packages yield no records. An exception from any
// route leaves seeded_ unset, so a later call starts again from the top.
bool PromptManager::ensure_seeded() {
  // Once seeding has succeeded, calls end here without taking the mutex or loading the packages
  // again.
  if (seeded_.load()) return true;
  std::lock_guard lock(seed_mu_);
  // Checked again under the mutex, for a thread that waited while another one finished the
  // seeding. The mutex covers threads of this process; other processes are held off by the
  // database's write lock.
  if (seeded_.load()) return true;

  // Loaded before the write scope is opened, so the database is not locked while the packages are
  // read.
  const SeedBundle bundle = load_seed_bundle(package_dir_);
  // seeded_ stays false here, so the next call looks at the package folder again and can succeed
  // once it has been filled.
  if (bundle.records.empty()) {
    VLOG_ERROR(prompt_manager_seed_log(),
               "没有找到任何提示词种子（prompt_packages/nodes/ 为空），请检查节点包目录");
    return false;
  }
  VLOG_INFO(prompt_manager_seed_log(), "PromptManager: 使用 prompt_packages 种子（{} 个节点）",
            bundle.records.size());
  std::string seed_version = record_text(bundle.meta, "version");
  // A missing or null version counts as "1.0.0". The contains test has to come first, because
  // operator[] on a const JSON object requires the key to exist.
  if (!bundle.meta.contains("version") || bundle.meta["version"].is_null()) seed_version = "1.0.0";

  auto& connection = database().get_connection();
  WriteScope scope(connection);
  auto existing = builtin_template(connection);
  if (!existing) {
    full_seed(connection, bundle, seed_version);
    scope.commit();
    // Set after the commit. Set any earlier, a failing commit would leave later calls believing in
    // a seed that was not stored.
    seeded_ = true;
    VLOG_INFO(prompt_manager_seed_log(), "PromptManager: 已导入 {} 个内置提示词种子",
              bundle.records.size());
    return true;
  }
  const std::string template_id = row_text(*existing, "id");
  const OrderedJson recorded_meta = parse_json_column(*existing, "metadata", OrderedJson::object());
  // The version to compare is read from the metadata column, not from the template's own version
  // column. Metadata that is not an object counts as an empty version.
  const std::string recorded_version =
      recorded_meta.is_object() ? record_text(recorded_meta, "version") : "";
  // The versions are tested for equality, not for order. A library at 1.2.0 that meets a package
  // at 1.1.0 takes the incremental route just as an upgrade would.
  if (recorded_version == seed_version) {
    // An equal version still has its texts compared, so a package edited without a new version
    // number reaches the library on the next start.
    same_version_sync(connection, bundle, template_id);
    scope.commit();
    seeded_ = true;
    VLOG_INFO(prompt_manager_seed_log(), "PromptManager: 种子版本相同 ({})，跳过更新",
              seed_version);
    return true;
  }
  VLOG_INFO(prompt_manager_seed_log(), "PromptManager: 检测到种子更新 {} → {}，开始增量同步...",
            recorded_version, seed_version);
  incremental_update(connection, bundle, template_id, seed_version);
  scope.commit();
  seeded_ = true;
  return true;
}

// Writes the template row first, since each node is stored under its id, then one node per record.
// It runs inside the caller's write scope and does not commit. The rows share one time stamp.
void PromptManager::full_seed(persistence::SqliteConnection& connection, const SeedBundle& bundle,
                              const std::string& seed_version) {
  const std::string stamp = library_now();
  const std::string template_id = ids::hex12();
  // The literal is_builtin value of 1 is what builtin_template searches for on later starts, and
  // the metadata column keeps the whole package meta, from which the recorded version is read
  // back.
  connection.execute(
      "INSERT INTO prompt_templates (id, name, description, category, version, author, icon, "
      "color, is_builtin, "
      "metadata, created_at, updated_at) VALUES (?, ?, ?, 'builtin', ?, ?, '🏗️', '#4f46e5', "
      "1, ?, ?, ?)",
      json::array({template_id, record_text_or(bundle.meta, "name", "Vellumor 内置"),
                   record_text(bundle.meta, "description"), seed_version,
                   record_text_or(bundle.meta, "author", "Vellumor Team"), json_column(bundle.meta),
                   stamp, stamp}));
  for (std::size_t position = 0; position < bundle.records.size(); ++position) {
    // Stored in normalized form because both sync routes compare the stored texts with normalized
    // records; raw texts could look changed on the next start.
    const auto record = normalize_prompt_record(bundle.records[position]);
    insert_record_node(connection, template_id, record, record_key(record, position),
                       record_position_order(record, position), "初始种子", stamp);
  }
}

// Works in two passes: the first puts the active system versions of built-in nodes back to the
// package texts, the second inserts records whose key no node holds. Variables are not compared
// here, unlike in incremental_update, and the template row is left alone.
void PromptManager::same_version_sync(persistence::SqliteConnection& connection,
                                      const SeedBundle& bundle, const std::string& template_id) {
  const std::string stamp = library_now();
  std::map<std::string, OrderedJson> by_key;
  for (const auto& record : bundle.records) {
    const std::string key = record_text(record, "id");
    // Records without an id are left out, so nodes with a positional key are not repaired, though
    // the second pass can still add them. If an id occurs twice, the last record wins.
    if (!key.empty()) by_key[key] = normalize_prompt_record(record);
  }

  int repaired = 0;
  // The inner join yields active versions only; older versions are not touched, and a node without
  // a valid active version does not appear.
  for (const auto& row :
       connection
           .execute("SELECT n.id AS node_id, n.node_key, v.id AS version_id, v.system_prompt, "
                    "v.user_template, v.created_by FROM prompt_nodes n JOIN prompt_versions v "
                    "ON v.id = n.active_version_id WHERE n.is_builtin = 1")
           .fetchall()) {
    // Tested before the garbled check, so a version written by the user is kept whatever its text
    // looks like.
    if (row_text(row, "created_by") == "user") continue;
    auto found = by_key.find(row_text(row, "node_key"));
    // A built-in node that the packages no longer contain stays as it is.
    if (found == by_key.end()) continue;
    const std::string stored_system = row_text(row, "system_prompt");
    const std::string stored_user = row_text(row, "user_template");
    const bool garbled = looks_garbled(stored_system) || looks_garbled(stored_user);
    if (garbled || stored_system != record_text(found->second, "system") ||
        stored_user != record_text(found->second, "user_template")) {
      overwrite_version(connection, row_text(row, "version_id"), row_text(row, "node_id"),
                        found->first, found->second, stamp);
      ++repaired;
    }
  }

  // Keys of every template: node keys are unique across the library, so a
  // key an author already uses is not added again.
  std::set<std::string> keys;
  for (const auto& row : connection.execute("SELECT node_key FROM prompt_nodes").fetchall()) {
    keys.insert(row_text(row, "node_key"));
  }
  int added = 0;
  for (std::size_t position = 0; position < bundle.records.size(); ++position) {
    const std::string key = record_key(bundle.records[position], position);
    if (keys.count(key)) continue;
    const auto record = normalize_prompt_record(bundle.records[position]);
    insert_record_node(connection, template_id, record, key,
                       record_position_order(record, position), "初始种子", stamp);
    // Remembering the key keeps a second record with the same id from being inserted in this run.
    keys.insert(key);
    ++added;
  }
  if (added > 0)
    VLOG_INFO(prompt_manager_seed_log(), "PromptManager: 同版本种子补齐 {} 个缺失内置节点", added);
  if (repaired > 0 || added > 0) {
    VLOG_WARN(prompt_manager_seed_log(),
              "PromptManager: 同版本种子修复完成，修复 {} 个疑似乱码节点，补齐 {} 个缺失节点",
              repaired, added);
  }
}

// Walks the package records and adds, updates or keeps the node of each one. Stored nodes with no
// matching record are not visited, so nothing is deleted. Like the other routes, it relies on the
// caller's write scope and commit.
void PromptManager::incremental_update(persistence::SqliteConnection& connection,
                                       const SeedBundle& bundle, const std::string& template_id,
                                       const std::string& seed_version) {
  const std::string stamp = library_now();
  // Two views of the keys are needed: this map covers the built-in template alone, while all_keys
  // below covers the whole library. A key found only in the second belongs to another template.
  std::map<std::string, std::string> node_ids;
  for (const auto& row : connection
                             .execute("SELECT id, node_key FROM prompt_nodes WHERE template_id = ?",
                                      json::array({template_id}))
                             .fetchall()) {
    node_ids[row_text(row, "node_key")] = row_text(row, "id");
  }
  std::set<std::string> all_keys;
  for (const auto& row : connection.execute("SELECT node_key FROM prompt_nodes").fetchall()) {
    all_keys.insert(row_text(row, "node_key"));
  }

  int added = 0;
  int updated = 0;
  // Counts each record that leads to no write: its key is held elsewhere, its node already
  // matches, or its active version is the user's.
  int preserved = 0;
  for (std::size_t position = 0; position < bundle.records.size(); ++position) {
    const auto record = normalize_prompt_record(bundle.records[position]);
    const std::string key = record_key(record, position);
    auto found = node_ids.find(key);
    if (found == node_ids.end()) {
      // A key held by an author's node in another template stays the author's.
      if (all_keys.count(key)) {
        ++preserved;
        continue;
      }
      insert_record_node(connection, template_id, record, key,
                         record_position_order(record, position), "初始种子", stamp);
      // A later record with the same key now lands in the branch above and is skipped instead of
      // being inserted twice.
      all_keys.insert(key);
      ++added;
      continue;
    }
    const std::string& node_id = found->second;
    auto active =
        connection
            .execute(
                "SELECT v.id, v.version_number, v.system_prompt, v.user_template, v.created_by, "
                "n.variables FROM prompt_nodes n JOIN prompt_versions v ON v.id = "
                "n.active_version_id "
                "WHERE n.id = ?",
                json::array({node_id}))
            .fetchone();
    // The join gives no row when active_version_id is empty or points to no version. A new version
    // is then added and made active; with 3 as the highest number it becomes 4.
    if (!active) {
      const std::string version_id = ids::hex12();
      const int number = highest_version_number(connection, node_id) + 1;
      connection.execute(
          "INSERT INTO prompt_versions (id, node_id, version_number, system_prompt, user_template, "
          "change_summary, "
          "created_by, created_at) VALUES (?, ?, ?, ?, ?, '系统更新', 'system', ?)",
          json::array({version_id, node_id, number, record_text(record, "system"),
                       record_text(record, "user_template"), stamp}));
      connection.execute("UPDATE prompt_nodes SET active_version_id = ? WHERE id = ?",
                         json::array({version_id, node_id}));
      update_node_metadata(connection, node_id, record, stamp);
      ++updated;
      continue;
    }
    const OrderedJson stored_variables =
        parse_json_column(*active, "variables", OrderedJson::array());
    // The variables take part, so a package that changes only its variable list still updates the
    // node.
    const bool same =
        row_text(*active, "system_prompt") == record_text(record, "system") &&
        row_text(*active, "user_template") == record_text(record, "user_template") &&
        variables_compare_text(stored_variables) == variables_compare_text(record["variables"]);
    if (same) {
      // Tested before the author, so a user's version that equals the package text passes without
      // the log message below.
      ++preserved;
    } else if (row_text(*active, "created_by") == "user") {
      VLOG_INFO(prompt_manager_seed_log(), "节点 {} 有用户修改，保留用户版本，跳过系统更新", key);
      ++preserved;
    } else {
      // The system version is changed in place, so repeated package updates do not pile up
      // versions in the node's history.
      overwrite_version(connection, row_text(*active, "id"), node_id, key, record, stamp);
      ++updated;
    }
  }
  // Stores the meta whose version the next start compares. It shares the transaction with the node
  // changes, so the new version is not recorded without them.
  connection.execute(
      "UPDATE prompt_templates SET version = ?, metadata = ?, updated_at = ? WHERE id = ?",
      json::array({seed_version, json_column(bundle.meta), stamp, template_id}));
  VLOG_INFO(prompt_manager_seed_log(),
            "PromptManager: 增量同步完成 - 新增 {}，更新 {}，保留用户修改 {}", added, updated,
            preserved);
}

}  // namespace vellumor::infrastructure::prompts
