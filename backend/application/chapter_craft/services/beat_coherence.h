#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumor::domain {
struct ActionTransitionGraph;
}

// Reads a written beat with fixed keyword and pattern rules (no model) and
// turns what it finds into coherence instructions for the next beat's
// prompt. Patterns are compiled once; an enhancer is immutable after
// construction and safe to share between threads.
namespace vellumor::application::chapter_craft {

// One analysed beat.
struct BeatContext {
  std::vector<std::string> characters;
  std::string scene;
  std::string mood;
  std::vector<std::string> ongoing_actions;
  std::vector<std::string> unresolved_tensions;
};

// One problem between two consecutive beats.
struct CoherenceIssue {
  std::string type;
  std::string description;
  std::string severity;
  int position = 0;
};

class BeatCoherenceEnhancer {
 public:
  BeatCoherenceEnhancer();

  // Characters in first-occurrence order, scene kinds in table order ("未知
  // 场景" for none), the first matching mood (else the focus's), ongoing
  // actions ("正常叙述" for none) and open tensions.
  BeatContext analyze_beat_context(std::string_view text, std::string_view focus) const;

  // The blocks that apply, joined by line breaks: basic (after the first
  // beat), characters, scene, mood, actions, and the beat's position. The
  // two texts are accepted and not used.
  std::string generate_coherence_instructions(std::string_view prev_text,
                                              std::string_view current_description,
                                              const BeatContext& prev_context, int beat_index,
                                              int total_beats) const;

  std::vector<CoherenceIssue> check_coherence_between_beats(
      std::string_view prev_text, std::string_view current_text, const BeatContext& prev_context,
      const BeatContext& current_context) const;

  // A spatial directive line (ending with a line break), or empty without a
  // graph or without both locations.
  std::string build_atg_transition_directive(std::string_view prev_location,
                                             std::string_view current_location,
                                             const domain::ActionTransitionGraph* graph) const;

  // Runs of 2 to 4 ideographs (U+4E00..U+9FA5) that stand before a speech,
  // movement or thought word, or before a clause that ends in "他/她/它";
  // common words (什么, 怎么, …) dropped; distinct, in order of first occurrence.
  std::vector<std::string> extract_character_names(std::string_view text) const;

  // No transition text is written by rule.
  std::optional<std::string> generate_transition_text() const { return std::nullopt; }

  const std::vector<std::string>& scene_transition_words() const { return scene_transition_words_; }
  const std::vector<std::string>& mood_transition_words() const { return mood_transition_words_; }
  const std::vector<std::string>& time_progression_words() const { return time_progression_words_; }

 private:
  std::vector<std::string> scene_transition_words_;
  std::vector<std::string> mood_transition_words_;
  std::vector<std::string> time_progression_words_;
};

}  // namespace vellumor::application::chapter_craft
