#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/novel/story_phase.h"
#include "engine/core/character/character.h"

namespace vellumor::engine {

using domain::StoryPhase;

// Identity of a story. On every live path its text is the novel's id, so
// story-keyed tables are keyed by novel id. Any text is accepted.
class StoryId {
 public:
  explicit StoryId(std::string value) : value_(std::move(value)) {}
  // A fresh id whose text is a random UUID.
  static StoryId generate();

  const std::string& value() const { return value_; }
  const std::string& str() const { return value_; }
  bool operator==(const StoryId&) const = default;

 private:
  std::string value_;
};

// The engine's story aggregate: business fields only (autopilot, audit and
// technical state live elsewhere). No service stores one; it is the model of
// what a StoryEngine returns.
//
// Thread safety: a plain value owned by one caller.
class Story {
 public:
  Story(StoryId story_id, std::string title, std::string premise);

  // A new story in opening at chapter 0, with a generated id.
  static Story create(std::string title, std::string premise, int target_chapters = 0);

  void add_character(Character character);
  // Removes every character whose id text is `character_id`.
  void remove_character(const std::string& character_id);
  // The first character whose id text is `character_id`, or null.
  const Character* get_character(const std::string& character_id) const;

  // Applies one plot event by its "type": "chapter_completed" sets the
  // current chapter from "chapter_number"; "phase_transition" sets the phase
  // parsed from "new_phase"; any other type changes nothing. Throws
  // std::invalid_argument for a missing entry ("missing entry: <key>") or an
  // unknown phase; the story is then unchanged.
  void advance_plot(const nlohmann::ordered_json& event);

  // current / target, capped at 1.0; 0.0 without a target.
  double compute_progress() const;
  StoryPhase determine_phase() const;
  void update_phase();
  bool is_new_foreshadow_allowed() const;

  // story_id, title, premise, story_phase, current_chapter, target_chapters,
  // current_checkpoint (or null), character_count, chapter_count.
  nlohmann::ordered_json to_dict() const;

  StoryId story_id;
  std::string title;
  std::string premise;
  std::vector<Character> characters;
  std::vector<nlohmann::ordered_json> plot_arcs;  // opaque to the kernel
  std::vector<nlohmann::ordered_json> chapters;   // opaque; only counted
  std::optional<std::string> current_checkpoint;
  StoryPhase story_phase = StoryPhase::kOpening;
  int current_chapter = 0;
  int target_chapters = 0;
};

}  // namespace vellumor::engine

template <>
struct std::hash<vellumor::engine::StoryId> {
  std::size_t operator()(const vellumor::engine::StoryId& id) const {
    return std::hash<std::string>{}(id.value());
  }
};
