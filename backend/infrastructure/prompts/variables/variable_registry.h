#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/prompts/template/render_result.h"
#include "infrastructure/prompts/template/variable_schema.h"

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::infrastructure::prompts {

class PromptManager;

// The catalogue of prompt variables: one schema per name, in memory (the
// truth once loaded) and in the table `variable_registry`. The table is read
// once, at the first operation; later rows of another process are not seen.
//
// Thread safety: any thread may call any operation; the mapping is guarded by
// mu_, which is not held while the prompt library is read.
class VariableRegistry {
 public:
  // Null `db` / `manager`: the process-wide ones. Both must outlive the registry.
  explicit VariableRegistry(persistence::DatabaseConnection* db = nullptr,
                            PromptManager* manager = nullptr);
  VariableRegistry(const VariableRegistry&) = delete;
  VariableRegistry& operator=(const VariableRegistry&) = delete;

  // Stores (replacing) and, with `persist`, writes the row.
  void register_(const VariableSchema& schema, bool persist = true);
  // Registers new and changed schemas (type, required, default, scope,
  // description or display name differ); returns how many.
  int register_batch(const std::vector<VariableSchema>& schemas);
  // False, touching nothing, for an unknown name.
  bool unregister(const std::string& name);
  std::optional<VariableSchema> get_schema(const std::string& name);
  // The node's declared variables: registered schemas where known, else made
  // from the entry. Empty for an absent node.
  SchemaMap get_schemas_for_node(const std::string& node_key);
  SchemaMap get_all_schemas();
  SchemaMap get_schemas_by_scope(VariableScope scope);
  ValidationResult validate(const nlohmann::ordered_json& values, bool required_only = false);
  // Suggestion maps by name order, filtered by scope and name prefix.
  nlohmann::ordered_json suggest_variables(const std::optional<VariableScope>& scope = std::nullopt,
                                           const std::string& prefix = "");
  // Scope text → number of schemas.
  nlohmann::ordered_json get_scopes_summary();
  // Registers each variable the library's nodes declare that is not known
  // yet (the first node in library order decides). Returns how many.
  int seed_builtin_variables();

 private:
  persistence::DatabaseConnection& database() const;
  PromptManager& manager() const;
  void ensure_loaded();  // REQUIRES: mu_ held
  void write_row(const VariableSchema& schema);
  void put(const VariableSchema& schema);  // REQUIRES: mu_ held

  // Immutable after construction.
  persistence::DatabaseConnection* const db_;
  PromptManager* const manager_;

  // Guarded by mu_.
  std::mutex mu_;
  SchemaMap schemas_;
  bool loaded_ = false;
};

VariableRegistry& get_variable_registry();

}  // namespace vellumor::infrastructure::prompts
