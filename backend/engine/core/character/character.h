#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/shared/identifiers.h"
#include "engine/core/character/voice_style.h"

namespace vellumor::engine {

// The engine's own character: four psychological dimensions (core belief,
// moral taboos, voice, active wounds), an append-only log of changes in
// geological layers, a profile firewall for hidden information and graph
// attributes. The current fields always hold the latest state: a trauma
// changes them at once and also appends the patch that records the change.
// Apart from the domain's bible and cast characters; only CharacterId is
// shared.
//
// Thread safety: a plain value, owned by whoever loaded it.
class Character {
 public:
  // Throws std::invalid_argument "揭示章节须从第 1 章起（现为 {n}），请修改后重试".
  Character(domain::CharacterId character_id, std::string name,
            std::optional<int> reveal_chapter = std::nullopt);

  // A new character with a freshly generated id.
  static Character create(std::string name, std::string core_belief = "",
                          std::string description = "");

  // Changes the character and returns the appended patch: a non-empty
  // `new_belief` replaces the belief, a non-empty `new_taboo` is appended, a
  // given wound is appended, and each key of a non-empty `voice_change` that
  // names a voice field sets it (other keys stay in the record only). A call
  // without changes still appends a patch with an empty change map.
  CharacterPatch apply_trauma(
      int trigger_chapter, const std::string& trigger_event, const std::string& new_belief = "",
      const std::string& new_taboo = "", const std::optional<Wound>& new_wound = std::nullopt,
      const nlohmann::ordered_json& voice_change = nlohmann::ordered_json::object());

  // The mask map (`name`, `core_belief`, `moral_taboos`, `voice_profile`,
  // `active_wounds`). Without `up_to_chapter` the current state; with it the
  // patches folded in list order up to the first one past that chapter, the
  // current state filling what the fold left empty.
  nlohmann::ordered_json compute_mask(std::optional<int> up_to_chapter = std::nullopt) const;

  // The fact lock of the current state at `chapter`, lines joined by "\n".
  std::string to_t0_fact_lock(int chapter) const;

  // The profile text that may be shown at `chapter`.
  std::string is_profile_visible(int chapter) const;

  void add_relationship(const nlohmann::ordered_json& relationship);
  void remove_relationship(const nlohmann::ordered_json& relationship);

  nlohmann::ordered_json to_dict() const;
  // Tolerant of missing keys. Throws std::invalid_argument for an empty
  // `character_id` ("角色编号为空：请求没有指明是哪个角色，请刷新页面后重新选择该角色再试") or a
  // reveal chapter below 1.
  static Character from_dict(const nlohmann::ordered_json& data);

  bool operator==(const Character&) const = default;

  domain::CharacterId character_id;
  std::string name;
  std::string core_belief;
  std::vector<std::string> moral_taboos;
  VoiceStyle voice_profile;
  std::vector<Wound> active_wounds;
  std::vector<CharacterPatch> evolution_patches;
  std::string description;
  std::string public_profile;
  std::string hidden_profile;
  std::optional<int> reveal_chapter;
  std::string mental_state = "NORMAL";
  std::string verbal_tic;
  std::string idle_behavior;
  std::vector<std::string> aliases;
  std::string role;
  std::vector<nlohmann::ordered_json> relationships;
};

}  // namespace vellumor::engine
