#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::engine {

// One wound of a mask; a missing key reads as empty text.
struct MaskWound {
  std::string description;
  std::string trigger;
  std::string effect;

  bool operator==(const MaskWound&) const = default;
};

// The answer of CharacterMask::validate_behavior.
struct BehaviorCheck {
  bool valid = true;  // no warning
  std::vector<std::string> warnings;
  std::vector<std::string> suggestions;

  nlohmann::ordered_json to_dict() const;
};

// An immutable snapshot of a character's state at one chapter: what prompts
// pin in their T0 layer and what rule checks compare a behaviour against.
// Shared freely between threads.
struct CharacterMask {
  std::string character_id{};
  std::string name{};
  std::string core_belief{};
  std::vector<std::string> moral_taboos{};
  std::string voice_style = "default";
  std::string sentence_pattern = "mixed";
  std::vector<std::string> metaphors{};
  std::vector<MaskWound> active_wounds{};
  int chapter_number = 0;

  // From a mask map (Character::compute_mask). Wound entries may be maps or
  // texts (the description); others are dropped.
  static CharacterMask from_character_dict(const nlohmann::ordered_json& data,
                                           int chapter_number = 0);

  // The mask's fact lock, lines joined by "\n".
  std::string to_t0_fact_lock() const;

  // Checks `action` against taboos, wounds (triggered by `context`), voice
  // length and core belief. The character's name is matched as literal text.
  BehaviorCheck validate_behavior(const std::string& action, const std::string& context = "") const;

  bool operator==(const CharacterMask&) const = default;
};

}  // namespace vellumor::engine
