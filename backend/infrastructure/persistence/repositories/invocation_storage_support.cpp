/*
 * Small conversions between stored columns and JSON values, built so that readers get a fallback
 * or an empty value for NULL or damaged data instead of an exception. The column readers build on
 * json_loads, which sets the rule for bad text.
 */
#include "infrastructure/persistence/repositories/invocation_storage_support.h"

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/json/canonical_text.h"
#include "common/text/value_text.h"
#include "domain/variables/variable_keys.h"

namespace vellumor::persistence {

using nlohmann::json;

std::string new_id(std::string_view prefix) {
  std::string id(prefix);
  id.push_back('_');
  id += ids::uuid4_hex();
  return id;
}

std::string json_dumps(const json& value) { return json_text::canonical_text(value); }

json json_loads(std::string_view text, const json& fallback) {
  if (text.empty()) return fallback;
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse returns a discarded value. The valid text "null" is not a
  // failure: it comes back as JSON null, not as the fallback.
  if (parsed.is_discarded()) return fallback;
  return parsed;
}

json json_loads_column(const json& column, const json& fallback) {
  if (!column.is_string()) return fallback;
  return json_loads(column.get_ref<const std::string&>(), fallback);
}

json object_column(const json& row, const char* column) {
  json value = json_loads_column(row.value(column, json(nullptr)), json::object());
  // Valid JSON of another kind, such as "[1]", is replaced too, so callers can look up members
  // directly.
  return value.is_object() ? value : json::object();
}

std::string infer_json_value_type(const json& value) { return domain::infer_value_type(value); }

std::string text_member(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  if (found == object.end()) return {};
  const json& value = *found;
  if (value.is_null() || (value.is_boolean() && !value.get<bool>())) return {};
  return text::str(value);
}

// Unlike text_member, a false value is not treated as empty here; only a missing or NULL column
// is.
std::string column_text(const json& row, std::string_view column) {
  const auto found = row.find(column);
  if (found == row.end() || found->is_null()) return {};
  return text::str(*found);
}

}  // namespace vellumor::persistence
