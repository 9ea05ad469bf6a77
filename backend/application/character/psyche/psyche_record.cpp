/*
 * Flattens a character into a JSON row, condenses the row into a few display strings and renders
 * those as a text sketch. Data runs from psyche_row through psyche_record_from_row to
 * psyche_sketch, which takes the row again beside the record for the fields the record lacks.
 * Stored values win, and the description patterns fill what is blank. psyche_text lets absent or
 * wrongly typed members read as empty text.
 */
#include "application/character/psyche/psyche_record.h"

#include "application/character/psyche/psyche_patterns.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "domain/cast/unified_character.h"

namespace vellumor::application::psyche {

namespace {

using nlohmann::ordered_json;

std::string joined_taboos(const ordered_json& taboos) {
  if (!taboos.is_array()) return "";
  std::string joined;
  std::size_t taken = 0;
  for (const auto& item : taboos) {
    // Counts elements looked at, not elements kept: blanks and non-texts use up the five places,
    // so a sixth entry is ignored even after five blanks.
    if (taken++ == 5) break;
    const std::string taboo = item.is_string() ? text::strip(item.get<std::string>()) : "";
    if (!taboo.empty()) joined += (joined.empty() ? "" : "、") + taboo;
  }
  return joined;
}

// Only the first wound is used. Trigger 雨夜 and effect 发抖 give 雨夜→发抖; with just one of them the
// arrow is dropped, and with neither the empty answer sends the caller to the description.
std::string stored_wound(const ordered_json& wounds) {
  if (!wounds.is_array() || wounds.empty() || !wounds.front().is_object()) return "";
  const std::string trigger = text::strip(psyche_text(wounds.front(), "trigger"));
  const std::string effect = text::strip(psyche_text(wounds.front(), "effect"));
  if (!trigger.empty() && !effect.empty()) return trigger + "→" + effect;
  return trigger.empty() ? effect : trigger;
}

}  // namespace

std::string psyche_text(const ordered_json& map, const char* key) {
  if (!map.is_object()) return "";
  const auto found = map.find(key);
  return found != map.end() && found->is_string() ? found->get<std::string>() : "";
}

ordered_json PsycheRecord::to_json() const {
  return {
      {"name", name},           {"role", role},   {"core_belief", core_belief},  {"taboo", taboo},
      {"voice_tag", voice_tag}, {"wound", wound}, {"trauma_count", trauma_count}};
}

ordered_json psyche_row(const domain::unified::Character& character) {
  ordered_json voice = ordered_json::object();
  if (!character.voice_style.empty()) voice["style"] = character.voice_style;
  if (!character.sentence_pattern.empty()) voice["sentence_pattern"] = character.sentence_pattern;
  if (!character.speech_tempo.empty()) voice["speech_tempo"] = character.speech_tempo;
  ordered_json wounds = ordered_json::array();
  for (const auto& wound : character.active_wounds) wounds.push_back(ordered_json(wound));
  // The public profile takes the place of an empty description here, so whoever reads the row's
  // description runs the patterns on the profile without noticing. An unset reveal_chapter becomes
  // JSON null, which keeps the key present.
  return {{"id", character.id.value()},
          {"name", character.name},
          {"description",
           character.description.empty() ? character.public_profile : character.description},
          {"mental_state", character.mental_state},
          {"verbal_tic", character.verbal_tic},
          {"idle_behavior", character.idle_behavior},
          {"mental_state_reason", character.mental_state_reason},
          {"public_profile", character.public_profile},
          {"hidden_profile", character.hidden_profile},
          {"reveal_chapter",
           character.reveal_chapter ? ordered_json(*character.reveal_chapter) : ordered_json()},
          {"role", character.role},
          {"core_belief", character.core_belief},
          {"moral_taboos", character.moral_taboos},
          {"voice_profile", std::move(voice)},
          {"active_wounds", std::move(wounds)}};
}

PsycheRecord psyche_record_from_row(const ordered_json& row, const std::string& cast_role) {
  const std::string description = psyche_text(row, "description");
  PsycheRecord record;
  record.name = psyche_text(row, "name");
  record.role = !cast_role.empty() ? cast_role : role_from_description(description);
  record.core_belief = text::strip(psyche_text(row, "core_belief"));
  if (record.core_belief.empty()) record.core_belief = extract_core_belief(description);
  // A missing key becomes JSON null, which is neither array nor object, so the checks below treat
  // absent and wrongly typed data alike.
  const auto taboos = row.contains("moral_taboos") ? row.at("moral_taboos") : ordered_json();
  record.taboo =
      taboos.is_array() && !taboos.empty() ? joined_taboos(taboos) : extract_taboo(description);
  const auto voice = row.contains("voice_profile") ? row.at("voice_profile") : ordered_json();
  record.voice_tag = text::strip(psyche_text(voice, "style"));
  // A stored style of nothing but spaces counts as blank. A verbal tic then comes before the
  // description: 哼 gives 口头禅：哼.
  if (record.voice_tag.empty())
    record.voice_tag = derive_voice_tag(description, psyche_text(row, "verbal_tic"));
  record.wound =
      stored_wound(row.contains("active_wounds") ? row.at("active_wounds") : ordered_json());
  // Also reached when the first stored wound has two blank texts. If the description has no wound
  // wording, a mental state of 崩溃 gives 当前心理状态异常：崩溃.
  if (record.wound.empty())
    record.wound = extract_wound(description, psyche_text(row, "mental_state"));
  return record;
}

std::string psyche_sketch(const ordered_json& row, const PsycheRecord& record) {
  std::string sketch = "[角色速写 - " + record.name + "]";
  // Skips empty values, so fields are passed in unchecked; this also drops a blank mental state
  // below, where only NORMAL is tested.
  const auto line = [&sketch](const char* label, const std::string& value) {
    if (!value.empty()) sketch += "\n" + std::string(label) + value;
  };
  line("核心信念：", record.core_belief);
  line("绝对禁忌：", record.taboo);
  line("语言指纹：", record.voice_tag);
  line("旧伤/条件反射：", record.wound);
  const std::string mental_state = psyche_text(row, "mental_state");
  if (mental_state != "NORMAL") line("当前心理状态：", mental_state);
  line("待机小动作：", psyche_text(row, "idle_behavior"));
  // The raw description appears only when a belief was neither stored nor extracted.
  if (record.core_belief.empty())
    line("人设概要：", text::head(psyche_text(row, "description"), 80));
  return sketch;
}

}  // namespace vellumor::application::psyche
