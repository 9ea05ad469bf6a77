#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/variables/variable_hub_repository.h"

namespace vellumor::persistence {

class DatabaseConnection;
class SqliteConnection;

// The Variable Hub in the tables `variable_definitions`, `variable_values`,
// `variable_lineage`, `prompt_variable_binding_sets` and
// `prompt_variable_bindings`. Writes run on the calling thread's own connection
// (outside the persistence queue) in one immediate transaction, in either
// process, so a value is readable once the call returns, and two writers of
// one key never share a version number or leave two current rows. Reads
// have no cache: a value another process wrote is seen at once.
//
// Thread safety: any thread; each uses its own connection of the handle.
class SqliteVariableHubRepository : public domain::VariableHubRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteVariableHubRepository(DatabaseConnection& db);

  using domain::VariableHubValues::set_value;
  std::optional<domain::VariableValue> get_value(const std::string& key,
                                                 const std::string& context_key) override;
  std::optional<domain::VariableDefinition> get_definition(const std::string& key) override;
  std::optional<domain::VariableValue> set_value(const domain::VariableWrite& write) override;
  // All writes in one immediate transaction.
  void set_values(const std::vector<domain::VariableWrite>& writes) override;
  std::vector<domain::HubListedValue> list_current_values(const std::string& context_key) override;

  std::vector<domain::VariableBinding> get_bindings(const std::string& binding_set_id,
                                                    const std::string& node_key) override;
  std::vector<domain::VariableBinding> get_output_bindings(const std::string& binding_set_id,
                                                           const std::string& node_key) override;
  void set_bindings(const std::string& binding_set_id, const std::string& node_key,
                    const std::vector<domain::VariableBinding>& bindings,
                    const std::string& direction = "input") override;

 private:
  // The worldbuilding aggregate composed from the dimension values stored in
  // exactly `context_key`, or nullopt when none is an object.
  std::optional<domain::VariableValue> compose_worldbuilding(const std::string& key,
                                                             const std::string& context_key);
  // Stores one write; the caller holds the write transaction.
  domain::VariableValue write_value(SqliteConnection& connection,
                                    const domain::VariableWrite& write);
  std::vector<domain::VariableBinding> read_bindings(const std::string& binding_set_id,
                                                     const std::string& node_key,
                                                     const std::string& direction);

  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
