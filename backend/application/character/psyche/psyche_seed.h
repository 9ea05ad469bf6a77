#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::application::psyche {

// The anchors a bible character's description can fill, for the anchors
// that are empty: core_motivation, inner_lack, core_belief, moral_taboos,
// voice_profile {style, sentence_pattern "", speech_tempo ""} and
// active_wounds [{trigger, effect ""}], each only when its pattern finds
// something. Empty for a blank description.
nlohmann::ordered_json build_psyche_seed(const nlohmann::ordered_json& character);

struct PsycheMerge {
  nlohmann::ordered_json character;       // the bible character with the applied values
  std::vector<std::string> applied_keys;  // in the merge's fixed key order
};

// Applies every non-empty incoming value of `seed` to `character`, cut to
// its key's limit; keys not applied keep the stored value. A voice profile
// applies only when it changes the stored map; `mental_state` ends up
// "NORMAL" when empty; `reveal_chapter` applies from 1 on.
PsycheMerge merge_psyche_seed(const nlohmann::ordered_json& character,
                              const nlohmann::ordered_json& seed);

// Whether a bible character lacks any anchor the auto-fill's "gaps" mode
// fills: motivation, inner lack, belief, voice style, tic or idle behaviour,
// a non-blank taboo, a wound.
bool needs_psyche_fill(const nlohmann::ordered_json& character);

}  // namespace vellumor::application::psyche
