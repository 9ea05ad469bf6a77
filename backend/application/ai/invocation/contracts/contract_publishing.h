#pragma once

#include <string>
#include <vector>

#include "domain/invocation/invocation_records.h"

namespace vellumor::persistence {
class DatabaseConnection;
}
namespace vellumor::infrastructure::prompts {
class PromptManager;
class PromptRegistry;
class PromptTemplateEngine;
}  // namespace vellumor::infrastructure::prompts

// The common recipe of every contract publisher: read the node's active
// version, derive the template's aliases, then write the binding sets and
// the definition inside one direct-write scope, so the caller can create an
// invocation right after.
namespace vellumor::application::invocation {

class VariableHubPort;

// The stores a publisher works on. Null members: the process's own.
struct ContractStores {
  persistence::DatabaseConnection* db = nullptr;
  VariableHubPort* hub = nullptr;
  infrastructure::prompts::PromptRegistry* registry = nullptr;
  infrastructure::prompts::PromptManager* manager = nullptr;
  const infrastructure::prompts::PromptTemplateEngine* engine = nullptr;

  persistence::DatabaseConnection& database() const;
  VariableHubPort& variable_hub() const;
  infrastructure::prompts::PromptRegistry& prompt_registry() const;
  infrastructure::prompts::PromptManager& prompt_manager() const;
  const infrastructure::prompts::PromptTemplateEngine& template_engine() const;
};

// How a publisher treats the library's seeding before it reads the node.
enum class SeedMode { kNone, kTolerant, kStrict };

// The node's active system and user templates and version id. Throws
// std::runtime_error `missing_prefix` + key without a node, `no_version_prefix`
// + key without an active version.
struct ActiveNode {
  std::string version_id;
  std::string system_template;
  std::string user_template;
};
ActiveNode read_active_node(
    const ContractStores& stores, const std::string& node_key, SeedMode seed,
    const std::string& missing_prefix = "Vellumor 节点未发布: ",
    const std::string& no_version_prefix = "Vellumor 节点缺少 active version: ");

// The names either template refers to, sorted in code-point order.
std::vector<std::string> template_aliases(const ContractStores& stores, const ActiveNode& node);

// An input binding read from the node's template: alias and variable key are
// the key; an optional one defaults to the empty value of its type.
domain::VariableBinding library_template_binding(const std::string& key,
                                                 const std::string& value_type,
                                                 const std::string& display_name, bool required);

// How the output set is written: replaced by the given bindings, or kept
// when it already holds bindings (an author's edits survive; the given ones
// only fill an empty set).
enum class OutputSetMode { kReplace, kKeepStored };

// Writes the input set, the output set (when `output_set_id` is not empty)
// and the definition (version 1, "published") directly, as one transaction:
// a failure leaves none of them written.
void publish_contract(const ContractStores& stores, const domain::InvocationDefinition& definition,
                      const std::string& definition_id,
                      const std::vector<domain::VariableBinding>& inputs,
                      const std::vector<domain::VariableBinding>& outputs = {},
                      OutputSetMode output_mode = OutputSetMode::kReplace);

}  // namespace vellumor::application::invocation
