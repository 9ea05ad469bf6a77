#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/services/beat.h"
#include "application/chapter_craft/services/outline_obligation.h"

// Keeping beats' writing contracts intact when beats are merged, and turning
// them into plain maps for the shared state. Pure functions, safe on any
// thread.
namespace vellumor::application::chapter_craft {

// A beat read "by attribute or by key": a runtime beat, or a JSON map with
// the same keys (a value that is no map reads as a map without keys). Borrows
// what it refers to, which must outlive it.
class BeatRef {
 public:
  BeatRef(const Beat& beat) : beat_(&beat) {}                 // NOLINT: implicit by design
  BeatRef(const nlohmann::ordered_json& map) : map_(&map) {}  // NOLINT: implicit by design

  // Exactly one of these is non-null.
  const Beat* beat() const { return beat_; }
  const nlohmann::ordered_json* map() const { return map_; }

 private:
  const Beat* beat_ = nullptr;
  const nlohmann::ordered_json* map_ = nullptr;
};

// One map per beat, in beat order: "description", "target_words", "focus"
// ("pacing" when empty), "location_id", "function", "pov", the four reference
// lists, "entity_manifest", "visible_action", "conflict", "delta",
// "handoff_to_next", the two must lists, "active_action", "emotion_gap" and
// "forbidden_drift" of the first card, and "beat_cards" (eight texts per card).
// Text lists keep their items trimmed and non-blank; a lone text counts as a
// one-item list. Each card object is listed once.
nlohmann::ordered_json serialize_beats_for_shared_state(const std::vector<BeatRef>& beats);
nlohmann::ordered_json serialize_beats_for_shared_state(const std::vector<Beat>& beats);
// `beats` a JSON list of beat maps; null or any other value gives [].
nlohmann::ordered_json serialize_beats_for_shared_state(const nlohmann::ordered_json& beats);

// `a` followed by `b` in the chapter, as one beat whose sub-beat lists hold
// the unmerged beats in order (merging a merged beat extends them). A JSON map
// contributes only its reference lists, must lists, entity manifest and
// cards: the prose brief, lengths, focus and scene fields are read from
// runtime beats alone.
Beat merge_two_beats(BeatRef a, BeatRef b);

// Merges a chapter's beats by its total target length: up to 2200 (0 or
// below included) into one beat, up to 3200 into two halves, beyond that
// every beat shorter than 350 with a successor into that successor, pass after
// pass until nothing changes.
std::vector<Beat> merge_beats_by_target(std::vector<Beat> beats, int total_target_words);

}  // namespace vellumor::application::chapter_craft
