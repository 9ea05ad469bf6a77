/*
 * Loads the worldbuilding contract, a YAML list of dimensions with their fields, labels and hints,
 * and fits loose JSON to it. get_worldbuilding_contract reads the file once and shares the result;
 * the other functions take a contract as a parameter. Incoming values go through
 * worldbuilding_value_to_prose, which flattens nested JSON into plain text, and then
 * canonicalize_dimension_fields, which keeps just the fields the dimension declares.
 * validate_complete_dimension_fields adds the completeness and length check on top.
 * build_fields_desc_for_prompt works the other way and describes the expected JSON to a model.
 */
#include "application/world/worldbuilding_contract.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/config/yaml_document.h"

namespace vellumor::application::world {

namespace {

using nlohmann::ordered_json;

// Strings are returned directly and other types go through text::str, so a YAML number or boolean
// can serve as a label.
std::string scalar_text(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return text::str(value);
}

// Every key and value as trimmed text; entries empty after trimming dropped;
// anything but a map gives an empty map.
TextMap to_text_map(const ordered_json& value) {
  TextMap map;
  if (!value.is_object()) return map;
  for (const auto& [key, item] : value.items()) {
    std::string key_text = text::strip(key);
    std::string item_text = item.is_null() ? std::string() : text::strip(scalar_text(item));
    // Runs after trimming, so a key or value of spaces only is dropped too. Two keys that become
    // equal by trimming are both kept, and lookup then finds the first.
    if (key_text.empty() || item_text.empty()) continue;
    map.emplace_back(std::move(key_text), std::move(item_text));
  }
  return map;
}

// A linear search, since TextMap is a list of pairs that keeps file order. The pointer refers into
// the map and is valid only while the map is unchanged.
const std::string* lookup(const TextMap& map, const std::string& key) {
  for (const auto& [entry_key, value] : map) {
    if (entry_key == key) return &value;
  }
  return nullptr;
}

bool is_ascii(std::string_view text) {
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and pass
  // the test.
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// false and 0 are values, so they are still written out as 否 and 0.
bool is_empty_value(const ordered_json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         ((value.is_array() || value.is_object()) && value.empty());
}

std::string number_text(const ordered_json& value) {
  // Integers are printed directly, because a double can't hold every integer above 2^53 exactly.
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  return text::float_text(value.get<double>());
}

}  // namespace

// Returns a pointer into this contract, or null for an unknown key. It must not outlive the
// contract.
const ContractDimension* WorldbuildingContract::find(const std::string& dimension_key) const {
  for (const auto& dimension : dimensions) {
    if (dimension.key == dimension_key) return &dimension;
  }
  return nullptr;
}

WorldbuildingContract load_worldbuilding_contract(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw vellumor::text::RuntimeError("Worldbuilding contract file not readable: " +
                                       file.string());
  std::ostringstream content;
  content << in.rdbuf();
  ordered_json document = yaml::parse_yaml_document(content.str());
  // An empty document counts as a contract without dimensions, not as an error; only an unreadable
  // file throws here.
  if (document.is_null()) document = ordered_json::object();

  WorldbuildingContract contract;
  if (document.is_object() && document.contains("dimensions") &&
      document["dimensions"].is_object()) {
    for (const auto& [raw_key, entry] : document["dimensions"].items()) {
      if (!entry.is_object()) continue;
      ContractDimension dimension;
      dimension.key = text::strip(raw_key);
      dimension.fields = to_text_map(entry.contains("fields") ? entry["fields"] : ordered_json());
      // A dimension needs a key and at least one usable field. Otherwise it is skipped and the
      // rest of the file still loads.
      if (dimension.key.empty() || dimension.fields.empty()) continue;
      const ordered_json label = entry.contains("label") ? entry["label"] : ordered_json();
      dimension.label = label.is_null() ? std::string() : text::strip(scalar_text(label));
      // The key stands in for a missing or blank label, so later headings have text.
      if (dimension.label.empty()) dimension.label = dimension.key;
      dimension.scope_hints =
          to_text_map(entry.contains("scope_hints") ? entry["scope_hints"] : ordered_json());
      contract.dimensions.push_back(std::move(dimension));
    }
  }
  if (document.is_object() && document.contains("json_key_labels")) {
    contract.json_key_labels = to_text_map(document["json_key_labels"]);
  }
  return contract;
}

const WorldbuildingContract& get_worldbuilding_contract() {
  // A failed read is not cached: the error reaches every caller until the
  // file can be read.
  static std::mutex mu;
  // Set once under the lock and not changed afterwards, so the returned reference stays valid
  // after the lock is released. If loading throws, it remains empty and the next call tries again.
  static std::optional<WorldbuildingContract> contract;
  std::lock_guard<std::mutex> lock(mu);
  if (!contract) {
    contract = load_worldbuilding_contract(paths::backend_root() / "shared" / "taxonomy" /
                                           "worldbuilding_contract_cn_v1.yaml");
  }
  return *contract;
}

std::vector<std::string> world_building_dimension_keys(const WorldbuildingContract& contract) {
  std::vector<std::string> keys;
  for (const auto& dimension : contract.dimensions) keys.push_back(dimension.key);
  return keys;
}

// Recursive: depth is 0 for the field's own value and grows by one per list or map level. It
// decides the style, with numbers and 【】 at the top and plain lines below. Empty parts return
// empty text, which the level above leaves out.
std::string worldbuilding_value_to_prose(const ordered_json& value, int depth,
                                         const WorldbuildingContract& contract) {
  if (value.is_null()) return "";
  if (value.is_string()) {
    std::string stripped = text::strip(value.get_ref<const std::string&>());
    // Text that looks like JSON is parsed and rendered as if it had arrived as structure, at the
    // same depth. Parsing without exceptions lets ordinary text such as [暂定] 北境 fall through
    // unchanged. The recursion ends because a string inside the parsed value is shorter than the
    // one around it.
    if (!stripped.empty() && (stripped.front() == '{' || stripped.front() == '[')) {
      ordered_json parsed = ordered_json::parse(stripped, nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_discarded()) return worldbuilding_value_to_prose(parsed, depth, contract);
    }
    return stripped;
  }
  if (value.is_boolean()) return value.get<bool>() ? "是" : "否";
  if (value.is_number()) return number_text(value);
  if (value.is_array()) {
    std::vector<std::string> lines;
    // Only a top-level list with more than one entry is numbered; a single entry reads as a plain
    // sentence.
    const bool numbered = depth == 0 && value.size() > 1;
    int position = 0;
    for (const auto& item : value) {
      // Counts before the empty check, so numbers show the place in the input: 甲, an empty text
      // and 丙 give "1. 甲" and "3. 丙".
      ++position;
      std::string prose = worldbuilding_value_to_prose(item, depth + 1, contract);
      if (prose.empty()) continue;
      lines.push_back(numbered ? std::to_string(position) + ". " + prose : prose);
    }
    return text::join(lines, "\n");
  }
  if (value.is_object()) {
    std::vector<std::string> lines;
    for (const auto& [key, item] : value.items()) {
      if (is_empty_value(item)) continue;
      std::string label;
      // A label from the contract comes first. Otherwise an ASCII key has its underscores
      // replaced, as in trade_route to "trade route", and a key with other characters is used
      // unchanged.
      if (const std::string* known = lookup(contract.json_key_labels, key)) {
        label = *known;
      } else if (is_ascii(key)) {
        label = text::replace_all(key, "_", " ");
      } else {
        label = key;
      }
      std::string body = worldbuilding_value_to_prose(item, depth + 1, contract);
      // Catches what is_empty_value lets through, such as a text of spaces or a list of empty
      // texts.
      if (body.empty()) continue;
      // With no labels defined, {"climate":{"north":"冷"}} becomes 【climate】north：冷: brackets at
      // depth 0, a colon below.
      lines.push_back(depth == 0 ? "【" + label + "】" + body : label + "：" + body);
    }
    return text::join(lines, "\n");
  }
  return text::strip(text::str(value));
}

// The set is sorted by key and suits membership tests; schema_field_order gives the same keys in
// contract order. Both are empty for an unknown dimension.
std::set<std::string> schema_field_keys(const std::string& dimension_key,
                                        const WorldbuildingContract& contract) {
  std::set<std::string> keys;
  if (const auto* dimension = contract.find(dimension_key)) {
    for (const auto& [key, label] : dimension->fields) keys.insert(key);
  }
  return keys;
}

std::vector<std::string> schema_field_order(const std::string& dimension_key,
                                            const WorldbuildingContract& contract) {
  std::vector<std::string> keys;
  if (const auto* dimension = contract.find(dimension_key)) {
    for (const auto& [key, label] : dimension->fields) keys.push_back(key);
  }
  return keys;
}

// Matches the trimmed key exactly, letter case included; there are no aliases. Empty text means
// that the dimension or the field is unknown.
std::string resolve_canonical_field(const std::string& dimension_key, const std::string& raw_key,
                                    const WorldbuildingContract& contract) {
  const auto* dimension = contract.find(dimension_key);
  if (dimension == nullptr) return "";
  std::string key = text::strip(raw_key);
  return lookup(dimension->fields, key) != nullptr ? key : std::string();
}

ordered_json canonicalize_dimension_fields(const std::string& dimension_key,
                                           const ordered_json& fields,
                                           const WorldbuildingContract& contract) {
  // Text parts per field, in order of first appearance in the input. A list is needed because keys
  // that differ only in surrounding spaces lead to the same field.
  std::vector<std::pair<std::string, std::vector<std::string>>> collected;
  if (fields.is_object()) {
    for (const auto& [raw_key, value] : fields.items()) {
      std::string prose = worldbuilding_value_to_prose(value, 0, contract);
      if (prose.empty()) continue;
      const std::string field = resolve_canonical_field(dimension_key, raw_key, contract);
      if (field.empty()) continue;
      auto slot = std::find_if(collected.begin(), collected.end(),
                               [&](const auto& entry) { return entry.first == field; });
      if (slot == collected.end()) {
        collected.push_back({field, {}});
        // push_back may move the elements and invalidate iterators, so slot is taken again from
        // the end.
        slot = collected.end() - 1;
      }
      // Identical text for one field is kept once; different texts are joined below with a blank
      // line.
      if (std::find(slot->second.begin(), slot->second.end(), prose) == slot->second.end()) {
        slot->second.push_back(std::move(prose));
      }
    }
  }
  ordered_json result = ordered_json::object();
  for (const auto& [field, parts] : collected) result[field] = text::join(parts, "\n\n");
  return result;
}

ordered_json normalize_dimension_fields(const ordered_json& fields,
                                        const std::string& dimension_key,
                                        const WorldbuildingContract& contract) {
  // With a dimension, unknown keys are dropped and texts for the same field are joined. Without
  // one, any non-empty key is accepted, and a later key that trims to the same name replaces the
  // earlier text.
  if (!dimension_key.empty()) return canonicalize_dimension_fields(dimension_key, fields, contract);
  ordered_json result = ordered_json::object();
  if (!fields.is_object()) return result;
  for (const auto& [raw_key, value] : fields.items()) {
    std::string key = text::strip(raw_key);
    if (key.empty()) continue;
    std::string prose = worldbuilding_value_to_prose(value, 0, contract);
    if (!prose.empty()) result[key] = std::move(prose);
  }
  return result;
}

// All or nothing: an empty object means that the dimension is unknown or that at least one field
// is missing or outside the length limits. On success the fields come in contract order, without
// extra keys.
ordered_json validate_complete_dimension_fields(const std::string& dimension_key,
                                                const ordered_json& fields,
                                                const WorldbuildingContract& contract) {
  const auto* dimension = contract.find(dimension_key);
  if (dimension == nullptr || dimension->fields.empty()) return ordered_json::object();
  const ordered_json canonical = canonicalize_dimension_fields(dimension_key, fields, contract);
  ordered_json result = ordered_json::object();
  for (const auto& [field, label] : dimension->fields) {
    if (!canonical.contains(field)) return ordered_json::object();
    const std::string& value = canonical[field].get_ref<const std::string&>();
    // Counts code points, so a Chinese character counts as 1 and not as its 3 UTF-8 bytes. Both
    // limits are inclusive.
    const std::size_t length = text::code_point_length(value);
    if (length < static_cast<std::size_t>(kMinWorldbuildingFieldChars) ||
        length > static_cast<std::size_t>(kMaxWorldbuildingFieldChars)) {
      return ordered_json::object();
    }
    result[field] = text::strip(value);
  }
  return result;
}

std::string build_fields_desc_for_prompt(const std::vector<std::string>& dimension_keys,
                                         const WorldbuildingContract& contract) {
  // Holds pointers to avoid copies; they refer into contract, which outlives the call. No keys
  // means all dimensions. Given keys set the order, and an unknown one throws before any text is
  // built.
  std::vector<const ContractDimension*> dimensions;
  if (dimension_keys.empty()) {
    for (const auto& dimension : contract.dimensions) dimensions.push_back(&dimension);
  } else {
    for (const auto& key : dimension_keys) {
      const auto* dimension = contract.find(key);
      if (dimension == nullptr)
        throw vellumor::text::InvalidArgument("Unknown worldbuilding dimension: " + key);
      dimensions.push_back(dimension);
    }
  }
  std::vector<std::string> lines;
  for (std::size_t dim_idx = 0; dim_idx < dimensions.size(); ++dim_idx) {
    const ContractDimension& dimension = *dimensions[dim_idx];
    lines.push_back("    \"" + dimension.key + "\": {");
    for (std::size_t field_idx = 0; field_idx < dimension.fields.size(); ++field_idx) {
      const auto& [field, label] = dimension.fields[field_idx];
      const std::string* hint = lookup(dimension.scope_hints, field);
      const std::string scope_text = hint != nullptr ? *hint + "；" : std::string();
      // Gives a line of the form "field": "（label。hint；instruction）". Without a hint, the
      // instruction follows the label directly.
      std::string line = "      \"" + field + "\": \"（" + label + "。" + scope_text +
                         "只写2-3句、80-160字、单段；不得换行；勿嵌套JSON或英文键）\"";
      if (field_idx + 1 < dimension.fields.size()) line += ",";
      lines.push_back(std::move(line));
    }
    // The last entry gets no comma, as with the fields above, so the result can stand between the
    // outer braces of a JSON object, which aren't added here.
    lines.push_back(dim_idx + 1 < dimensions.size() ? "    }," : "    }");
  }
  return text::join(lines, "\n");
}

}  // namespace vellumor::application::world
