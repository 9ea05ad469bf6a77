#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/core/character/character.h"
#include "engine/core/character/character_mask.h"
#include "engine/infrastructure/connection_handle.h"

namespace vellumor::persistence {
class SqliteConnection;
}

namespace vellumor::engine {

// Persists the engine characters as a base layer (`characters.base_layer`:
// the state before any patch) plus the append-only patch log
// (`character_patches`), rebuilds characters by replaying the patches over
// the base layer, and answers masks and T0 fact locks. Loaded characters are
// cached for the engine's life, never evicted; other engines and processes
// do not see this cache.
//
// Reads and saves never throw: failures are logged and give absent or false.
// Every operation that reads may be handed the connection its caller already
// holds (`held`), so a caller on a pooled connection never waits on the pool
// for a second one.
//
// Thread safety: one request or one chapter at a time; the cache itself is
// guarded.
class CharacterPsycheEngine {
 public:
  // Without a handle, characters live in the cache only.
  explicit CharacterPsycheEngine(std::optional<ConnectionHandle> handle = std::nullopt);

  // The cached character, or the stored one with its patches replayed.
  std::shared_ptr<Character> load_character(const std::string& character_id,
                                            persistence::SqliteConnection* held = nullptr);
  // Replaces the base layer, adds the patches not stored yet, caches it.
  bool save_character(const Character& character);
  std::optional<CharacterMask> compute_mask(const std::string& character_id, int chapter_number);
  // Applies a trauma to the loaded character and saves it. Throws
  // std::invalid_argument when `new_wound` does not hold exactly
  // description, trigger and effect. Absent when the character cannot be loaded.
  std::optional<CharacterPatch> apply_trauma(
      const std::string& character_id, int trigger_chapter, const std::string& trigger_event,
      const std::string& new_belief = "", const std::string& new_taboo = "",
      const std::optional<nlohmann::ordered_json>& new_wound = std::nullopt,
      const nlohmann::ordered_json& voice_change = nlohmann::ordered_json::object());
  std::optional<std::string> generate_t0_fact_lock(const std::string& character_id,
                                                   int chapter_number,
                                                   persistence::SqliteConnection* held = nullptr);

 private:
  std::shared_ptr<Character> read_character(persistence::SqliteConnection& connection,
                                            const std::string& character_id);
  void remember(const std::shared_ptr<Character>& character,
                const nlohmann::ordered_json& base_layer);

  const std::optional<ConnectionHandle> handle_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Character>> cache_;    // guarded by mu_
  std::map<std::string, nlohmann::ordered_json> base_layers_;  // guarded by mu_: as loaded or saved
};

// The older name of the store.
using CharacterSoulEngine = CharacterPsycheEngine;

// The base layer of `character`: name, belief, taboos, voice (style,
// sentence pattern, punctuation, metaphors), description and profiles as they
// were before its patches. Taboos the patches added are taken out; a belief a
// patch replaced is `known_base`'s when given (the replay restores the
// current one either way).
nlohmann::ordered_json base_layer_of(const Character& character,
                                     const nlohmann::ordered_json* known_base = nullptr);

}  // namespace vellumor::engine
