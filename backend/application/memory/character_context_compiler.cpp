/*
 * Renders a character projection as three prompt lines of decreasing detail. All input is read
 * through helpers that turn a missing or wrongly typed list or map into an empty one, so a partial
 * projection yields shorter lines instead of an error. The fullest line collects its parts in a
 * fixed order and joins them at the end; the other two reuse the name, and the middle one also the
 * state summary.
 */
#include "application/memory/character_context_compiler.h"

#include <string>
#include <vector>

#include "common/json/json_fields.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application::memory {

using nlohmann::ordered_json;

namespace {

std::string compiler_text(const ordered_json& map, const char* key) {
  return json_fields::field_text(map, key);
}

// Returns a reference into `map` or to a static empty array, so nothing is copied. The result is
// valid only as long as `map` lives, and a temporary must not be passed in. compiler_map works the
// same way for objects.
const ordered_json& compiler_list(const ordered_json& map, const char* key) {
  static const ordered_json kEmpty = ordered_json::array();
  if (!map.is_object() || !map.contains(key) || !map[key].is_array()) return kEmpty;
  return map[key];
}

const ordered_json& compiler_map(const ordered_json& map, const char* key) {
  static const ordered_json kEmpty = ordered_json::object();
  if (!map.is_object() || !map.contains(key) || !map[key].is_object()) return kEmpty;
  return map[key];
}

// Takes the first `limit` entries as they stand; a shorter list is used whole.
std::string compiler_first_joined(const ordered_json& list, std::size_t limit,
                                  const char* separator) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < list.size() && i < limit; ++i)
    items.push_back(json_fields::value_text(list[i]));
  return text::join(items, separator);
}

}  // namespace

ordered_json CharacterContextCompiler::compile(const ordered_json& projection) const {
  std::string name = compiler_text(projection, "name");
  // Without a name the entity id stands in, so the lines still say whom they are about.
  if (name.empty()) name = compiler_text(projection, "entity_id");
  const ordered_json& constitution = compiler_map(projection, "constitution");
  const std::string summary = compiler_text(compiler_map(projection, "current_state"), "summary");
  const std::string belief = compiler_text(constitution, "core_belief");

  std::vector<std::string> parts{"- " + name};
  const auto add = [&](const std::string& part) {
    if (!part.empty()) parts.push_back(part);
  };
  const std::string public_profile = compiler_text(constitution, "public_profile");
  if (!public_profile.empty()) add("公开面:" + public_profile);
  if (!belief.empty()) add("核心信念:" + belief);
  // Taboos are limited in length but not in number, unlike the scars and motivations below.
  for (const auto& taboo : compiler_list(constitution, "moral_taboos"))
    add("禁忌:" + text::head(json_fields::value_text(taboo), 120));
  if (!summary.empty()) add("当前状态:" + summary);
  const ordered_json& scars = compiler_list(projection, "active_scars");
  // The limit counts the entries looked at, not the parts written, so an empty scar among the
  // first two is not replaced by the third.
  for (std::size_t i = 0; i < scars.size() && i < 2; ++i) {
    std::string impact = compiler_text(scars[i], "impact");
    if (impact.empty()) impact = compiler_text(scars[i], "description");
    const std::string source = compiler_text(scars[i], "source_event");
    if (impact.empty() && source.empty()) continue;
    // A scar with source "X" and no impact first reads "创伤:X->", and the loop below cuts it to
    // "创伤:X". Popping single bytes cannot split a UTF-8 character, because both arrow characters
    // are ASCII.
    std::string part = "创伤:" + source + "->" + impact;
    while (!part.empty() && (part.back() == '-' || part.back() == '>')) part.pop_back();
    add(part);
  }
  const ordered_json& motivations = compiler_list(projection, "active_motivations");
  for (std::size_t i = 0; i < motivations.size() && i < 2; ++i) {
    const std::string description = compiler_text(motivations[i], "description");
    if (!description.empty()) add("驱动力:" + description);
  }
  const ordered_json& voice = compiler_map(projection, "voice_fingerprint");
  if (!voice.empty()) {
    std::vector<std::string> values;
    // The key order fixes the order in the output; empty values are left out, so no stray " / "
    // appears.
    for (const char* key : {"style", "sentence_pattern", "speech_tempo"}) {
      const std::string value = compiler_text(voice, key);
      if (!value.empty()) values.push_back(value);
    }
    if (!values.empty()) add("声线:" + text::join(values, " / "));
    const ordered_json& catchphrases = compiler_list(voice, "catchphrases");
    if (!catchphrases.empty()) add("口癖:" + compiler_first_joined(catchphrases, 3, "、"));
  }
  const ordered_json& unknown =
      compiler_list(compiler_map(projection, "knowledge_boundary"), "unknown");
  if (!unknown.empty()) add("知识边界:" + compiler_first_joined(unknown, 3, "；"));
  // The belief appears a second time, shortened and worded as a prohibition, so that it closes the
  // line.
  if (!belief.empty()) add("禁止漂移:不得无因违背核心信念：" + text::head(belief, 80));

  std::string t1 = "- " + name;
  if (!summary.empty()) t1 += " | 状态:" + summary;
  const ordered_json& relationships = compiler_list(projection, "relationships");
  if (!relationships.empty()) {
    std::vector<std::string> tensions;
    for (std::size_t i = 0; i < relationships.size() && i < 2; ++i) {
      std::string description = compiler_text(relationships[i], "description");
      // The description falls back to `text`, so relationship entries of either shape can be used.
      if (description.empty()) description = compiler_text(relationships[i], "text");
      tensions.push_back(description);
    }
    t1 += " | 关系张力:" + text::join(tensions, "；");
  }
  return ordered_json{{"t0", text::join(parts, " | ")},
                      {"t1", t1},
                      {"t2", "- " + name + "：允许过场/提及，禁止抢走主线焦点"}};
}

}  // namespace vellumor::application::memory
