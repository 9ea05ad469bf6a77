#pragma once

#include <vector>

// The facts are free maps whose keys come from the extraction contract, so the
// record holds real JSON values.
#include <nlohmann/json.hpp>

namespace vellumor::domain {

// Maps of one kind of extracted fact; keys as the chapter-state extraction
// contract gives them.
using ChapterFacts = std::vector<nlohmann::ordered_json>;

// The structured facts drawn from one written chapter. Treat as immutable:
// pass it by const reference.
struct ChapterState {
  ChapterFacts new_characters;
  ChapterFacts character_actions;
  ChapterFacts relationship_changes;
  ChapterFacts foreshadowing_planted;
  ChapterFacts foreshadowing_resolved;
  ChapterFacts events;
  ChapterFacts timeline_events;
  ChapterFacts advanced_storylines;
  ChapterFacts new_storylines;

  bool has_new_characters() const { return !new_characters.empty(); }
  bool has_relationship_changes() const { return !relationship_changes.empty(); }
  bool has_foreshadowing_activity() const {
    return !foreshadowing_planted.empty() || !foreshadowing_resolved.empty();
  }
  bool has_timeline_events() const { return !timeline_events.empty(); }
  bool has_storyline_activity() const {
    return !advanced_storylines.empty() || !new_storylines.empty();
  }
};

}  // namespace vellumor::domain
