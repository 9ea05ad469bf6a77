#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/invocation/invocation_records.h"
#include "domain/variables/variable_hub_records.h"

namespace vellumor::domain {

// The Variable Hub's values and definitions. Lookups consult the key and its
// alias in each context key of the expansion, most specific first; a write
// never overwrites: it adds the key's next version in its context key and
// makes it the only current one.
class VariableHubValues {
 public:
  virtual ~VariableHubValues() = default;

  // The current value of `key` (or of its alias, the newer of the two) in the
  // most specific context key that has one, or nullopt. The two worldbuilding
  // aggregate keys are composed from stored dimensions when not stored whole.
  virtual std::optional<VariableValue> get_value(const std::string& key,
                                                 const std::string& context_key) = 0;
  virtual std::optional<VariableDefinition> get_definition(const std::string& key) = 0;
  // Stores the write as the key's new current version and returns it as a
  // reader will see it. Throws the store's error; a failed write stores nothing.
  virtual std::optional<VariableValue> set_value(const VariableWrite& write) = 0;
  // Stores the writes in order as one unit where the store can (one
  // transaction); the default stores them one by one. Throws the store's
  // error.
  virtual void set_values(const std::vector<VariableWrite>& writes) {
    for (const VariableWrite& write : writes) set_value(write);
  }
  // A plain value: its source reference is kept as the trace id.
  std::optional<VariableValue> set_value(const VariableValue& value) {
    return set_value(VariableWrite::from_value(value));
  }
  // The current values visible from `context_key`, the most specific per key.
  virtual std::vector<HubListedValue> list_current_values(const std::string& context_key) = 0;
};

// The whole Hub: values plus the binding sets of prompt nodes (which alias of
// a node is filled from which variable key, and which part of an accepted
// output is written back where). Callers depend on this interface only, so a
// wrapper may answer some calls itself and forward the rest.
class VariableHubRepository : public VariableHubValues {
 public:
  // The input (or output) bindings of a set for a node, by alias; empty for
  // an empty set id.
  virtual std::vector<VariableBinding> get_bindings(const std::string& binding_set_id,
                                                    const std::string& node_key) = 0;
  virtual std::vector<VariableBinding> get_output_bindings(const std::string& binding_set_id,
                                                           const std::string& node_key) = 0;
  // Publishes the set with exactly these bindings (aliases not listed are
  // removed; a later binding of one alias overwrites an earlier one). The
  // first set of a node and direction is version 1 and active; each further
  // set id takes the next version, inactive; republishing keeps both. An
  // empty set id stores nothing.
  virtual void set_bindings(const std::string& binding_set_id, const std::string& node_key,
                            const std::vector<VariableBinding>& bindings,
                            const std::string& direction = "input") = 0;
};

}  // namespace vellumor::domain
