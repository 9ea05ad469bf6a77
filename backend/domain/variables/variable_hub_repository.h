#pragma once

#include <optional>
#include <string>
#include <vector>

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
  virtual std::optional<VariableValue> get_value(const std::string& key, const std::string& context_key) = 0;
  virtual std::optional<VariableDefinition> get_definition(const std::string& key) = 0;
  // Stores the write as the key's new current version and returns it as a
  // reader will see it. Throws the store's error; a failed write stores nothing.
  virtual std::optional<VariableValue> set_value(const VariableWrite& write) = 0;
  // A plain value: its source reference is kept as the trace id.
  std::optional<VariableValue> set_value(const VariableValue& value) {
    return set_value(VariableWrite::from_value(value));
  }
  // The current values visible from `context_key`, the most specific per key.
  virtual std::vector<HubListedValue> list_current_values(const std::string& context_key) = 0;
};

}  // namespace vellumor::domain
