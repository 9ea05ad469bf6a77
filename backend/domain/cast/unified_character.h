#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/shared/identifiers.h"

// The canonical character store's record: the bible profile, voice and
// belief, and the dynamic state the story engine writes after chapters. Its
// own namespace keeps it apart from the bible's and the cast's `Character`.
namespace vellumor::domain::unified {

// Mutable record; no field is validated.
struct Character {
  Character(CharacterId id, std::string novel_id, std::string name);

  // A non-empty mental state, summary or arc entry is taken; the chapter
  // always becomes last_updated_chapter (even when lower); updated_at is now.
  void update_state(int chapter_number, const std::string& mental_state = "",
                    const std::string& summary = "",
                    const nlohmann::ordered_json& arc_entry = nullptr);
  // "[角色声纹 - {name}]" and the non-empty voice lines, joined by "\n".
  std::string to_voice_lock() const;

  CharacterId id;
  std::string novel_id;
  std::string name;
  std::string description;
  std::string gender;
  std::string age;
  std::string appearance;
  std::string personality;
  std::string background;
  std::string core_motivation;
  std::string inner_lack;
  std::string public_profile;
  std::string hidden_profile;
  std::optional<int> reveal_chapter;
  std::string role;
  std::optional<std::string> faction_id;
  std::string verbal_tic;
  std::string idle_behavior;
  std::string voice_style;
  std::string sentence_pattern;
  std::string speech_tempo;
  std::string core_belief;
  std::vector<std::string> moral_taboos;
  std::vector<std::map<std::string, std::string>> active_wounds;
  std::string mental_state = "NORMAL";
  std::string mental_state_reason;
  nlohmann::ordered_json emotional_arc = nlohmann::ordered_json::array();  // list of maps
  std::string current_state_summary;
  int last_updated_chapter = 0;
  std::string created_at;  // UTC ISO-8601 without offset
  std::string updated_at;
};

// Store of unified characters.
class CharacterRepository {
 public:
  virtual ~CharacterRepository() = default;
  virtual std::optional<Character> get(const CharacterId& id) = 0;
  // The novel's characters by name.
  virtual std::vector<Character> list_by_novel(const std::string& novel_id) = 0;
  // Inserts, or updates every column but id, novel_id and created_at.
  virtual void save(const Character& character) = 0;
  virtual void delete_(const CharacterId& id) = 0;
};

}  // namespace vellumor::domain::unified
