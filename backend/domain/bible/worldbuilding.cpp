/*
 * Turns a novel's worldbuilding, held both as a free-form dimension document and as scalar fields,
 * into one uniform document of texts. normalized_dimensions walks dimension_keys for a fixed order
 * and decides dimension by dimension: the stored block if it holds some non-blank text, else a
 * block filled through scalar() from the fields the caller's contract names. The two sources are
 * not mixed within a dimension, and neither is changed.
 */
#include "domain/bible/worldbuilding.h"

#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/time/timestamps.h"

namespace vellumor::domain::bible {

namespace {

std::string as_text(const nlohmann::ordered_json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : text::str(value);
}

}  // namespace

const std::vector<std::string>& dimension_keys() {
  static const std::vector<std::string> keys = {"core_rules", "geography", "society", "culture",
                                                "daily_life"};
  return keys;
}

const DimensionFields& scalar_dimension_fields() {
  static const DimensionFields fields = {
      {"core_rules", {"power_system", "physics_rules", "magic_tech"}},
      {"geography", {"terrain", "climate", "resources", "ecology"}},
      {"society", {"politics", "economy", "class_system"}},
      {"culture", {"history", "religion", "taboos"}},
      {"daily_life", {"food_clothing", "language_slang", "entertainment"}},
  };
  return fields;
}

// The static_cast picks the const overload; without it the call would recurse into itself. Casting
// const away again is allowed because this object is not const.
std::string* Worldbuilding::scalar(const std::string& field_key) {
  return const_cast<std::string*>(static_cast<const Worldbuilding*>(this)->scalar(field_key));
}

const std::string* Worldbuilding::scalar(const std::string& field_key) const {
  // Built on each call because it holds addresses inside this object; a static table would keep
  // pointing into the first one.
  const std::pair<const char*, const std::string*> fields[] = {
      {"power_system", &power_system},
      {"physics_rules", &physics_rules},
      {"magic_tech", &magic_tech},
      {"terrain", &terrain},
      {"climate", &climate},
      {"resources", &resources},
      {"ecology", &ecology},
      {"politics", &politics},
      {"economy", &economy},
      {"class_system", &class_system},
      {"history", &history},
      {"religion", &religion},
      {"taboos", &taboos},
      {"food_clothing", &food_clothing},
      {"language_slang", &language_slang},
      {"entertainment", &entertainment},
  };
  for (const auto& [name, field] : fields) {
    if (field_key == name) return field;
  }
  return nullptr;
}

nlohmann::ordered_json Worldbuilding::normalized_dimensions(const DimensionFields& contract) const {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  for (const std::string& key : dimension_keys()) {
    nlohmann::ordered_json block = nlohmann::ordered_json::object();
    bool has_value = false;
    if (dimensions.is_object() && dimensions.contains(key) && dimensions[key].is_object()) {
      for (const auto& [field, value] : dimensions[key].items()) {
        const std::string field_text = as_text(value);
        // One non-blank value keeps the whole stored block, blank fields included: {"terrain":
        // "hills", "climate": null} becomes {"terrain": "hills", "climate": ""}, and the climate
        // scalar is not consulted.
        has_value = has_value || !text::is_blank(field_text);
        block[field] = field_text;
      }
    }
    if (!has_value) {
      // Drops the blank entries copied above, so that the fallback holds contract fields only.
      block = nlohmann::ordered_json::object();
      for (const auto& [dimension, field_keys] : contract) {
        // There is no early exit: if a contract lists a dimension twice, the fields of both
        // entries go into the block.
        if (dimension != key) continue;
        for (const std::string& field : field_keys) {
          const std::string* value = scalar(field);
          block[field] = value ? *value : std::string();
        }
      }
    }
    result[key] = std::move(block);
  }
  return result;
}

Worldbuilding make_worldbuilding(std::string id, std::string novel_id) {
  Worldbuilding worldbuilding;
  worldbuilding.id = std::move(id);
  worldbuilding.novel_id = std::move(novel_id);
  worldbuilding.created_at = timestamps::iso_local_naive();
  worldbuilding.updated_at = worldbuilding.created_at;
  return worldbuilding;
}

}  // namespace vellumor::domain::bible
