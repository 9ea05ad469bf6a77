#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::infrastructure::prompts {

class PromptRegistry;

// One prompt node bound into a workflow slot.
struct BindingEntry {
  std::string id;
  std::string workflow_id;
  std::string node_key;
  std::string slot;
  int priority = 50;  // lower first within a slot
  bool is_required = false;
  bool enabled = true;

  nlohmann::ordered_json to_dict() const;
};

// A named group of bound nodes that make one composite prompt. A slot whose
// name begins with "user" feeds the user text, every other the system text.
struct WorkflowDefinition {
  std::string id;
  std::string name;
  std::string description;
  std::vector<BindingEntry> bindings;  // by slot, then priority

  // The enabled bindings of `slot`, by ascending priority.
  std::vector<BindingEntry> get_bindings_by_slot(const std::string& slot) const;
  // Every enabled binding, by slot name and then priority.
  std::vector<BindingEntry> get_ordered_bindings() const;
  // id, name, description, bindings (disabled ones too) and slot_summary
  // (enabled bindings per slot, slots in order of first appearance).
  nlohmann::ordered_json to_dict() const;
};

// Workflows and their bindings. Writes go to the calling thread's own
// connection and are committed before the call returns.
//
// Thread safety: stateless; any thread may call any operation.
class PromptBindingStore {
 public:
  // `db` null: the process's default database. Must outlive the store.
  explicit PromptBindingStore(persistence::DatabaseConnection* db = nullptr);

  std::optional<WorkflowDefinition> get_workflow(const std::string& workflow_id);
  // By sort_order, then name, each with its bindings.
  std::vector<WorkflowDefinition> list_workflows();
  // Throws the database's error for an id already in use.
  WorkflowDefinition create_workflow(const std::string& workflow_id, const std::string& name,
                                     const std::string& description = "");
  BindingEntry add_binding(const std::string& workflow_id, const std::string& node_key,
                           const std::string& slot, int priority = 50, bool is_required = false);
  // False for a required binding or an unknown id.
  bool remove_binding(const std::string& binding_id);
  // Always true.
  bool toggle_binding(const std::string& binding_id, bool enabled);
  // {system, user}: each enabled binding's node rendered through `registry`
  // and joined per side by a blank line. nullopt for an unknown workflow.
  std::optional<nlohmann::ordered_json> assemble_workflow_prompt(
      const std::string& workflow_id,
      const nlohmann::ordered_json& variables = nlohmann::ordered_json::object(),
      PromptRegistry* registry = nullptr);
  // The three built-in workflows and their bindings, unless a built-in
  // workflow already exists.
  void seed_builtin_workflows();

 private:
  persistence::DatabaseConnection& database() const;

  persistence::DatabaseConnection* const db_;
};

PromptBindingStore& get_binding_store();

}  // namespace vellumor::infrastructure::prompts
