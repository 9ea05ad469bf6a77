/*
 * Carries the steps that contract publishers share: resolving the stores, reading a node's active
 * version, listing its template names and writing the bindings with the definition. A publisher
 * first calls read_active_node, builds its bindings from the result, then calls publish_contract.
 * That last step groups its writes into one transaction, unless the connection is already inside
 * one, in which case it joins the caller's.
 */
#include "application/ai/invocation/contracts/contract_publishing.h"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include "application/ai/invocation/variable_hub_port.h"
#include "application/ai/variables/prompt_variable_references.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/database/write_turn.h"
#include "infrastructure/persistence/repositories/sqlite_invocation_definition_repository.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/prompts/template/prompt_template_engine.h"

namespace vellumor::application::invocation {

namespace prompts = infrastructure::prompts;

namespace {

auto& contract_publishing_log() {
  static auto logger = logging::get_logger("application.ai.invocation.contracts");
  return logger;
}

}  // namespace

// The fallback is looked up on each call and not stored, so a ContractStores with null members can
// be copied freely and still reach the process's own stores.
persistence::DatabaseConnection& ContractStores::database() const {
  return db ? *db : persistence::get_database();
}
VariableHubPort& ContractStores::variable_hub() const { return hub ? *hub : variable_hub_port(); }
prompts::PromptRegistry& ContractStores::prompt_registry() const {
  return registry ? *registry : prompts::get_prompt_registry();
}
// Falls back to the manager of the resolved registry, not to a global one. A caller that sets only
// the registry therefore seeds and reads through the same library.
prompts::PromptManager& ContractStores::prompt_manager() const {
  return manager ? *manager : prompt_registry().manager();
}
const prompts::PromptTemplateEngine& ContractStores::template_engine() const {
  return engine ? *engine : prompts::get_template_engine();
}

ActiveNode read_active_node(const ContractStores& stores, const std::string& node_key,
                            SeedMode seed, const std::string& missing_prefix,
                            const std::string& no_version_prefix) {
  if (seed == SeedMode::kStrict) {
    stores.prompt_manager().ensure_seeded();
  } else if (seed == SeedMode::kTolerant) {
    // A seeding failure is only logged in this mode, because the node may already be there from an
    // earlier run. If it is not, the lookup below throws.
    try {
      stores.prompt_manager().ensure_seeded();
    } catch (const std::exception& error) {
      VLOG_WARN(contract_publishing_log(), "prompt library seeding failed before publishing {}: {}",
                node_key, error.what());
    }
  }
  const auto node = stores.prompt_registry().get_node(node_key);
  if (!node) throw vellumor::text::RuntimeError(missing_prefix + node_key);
  // A node can exist without an active version. Stopping here keeps a definition with an empty
  // version id from being published.
  if (node->active_version_id.empty())
    throw vellumor::text::RuntimeError(no_version_prefix + node_key);
  return ActiveNode{node->active_version_id, node->get_active_system(),
                    node->get_active_user_template()};
}

std::vector<std::string> template_aliases(const ContractStores& stores, const ActiveNode& node) {
  // The set drops names used by both templates and sorts the rest: {b, a} in the system template
  // and {b, c} in the user template give a, b, c.
  std::set<std::string> names = stores.template_engine().extract_variables(node.system_template);
  const auto user_names = stores.template_engine().extract_variables(node.user_template);
  names.insert(user_names.begin(), user_names.end());
  return {names.begin(), names.end()};
}

void publish_contract(const ContractStores& stores, const domain::InvocationDefinition& definition,
                      const std::string& definition_id,
                      const std::vector<domain::VariableBinding>& inputs,
                      const std::vector<domain::VariableBinding>& outputs,
                      OutputSetMode output_mode) {
  // Must live until the function returns, so that it covers the bindings, the definition and the
  // commit.
  persistence::SqliteWritesBypass direct;
  VariableHubPort& hub = stores.variable_hub();
  // The writes join one group transaction on this thread's connection: the
  // repositories' own commits keep their work in the group, and nothing
  // reaches the file before the group commits.
  persistence::SqliteConnection& connection = stores.database().get_connection();
  // False when the caller already has a transaction or group open. The writes then join it, and
  // committing or undoing them is left to the caller.
  const bool grouped = !connection.in_transaction() && !connection.in_group();
  // The group writes in this process's write turn: without it, its BEGIN met
  // the writer and the traces on the file's lock and slept there, polling.
  std::optional<persistence::WriteTurn> turn;
  // The turn is taken before the group begins. As it is declared outside the try block, it is held
  // until after the commit or the abandon.
  if (grouped) {
    turn.emplace();
    connection.begin_group();
    connection.begin_group_member();
  }
  try {
    hub.set_bindings(definition.input_binding_set_id, definition.node_key, kInputDirection, inputs);
    if (!definition.output_binding_set_id.empty()) {
      std::vector<domain::VariableBinding> stored;
      // In kReplace mode nothing is read, so `stored` stays empty and the given outputs are
      // written. In kKeepStored mode a set that already holds bindings is written back as it was,
      // and `outputs` is used only if the set is empty.
      if (output_mode == OutputSetMode::kKeepStored) {
        stored = hub.get_bindings(definition.output_binding_set_id, definition.node_key,
                                  kOutputDirection);
      }
      hub.set_bindings(definition.output_binding_set_id, definition.node_key, kOutputDirection,
                       stored.empty() ? outputs : stored);
    }
    // Uses the same database as the group, which is what lets the definition commit or fail
    // together with its bindings.
    persistence::SqliteInvocationDefinitionRepository(stores.database())
        .upsert(definition, {.definition_id = definition_id});
    if (grouped) {
      // The member has to end before the group that contains it can commit.
      connection.end_group_member(true);
      connection.commit_group();
    }
  } catch (...) {
    // Only a group opened here is abandoned; a caller's own transaction is left for the caller,
    // who learns of the failure from the rethrown exception.
    if (grouped) connection.abandon_group();
    throw;
  }
}

domain::VariableBinding library_template_binding(const std::string& key,
                                                 const std::string& value_type,
                                                 const std::string& display_name, bool required) {
  domain::VariableBinding binding{.alias = key, .variable_key = key, .source = "library_template"};
  binding.value_type = value_type;
  binding.display_name = display_name;
  binding.required = required;
  // A required binding gets no default. For an optional one, "list" gives [], "object" gives {}
  // and any other type, "integer" included, gives an empty string.
  if (!required) {
    binding.default_value = value_type == "list"     ? domain::JsonMap::array()
                            : value_type == "object" ? domain::JsonMap::object()
                                                     : domain::JsonMap("");
  }
  // Scope and stage are derived from the key alone, so renaming a key can move the binding to
  // another scope or stage.
  binding.scope = infer_variable_scope(key);
  binding.stage = infer_variable_stage(key);
  return binding;
}

}  // namespace vellumor::application::invocation
