#pragma once

#include <optional>
#include <string>
#include <vector>

// The fourth rule layer's records: a character's fixed anchors (voice print,
// nervous habit, reaction pattern, information boundary, body state and
// emotional baseline), rendered as a lock the model must keep.
namespace vellumor::application::chapter_craft::rules {

struct VoicePrint {
  std::string character_name{};
  std::string sentence_length_preference = "medium";
  std::string vocabulary_style = "colloquial";
  std::vector<std::string> common_expressions{};
  std::string punctuation_habits = "normal";
  std::vector<std::string> tone_markers{};
  std::string description{};
};

struct NervousHabit {
  std::string character_name;
  std::string primary;
  std::string secondary;
  std::string stress_indicator;
  std::string relaxation_indicator;
};

struct ReactionPattern {
  std::string character_name{};
  std::string fight_response = "confront";
  std::string emotional_expression = "action";
  std::string decision_speed = "impulsive";
  std::string trust_tendency = "cautious";
  std::string description{};
};

struct InfoBoundary {
  std::string character_name;
  std::vector<std::string> known_facts;
  std::vector<std::string> unknown_facts;
  std::vector<std::string> misbeliefs;
};

struct CharacterStateVector {
  std::string character_name;
  std::string physical_state;
  std::string emotional_baseline;
  std::optional<VoicePrint> voice_print;
  std::optional<NervousHabit> nervous_habit;
  std::optional<ReactionPattern> reaction_pattern;
  std::optional<InfoBoundary> info_boundary;
  std::string chapter_context;

  // The state lock text of this character.
  std::string to_lock_text() const;
};

}  // namespace vellumor::application::chapter_craft::rules
