#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::engine {

// A character's voice fingerprint: how the character's dialogue is worded.
struct VoiceStyle {
  std::string style = "default";
  std::string sentence_pattern = "mixed";
  std::vector<std::string> punctuation;
  std::vector<std::string> metaphors;
  std::vector<std::string> catchphrases;
  std::string speech_tempo = "normal";

  // The voice instruction: "语言风格：{style}" and, each under its condition,
  // the pattern, punctuation, first 3 metaphors, first 2 catchphrases and
  // tempo, joined by "；". Never empty.
  std::string to_t0_instruction() const;
  // The six-key voice map, lists copied.
  nlohmann::ordered_json to_dict() const;

  // Sets the field named `key` from `value` (a text, or a list of texts);
  // false when `key` names no voice field.
  bool set_field(const std::string& key, const nlohmann::ordered_json& value);

  bool operator==(const VoiceStyle&) const = default;
};

// An unhealed wound that acts as a conditioned reflex. Immutable.
struct Wound {
  std::string description;
  std::string trigger;
  std::string effect;

  // "旧伤：{description}（触发条件：{trigger} → {effect}）".
  std::string to_t0_instruction() const;
  nlohmann::ordered_json to_dict() const;

  bool operator==(const Wound&) const = default;
};

// One entry of a character's append-only change log. `changes` holds
// "core_belief" (the new belief), "moral_taboos" (the one taboo added),
// "active_wounds" (the added wound's description) and "voice_profile" (the
// voice change map as passed), each only when it changed.
struct CharacterPatch {
  int trigger_chapter = 0;
  std::string trigger_event;
  nlohmann::ordered_json changes = nlohmann::ordered_json::object();
  std::string created_at;  // empty: not set

  bool operator==(const CharacterPatch&) const = default;
};

}  // namespace vellumor::engine
