#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// The worldbuilding contract: which dimensions and fields a novel's
// worldbuilding has, their Chinese labels, and the rules derived from it that
// turn model output into validated prose and describe the fields to a model.
namespace vellumor::application::world {

// Ordered text map (key -> text).
using TextMap = std::vector<std::pair<std::string, std::string>>;

struct ContractDimension {
  std::string key;
  std::string label;  // the key when the file gives none
  TextMap fields;     // field key -> label, in file order
  TextMap scope_hints;
};

// The loaded contract file. Immutable.
struct WorldbuildingContract {
  std::vector<ContractDimension> dimensions;  // in file order
  TextMap json_key_labels;

  const ContractDimension* find(const std::string& dimension_key) const;
};

inline constexpr int kMinWorldbuildingFieldChars = 20;   // MIN_WORLDBUILDING_FIELD_CHARS
inline constexpr int kMaxWorldbuildingFieldChars = 500;  // MAX_WORLDBUILDING_FIELD_CHARS

// Reads a contract file. Throws std::runtime_error naming the file when it
// is missing or unreadable, and the YAML error when it is no valid YAML.
WorldbuildingContract load_worldbuilding_contract(const std::filesystem::path& file);
// The contract file "shared/taxonomy/worldbuilding_contract_cn_v1.yaml" under
// the backend root, read on the first call only; throws as above, and the
// next call tries again. Route registration calls it, so the backend does
// not start without the file.
const WorldbuildingContract& get_worldbuilding_contract();

// WORLD_BUILDING_DIMENSION_KEYS of the process's contract.
std::vector<std::string> world_building_dimension_keys(
    const WorldbuildingContract& contract = get_worldbuilding_contract());

// Model output to prose; `depth` starts at 0.
std::string worldbuilding_value_to_prose(
    const nlohmann::ordered_json& value, int depth = 0,
    const WorldbuildingContract& contract = get_worldbuilding_contract());

std::set<std::string> schema_field_keys(
    const std::string& dimension_key,
    const WorldbuildingContract& contract = get_worldbuilding_contract());
std::vector<std::string> schema_field_order(
    const std::string& dimension_key,
    const WorldbuildingContract& contract = get_worldbuilding_contract());
// The trimmed raw key when it is one of the dimension's fields, else "".
std::string resolve_canonical_field(
    const std::string& dimension_key, const std::string& raw_key,
    const WorldbuildingContract& contract = get_worldbuilding_contract());
// Contract fields only, values as prose, equal prose collected once, parts
// joined by a blank line; fields in order of first appearance.
nlohmann::ordered_json canonicalize_dimension_fields(
    const std::string& dimension_key, const nlohmann::ordered_json& fields,
    const WorldbuildingContract& contract = get_worldbuilding_contract());
// With a dimension key: canonicalize_dimension_fields; without (empty key):
// every non-blank key whose value gives prose.
nlohmann::ordered_json normalize_dimension_fields(
    const nlohmann::ordered_json& fields, const std::string& dimension_key = "",
    const WorldbuildingContract& contract = get_worldbuilding_contract());
// The fields of a complete dimension (every contract field present with 20 to
// 500 characters) in contract order, trimmed; else an empty object.
nlohmann::ordered_json validate_complete_dimension_fields(
    const std::string& dimension_key, const nlohmann::ordered_json& fields,
    const WorldbuildingContract& contract = get_worldbuilding_contract());
// The `{fields_desc}` text of the worldbuilding prompts for `dimension_keys`
// (all contract dimensions when empty). Throws std::invalid_argument for a
// key the contract lacks.
std::string build_fields_desc_for_prompt(
    const std::vector<std::string>& dimension_keys = {},
    const WorldbuildingContract& contract = get_worldbuilding_contract());

}  // namespace vellumor::application::world
