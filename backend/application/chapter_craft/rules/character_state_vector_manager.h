#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/chapter_craft/rules/character_state_vector.h"

namespace vellumor::application::chapter_craft::rules {

// The state vectors of every character this process has been told about,
// keyed by (novel id, character name): two books that both have a character
// of one name keep two vectors, so neither book's prompts carry the other's
// body state, habits or voice. Callers without a novel (empty id) share the
// vectors of the empty id among themselves.
//
// Thread-safe: context assembly for several chapters or novels updates and
// reads the map at once; every operation, iteration included, holds `mu_`.
// Vectors are never removed; a field an update does not mention keeps its value.
class CharacterStateVectorManager {
 public:
  CharacterStateVectorManager() = default;
  CharacterStateVectorManager(const CharacterStateVectorManager&) = delete;
  CharacterStateVectorManager& operator=(const CharacterStateVectorManager&) = delete;

  // A copy of the vector, first created with all four sub-records present at
  // their defaults when the novel has none for this name.
  CharacterStateVector get_or_create(const std::string& novel_id,
                                     const std::string& character_name);

  // Whether the novel has a vector for this name. Creates nothing.
  bool contains(const std::string& novel_id, const std::string& character_name) const;

  // Gets or creates the vector, then copies "physical_state" and
  // "emotional_baseline" when `bible_data` has them, and for each of
  // "voice_print", "nervous_habit" and "reaction_pattern" present (each a
  // map) creates the sub-record when absent and sets the keys that are its
  // fields, ignoring others. Information boundaries are not touched.
  void update_from_bible(const std::string& novel_id, const std::string& character_name,
                         const nlohmann::json& bible_data);

  // The lock texts of the names that have a vector, in the given order,
  // separated by one empty line. Creates nothing.
  std::string generate_lock_block(const std::string& novel_id,
                                  const std::vector<std::string>& character_names) const;

  // "name：habit" for each name with a non-empty primary habit, joined by
  // "；"; "由角色背景决定" when none qualifies.
  std::string get_nervous_habits_text(const std::string& novel_id,
                                      const std::vector<std::string>& character_names) const;

 private:
  using Key = std::pair<std::string, std::string>;  // (novel id, character name)

  CharacterStateVector& get_or_create_locked(const std::string& novel_id,
                                             const std::string& character_name);

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::map<Key, CharacterStateVector, std::less<>> vectors_;
};

// The process-wide manager, created on first use.
CharacterStateVectorManager& get_character_state_vector_manager();

}  // namespace vellumor::application::chapter_craft::rules
