/*
 * Stores invocation definitions as versioned rows and reads back the one in force for an operation
 * and node key. upsert writes a row in one transaction, with the version and status taken from the
 * options and not from the definition. get considers published rows only and rebuilds the
 * definition column by column, putting defaults in place of an empty risk level or unusable
 * metadata.
 */
#include "infrastructure/persistence/repositories/sqlite_invocation_definition_repository.h"

#include <nlohmann/json.hpp>

#include "common/text/value_text.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/invocation_storage_support.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

// Fifteen placeholders take the parameters in the order upsert lists them, and updated_at is set
// by the database on both paths. The id is missing from the update list, so ids already handed out
// for a version stay valid when it is saved again.
constexpr char kUpsertSql[] =
    "INSERT INTO invocation_specs (id, operation, node_key, spec_version, prompt_node_version_id, "
    "asset_link_set_id, input_binding_set_id, output_binding_set_id, default_policy, risk_level, "
    "supports_stream, "
    "continuation_handler_key, commit_policy_key, status, metadata_json, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
    "ON CONFLICT(operation, node_key, spec_version) DO UPDATE SET "
    "prompt_node_version_id = excluded.prompt_node_version_id, asset_link_set_id = "
    "excluded.asset_link_set_id, "
    "input_binding_set_id = excluded.input_binding_set_id, output_binding_set_id = "
    "excluded.output_binding_set_id, "
    "default_policy = excluded.default_policy, risk_level = excluded.risk_level, "
    "supports_stream = excluded.supports_stream, continuation_handler_key = "
    "excluded.continuation_handler_key, "
    "commit_policy_key = excluded.commit_policy_key, status = excluded.status, "
    "metadata_json = excluded.metadata_json, updated_at = CURRENT_TIMESTAMP";

// The status filter applies before the version order: with version 3 stored under another status
// and version 2 published, version 2 is returned.
constexpr char kGetSql[] =
    "SELECT * FROM invocation_specs WHERE operation = ? AND node_key = ? AND status = 'published' "
    "ORDER BY spec_version DESC LIMIT 1";

}  // namespace

SqliteInvocationDefinitionRepository::SqliteInvocationDefinitionRepository(DatabaseConnection& db)
    : db_(db) {}

std::string SqliteInvocationDefinitionRepository::upsert(
    const domain::InvocationDefinition& definition, const DefinitionUpsertOptions& options) {
  // The argument of value_or is evaluated in any case, so new_id also runs when the options carry
  // an id, and its result is then dropped.
  std::string id = options.definition_id.value_or(new_id("spec"));
  const json params =
      json::array({id, definition.operation, definition.node_key, options.version,
                   definition.prompt_node_version_id, definition.asset_link_set_id,
                   definition.input_binding_set_id, definition.output_binding_set_id,
                   std::string(domain::to_text(definition.default_policy)), definition.risk_level,
                   definition.supports_stream ? 1 : 0, definition.continuation_handler_key,
                   definition.commit_policy_key, options.status, json_dumps(definition.metadata)});
  // The parameters are built beforehand, so a failing conversion throws before a transaction is
  // opened.
  db_.transaction([&](StatementExecutor& executor) { executor.execute(kUpsertSql, params); });
  return id;
}

std::optional<domain::InvocationDefinition> SqliteInvocationDefinitionRepository::get(
    const std::string& operation, const std::string& node_key) {
  const auto row = db_.fetch_one(kGetSql, json::array({operation, node_key}));
  if (!row) return std::nullopt;
  domain::InvocationDefinition definition;
  definition.operation = column_text(*row, "operation");
  definition.node_key = column_text(*row, "node_key");
  definition.prompt_node_version_id = column_text(*row, "prompt_node_version_id");
  definition.asset_link_set_id = column_text(*row, "asset_link_set_id");
  definition.input_binding_set_id = column_text(*row, "input_binding_set_id");
  definition.output_binding_set_id = column_text(*row, "output_binding_set_id");
  definition.default_policy =
      domain::invocation_policy_from_text(column_text(*row, "default_policy"));
  const std::string risk_level = column_text(*row, "risk_level");
  // An empty stored level reads as "low", so a definition saved with an empty risk level does not
  // come back unchanged.
  definition.risk_level = risk_level.empty() ? "low" : risk_level;
  definition.supports_stream = text::is_truthy(row->value("supports_stream", json(nullptr)));
  definition.continuation_handler_key = column_text(*row, "continuation_handler_key");
  definition.commit_policy_key = column_text(*row, "commit_policy_key");
  definition.metadata =
      json_loads_column(row->value("metadata_json", json(nullptr)), json::object());
  // The column may hold valid JSON of another kind, such as [1], which the fallback above need not
  // catch; callers get an object either way.
  if (!definition.metadata.is_object()) definition.metadata = json::object();
  return definition;
}

}  // namespace vellumor::persistence
