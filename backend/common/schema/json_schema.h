#pragma once

#include "common/schema/schema.h"

namespace vellumor::schema {

// The JSON Schema of the values that `schema` accepts as input: types,
// limits (minimum / maximum, exclusive bounds, lengths, item counts),
// defaults, descriptions, enumerations, the required members of each object
// and `"additionalProperties": false` where extra members are forbidden.
// A nullable value reads {"anyOf": [<schema>, {"type": "null"}]}. Nested
// objects are written in place. Hooks and checks have no JSON Schema form and
// are left out.
Json to_json_schema(const Schema& schema);

}  // namespace vellumor::schema
