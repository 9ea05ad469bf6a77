/*
 * Turns a JSON value into text for a prompt. render_variable_value is the way in: a non-blank
 * projection key goes to `projection`, which picks a builder by name, and otherwise the render
 * mode chooses between the unchanged value, JSON text and prompt text. The list and card builders
 * fall back to prompt_text when the value has another shape than they expect. prompt_text and
 * map_brief do the generic work, and map_brief hands nested structures to prompt_json_text.
 * Nothing is kept between calls apart from constant tables.
 */
#include "application/ai/variables/prompt_value_rendering.h"

#include <exception>
#include <utility>
#include <vector>

#include "common/json/json_text.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "domain/variables/variable_value_rules.h"

namespace vellumor::application {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kPartSeparator = "；";

// The trimmed text form; null, zero and false give nothing.
std::string loose_text(const Json& value) {
  return text::is_truthy(value) ? text::strip(text::str(value)) : "";
}

// A missing member reads the same as an empty one, so callers only need to test the result for an
// empty string.
std::string member_text(const Json& map, const char* member) {
  auto found = map.find(member);
  return found == map.end() ? std::string() : loose_text(*found);
}

std::string join_lines(const std::vector<std::string>& lines, std::string_view separator = "\n") {
  return text::join(lines, separator);
}

// One run of "key: value" pairs in member order: {"type": "city", "size": 3} gives "type:
// city；size: 3". Scalars go through text::str instead of loose_text, so a zero or false is left
// out only if the domain's emptiness rule says so, not because it is falsy.
std::string map_brief(const Json& value) {
  if (!value.is_object()) return loose_text(value);
  std::vector<std::string> parts;
  for (const auto& [key, member] : value.items()) {
    if (domain::is_empty_variable_value(member)) continue;
    // A nested map or list is written as indented JSON, so a brief can run over several lines.
    std::string shown = member.is_object() || member.is_array() ? prompt_json_text(member)
                                                                : text::strip(text::str(member));
    if (!shown.empty()) parts.push_back(key + ": " + shown);
  }
  return join_lines(parts, kPartSeparator);
}

// The name is required: without one the result is empty, and characters_brief drops the entry.
// Name "Lin" with only the role "hero" gives "Lin: hero". hidden_profile is not among the members
// read here; only the card prints it.
std::string character_line(const Json& character) {
  const std::string name = member_text(character, "name");
  if (name.empty()) return {};
  std::vector<std::string> parts;
  for (const char* member :
       {"role", "description", "public_profile", "core_belief", "core_motivation", "inner_lack"}) {
    std::string part = member_text(character, member);
    if (!part.empty()) parts.push_back(std::move(part));
  }
  return parts.empty() ? name : name + ": " + join_lines(parts, kPartSeparator);
}

std::string characters_brief(const Json& value) {
  if (!value.is_array()) return prompt_text(value);
  std::vector<std::string> lines;
  // Entries that are not maps are passed over, so a list without a single named character gives
  // empty text and does not fall back to prompt_text.
  for (const auto& item : value) {
    if (!item.is_object()) continue;
    std::string line = character_line(item);
    if (!line.empty()) lines.push_back("- " + line);
  }
  return join_lines(lines);
}

std::string character_card(const Json& value) {
  if (!value.is_object()) return prompt_text(value);
  // The table order is the order of the printed lines. A new member needs a row here to appear on
  // the card.
  static const std::pair<const char*, const char*> kFields[] = {
      {"name", "姓名"},
      {"role", "角色"},
      {"description", "定位"},
      {"public_profile", "公开身份"},
      {"hidden_profile", "隐藏信息"},
      {"core_belief", "核心信念"},
      {"core_motivation", "表层目标"},
      {"inner_lack", "内在缺口"},
      {"want", "想要"},
      {"need", "需要"},
      {"flaw", "弱点"},
      {"verbal_tic", "口头特征"},
      {"idle_behavior", "压力动作"},
  };
  std::vector<std::string> lines;
  for (const auto& [member, label] : kFields) {
    auto found = value.find(member);
    if (found == value.end() || domain::is_empty_variable_value(*found)) continue;
    lines.push_back(std::string("- ") + label + ": " + text::str(*found));
  }
  // voice_profile and active_wounds stay out of the table because they are structured: the map is
  // printed as a brief and the list as item lines, and a value of another type is left out.
  if (auto voice = value.find("voice_profile");
      voice != value.end() && voice->is_object() && !voice->empty()) {
    lines.push_back("- 声线: " + map_brief(*voice));
  }
  if (auto wounds = value.find("active_wounds");
      wounds != value.end() && wounds->is_array() && !wounds->empty()) {
    lines.push_back("- 创伤触发: " + prompt_text(*wounds));
  }
  return join_lines(lines);
}

// Works like characters_brief, with only type and description after the name; a location without a
// name is skipped.
std::string locations_brief(const Json& value) {
  if (!value.is_array()) return prompt_text(value);
  std::vector<std::string> lines;
  for (const auto& item : value) {
    if (!item.is_object()) continue;
    const std::string name = member_text(item, "name");
    if (name.empty()) continue;
    std::vector<std::string> parts;
    for (const char* member : {"type", "description"}) {
      std::string part = member_text(item, member);
      if (!part.empty()) parts.push_back(std::move(part));
    }
    lines.push_back(parts.empty() ? "- " + name
                                  : "- " + name + ": " + join_lines(parts, kPartSeparator));
  }
  return join_lines(lines);
}

// One titled block for each dimension that has content, in table order, with a blank line between
// blocks. Members outside the table are not printed.
std::string worldbuilding_context(const Json& value) {
  if (!value.is_object()) return prompt_text(value);
  static const std::pair<const char*, const char*> kDimensions[] = {
      {"core_rules", "核心法则"}, {"geography", "地理生态"},    {"society", "社会结构"},
      {"culture", "历史文化"},    {"daily_life", "沉浸感细节"},
  };
  std::vector<std::string> blocks;
  for (const auto& [member, label] : kDimensions) {
    auto found = value.find(member);
    if (found == value.end() || domain::is_empty_variable_value(*found)) continue;
    blocks.push_back(std::string("【") + label + "】\n" + prompt_text(*found));
  }
  return join_lines(blocks, "\n\n");
}

// Keys are compared exactly, with case: "JSON" as a projection key falls through to prompt text,
// while "JSON" as a render mode still gives JSON text.
std::string projection(const Json& value, const std::string& key) {
  if (key == "characters.brief" || key == "novel.characters.brief") return characters_brief(value);
  if (key == "character.card" || key == "protagonist.card") return character_card(value);
  if (key == "locations.brief" || key == "novel.locations.brief") return locations_brief(value);
  if (key == "worldbuilding.brief" || key == "worldbuilding.dimension") return map_brief(value);
  if (key == "worldbuilding.context" || key == "novel.worldbuilding.context")
    return worldbuilding_context(value);
  if (key == "json" || key == "tojson") return prompt_json_text(value);
  return prompt_text(value);
}

}  // namespace

std::string prompt_json_text(const nlohmann::ordered_json& value) {
  try {
    return json_text::dump(value, {.indent = 2});
  } catch (const std::exception&) {
    // Reached when the dump throws. Null is handled apart so that it becomes empty text and not
    // the word text::str has for it.
    return value.is_null() ? std::string() : text::str(value);
  }
}

std::string prompt_text(const nlohmann::ordered_json& value) {
  if (domain::is_empty_variable_value(value)) return {};
  if (value.is_string()) return text::strip(value.get_ref<const std::string&>());
  if (value.is_object()) return map_brief(value);
  if (!value.is_array()) return text::str(value);
  std::vector<std::string> lines;
  // Items that are not maps go through loose_text, which drops falsy ones: [1, 0, "a"] gives "- 1"
  // and "- a".
  for (const auto& item : value) {
    std::string line = item.is_object() ? map_brief(item) : loose_text(item);
    if (!line.empty()) lines.push_back("- " + line);
  }
  return join_lines(lines);
}

nlohmann::ordered_json render_variable_value(const nlohmann::ordered_json& value,
                                             std::string_view render_mode,
                                             std::string_view projection_key) {
  const std::string key = text::strip(projection_key);
  // A projection wins over the render mode, so the key "json" gives JSON text even when the mode
  // is "raw".
  if (!key.empty()) return projection(value, key);
  const std::string mode = text::to_lower(text::strip(render_mode));
  if (mode.empty() || mode == "raw") return value;
  if (mode == "json") return prompt_json_text(value);
  if (mode == "text" || mode == "prompt_text") return prompt_text(value);
  return value;
}

}  // namespace vellumor::application
