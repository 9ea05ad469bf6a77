/*
 * Brings one built-in node into line with its package folder on demand. The key is checked and the
 * folder found before the library is seeded and the record loaded; the comparison and the writes
 * then share one write scope. A missing node is inserted, a matching or user-edited one is left
 * alone, and any other gets a new active system version. The registry's cached entry is dropped at
 * the end of each of these routes, after the commit where there is one.
 */
#include "infrastructure/prompts/packages/builtin_node_sync.h"

#include <filesystem>
#include <stdexcept>

#include "common/ids/ids.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/prompts/library/library_writes.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/library/row_values.h"
#include "infrastructure/prompts/packages/prompt_package_loader.h"
#include "infrastructure/prompts/registry/prompt_registry.h"

namespace vellumor::infrastructure::prompts {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxFolderNameBytes = 128;

std::string stored_or_empty(const json& row, const char* column) { return row_text(row, column); }

}  // namespace

// Letters, digits, '_', '-' and '.' are allowed, but no leading dot, which rules out "." and "..".
// "scene-v1.2" passes; "a/b" and ".hidden" do not. The empty test comes first because front()
// needs at least one character.
bool is_safe_node_folder_name(std::string_view node_key) {
  if (node_key.empty() || node_key.size() > kMaxFolderNameBytes || node_key.front() == '.')
    return false;
  for (char c : node_key) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

// Returns true when the node was inserted or updated and false when it was left as it is. A
// malformed key throws invalid_argument; a missing folder, built-in template or active version
// throws runtime_error. A null manager or registry means the shared one.
bool force_sync_builtin_prompt_node(persistence::DatabaseConnection& db,
                                    const std::string& node_key, const std::string& change_summary,
                                    PromptManager* manager, PromptRegistry* registry) {
  // The key becomes a path below the package folder: only a plain name may.
  if (!is_safe_node_folder_name(node_key)) {
    throw std::invalid_argument("Invalid prompt node key: '" + node_key + "'");
  }
  PromptManager& library = manager != nullptr ? *manager : get_prompt_manager();
  PromptRegistry& cache = registry != nullptr ? *registry : get_prompt_registry();
  const std::filesystem::path folder = library.package_dir() / "nodes" / node_key;
  if (!std::filesystem::is_directory(folder)) {
    throw std::runtime_error("missing prompt package node directory: " + folder.string());
  }
  // Seeding opens a write scope of its own, so it has to finish before the one below begins.
  library.ensure_seeded();
  const OrderedJson record = normalize_prompt_record(load_node_dir(folder));
  // A single folder has no place in a list, so a record without a sort order gets 0 here, not its
  // position as in seeding.
  const long long sort_order = record_sort_order(record).value_or(0);

  auto& connection = db.get_connection();
  WriteScope scope(connection);
  const std::string stamp = library_now();
  auto node =
      connection.execute("SELECT * FROM prompt_nodes WHERE node_key = ?", json::array({node_key}))
          .fetchone();
  if (!node) {
    auto template_row =
        connection
            .execute(
                "SELECT id FROM prompt_templates WHERE is_builtin = 1 ORDER BY created_at LIMIT 1")
            .fetchone();
    if (!template_row) throw std::runtime_error("builtin prompt template package not found");
    insert_record_node(connection, row_text(*template_row, "id"), record, node_key, sort_order,
                       change_summary, stamp);
    scope.commit();
    // Dropped only after the commit; earlier, a reader could fill the cache again from the old
    // rows.
    cache.invalidate_cache(node_key);
    return true;
  }

  const std::string node_id = row_text(*node, "id");
  auto active =
      connection
          .execute(
              "SELECT system_prompt, user_template, created_by FROM prompt_versions WHERE id = ?",
              json::array({row_text(*node, "active_version_id")}))
          .fetchone();
  if (!active) throw std::runtime_error("prompt node missing active version: " + node_key);

  const std::string stored_variables_text = row_text(*node, "variables");
  OrderedJson stored_variables = OrderedJson::array();
  // An empty column stands for an empty list and must not reach the parser, which would throw on
  // it.
  if (!stored_variables_text.empty()) {
    stored_variables = OrderedJson::parse(stored_variables_text);  // invalid JSON fails the sync
  }
  // Category and output format are compared with the same defaults that the update below writes.
  // Without them, a record lacking a category would compare "" with the stored "generation" and
  // add a version on each call.
  const bool in_step =
      stored_or_empty(*active, "system_prompt") == record_text(record, "system") &&
      stored_or_empty(*active, "user_template") == record_text(record, "user_template") &&
      variables_compare_text(stored_variables) == variables_compare_text(record["variables"]) &&
      stored_or_empty(*node, "name") == record_text(record, "name") &&
      stored_or_empty(*node, "description") == record_text(record, "description") &&
      stored_or_empty(*node, "category") == record_text_or(record, "category", "generation") &&
      stored_or_empty(*node, "source") == record_text(record, "source") &&
      stored_or_empty(*node, "output_format") == record_text_or(record, "output_format", "text") &&
      row_int(*node, "sort_order", 0) == sort_order;
  // A user's active version protects the whole node, including its name and sort order. Nothing
  // has been written at this point, so the scope can end without a commit.
  if (in_step || row_text(*active, "created_by", "system") == "user") {
    cache.invalidate_cache(node_key);
    return false;
  }

  const std::string version_id = ids::hex12();
  // Unlike the update during seeding, this adds a version and keeps the old one in the history:
  // after a highest number of 3 the new one is 4.
  const int number = highest_version_number(connection, node_id) + 1;
  connection.execute(
      "INSERT INTO prompt_versions (id, node_id, version_number, system_prompt, user_template, "
      "change_summary, "
      "created_by, created_at) VALUES (?, ?, ?, ?, ?, ?, 'system', ?)",
      json::array({version_id, node_id, number, record_text(record, "system"),
                   record_text(record, "user_template"), change_summary, stamp}));
  auto system_file = record.contains("system_file") && !record["system_file"].is_null()
                         ? json(record_text(record, "system_file"))
                         : json(nullptr);
  // Runs after the insert, so the id it makes active already exists. One statement switches the
  // version and the metadata together.
  connection.execute(
      "UPDATE prompt_nodes SET active_version_id = ?, name = ?, description = ?, category = ?, "
      "source = ?, "
      "output_format = ?, tags = ?, variables = ?, system_file = ?, sort_order = ?, updated_at = ? "
      "WHERE id = ?",
      json::array(
          {version_id, record_text(record, "name"), record_text(record, "description"),
           record_text_or(record, "category", "generation"), record_text(record, "source"),
           record_text_or(record, "output_format", "text"),
           json_column(record.contains("tags") && record["tags"].is_array() ? record["tags"]
                                                                            : OrderedJson::array()),
           json_column(record["variables"]), system_file, sort_order, stamp, node_id}));
  scope.commit();
  cache.invalidate_cache(node_key);
  return true;
}

}  // namespace vellumor::infrastructure::prompts
