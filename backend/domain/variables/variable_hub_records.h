#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "domain/variables/variable_keys.h"

// The records of the Variable Hub: typed story facts under dotted variable keys
// ("novel.setup.premise", "chapter.outline"), each valid in a context key
// ("global", "novel_id:n1", "novel_id:n1|chapter_number:3", ...), each write a
// new current version with its lineage. Values are ordered JSON; a value read
// back from the store lists object members in sorted order.
namespace vellumor::domain {

using HubJson = nlohmann::ordered_json;

// What is known about one variable key.
struct VariableDefinition {
  std::string key;
  std::string display_name;
  std::string value_type = "string";  // "string", "integer", "float", "boolean", "list", "object"
  bool required = false;
  HubJson default_value;  // null: no default
  std::string description;
};

// One stored value as a reader sees it.
struct VariableValue {
  std::string key;
  HubJson value;  // null also when the stored text could not be read
  std::string context_key = kGlobalContextKey;
  std::string source_ref;  // what produced it: session id, else node key, ...
  int version_number = 1;
};

// One write request with its lineage.
struct VariableWrite {
  std::string key;
  HubJson value;
  std::string context_key = kGlobalContextKey;
  std::string source_session_id;
  std::string source_attempt_id;
  std::string source_trace_id;
  std::string source_node_key;
  std::string source_commit_id;
  HubJson lineage = HubJson::object();
  std::string value_type = "string";
  std::string display_name;
  std::string scope = "global";  // the caller's bookkeeping; not stored
  std::string stage = "runtime";

  // A plain value turned into a write: its source reference becomes the
  // trace id; type "string" and stage "runtime".
  static VariableWrite from_value(const VariableValue& value);
};

inline VariableWrite VariableWrite::from_value(const VariableValue& value) {
  VariableWrite write;
  write.key = value.key;
  write.value = value.value;
  write.context_key = value.context_key;
  write.source_trace_id = value.source_ref;
  return write;
}

// One row of a Hub listing (`list_current_values`).
struct HubListedValue {
  std::string variable_key;
  std::string display_name;
  HubJson value;
  std::string value_type;
  std::string scope;
  std::string stage;
  std::string source = "variable_hub";
  std::string context_key;
  int version_number = 1;

  HubJson to_dict() const;
};

inline HubJson HubListedValue::to_dict() const {
  return HubJson{{"variable_key", variable_key},
                 {"display_name", display_name},
                 {"value", value},
                 {"value_type", value_type},
                 {"scope", scope},
                 {"stage", stage},
                 {"source", source},
                 {"context_key", context_key},
                 {"version_number", version_number}};
}

}  // namespace vellumor::domain
