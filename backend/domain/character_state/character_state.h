#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/character_state/character_marks.h"

namespace vellumor::domain {

// How a deviation from a character's setting is to be read.
enum class BreakpointType {
  kOoc,                // "ooc": a break of character without a cause in the story
  kCharacterBreakout,  // "breakout": driven by a strong motivation, not to be blocked
  kScarTriggered,      // "scar_triggered": a stress reaction to a touched scar
};
std::string_view to_text(BreakpointType type);

// What changes about a character as the story goes on, one per character and
// novel. A plain record: lists only grow through these operations.
struct CharacterState {
  std::string character_id{};
  std::string novel_id{};
  std::vector<std::string> base_traits{};
  std::vector<Scar> scars{};
  std::vector<Motivation> motivations{};
  std::vector<EmotionalArcNode> emotional_arc{};
  std::string current_state_summary{};
  int last_updated_chapter = 0;

  void add_scar(Scar scar) { scars.push_back(std::move(scar)); }
  void add_motivation(Motivation motivation) { motivations.push_back(std::move(motivation)); }
  void add_emotional_arc_node(EmotionalArcNode node) { emotional_arc.push_back(std::move(node)); }

  // Active scars; with a chapter above 0 only those still at effective
  // intensity 2 or more.
  std::vector<Scar> get_active_scars(int current_chapter = 0) const;
  std::vector<Motivation> get_active_motivations() const;
  // Active motivations by priority, highest first, ties in stored order.
  std::vector<Motivation> get_top_motivations(std::size_t limit = 3) const;
  // Active scars (no fading test) sharing a tag with `tags`.
  std::vector<Scar> check_scar_trigger(const std::vector<std::string>& tags) const;
  // A touched scar first, then a motivation of priority 8 or more, else OOC.
  BreakpointType is_character_breakout(const std::vector<std::string>& conflict_tags) const;

  // The editor's note for chapter prompts; empty when the state has neither
  // scars nor motivations. The label is the trimmed display name, or the id.
  std::string build_context_injection(
      int current_chapter = 0, const std::optional<std::string>& display_name = std::nullopt) const;

  nlohmann::ordered_json to_dict() const;
  // Throws std::invalid_argument when an item fails its range checks.
  static CharacterState from_dict(const nlohmann::ordered_json& data);
};

// Store of character states, one per character and novel.
class CharacterStateRepository {
 public:
  virtual ~CharacterStateRepository() = default;
  virtual void save(const CharacterState& state) = 0;
  virtual std::optional<CharacterState> get(std::string_view character_id,
                                            std::string_view novel_id) = 0;
  virtual std::vector<CharacterState> get_by_novel(std::string_view novel_id) = 0;
  virtual std::vector<CharacterState> get_characters_with_active_scars(
      std::string_view novel_id) = 0;
  // True when a state was removed.
  virtual bool delete_(std::string_view character_id, std::string_view novel_id) = 0;
};

}  // namespace vellumor::domain
