#pragma once

#include <string_view>

#include "domain/shared/clock.h"

namespace vellumor::domain::bible {

// Importance levels of a novel's characters, from most to least important.
enum class CharacterImportance {
  kProtagonist,          // "protagonist", 1000 tokens
  kMajorSupporting,      // "major_supporting", 800 tokens
  kImportantSupporting,  // "important_supporting", 150 tokens
  kMinor,                // "minor", 50 tokens
  kBackground,           // "background", 20 tokens
};

std::string_view to_text(CharacterImportance level);
// Throws std::invalid_argument for a text that is no member.
CharacterImportance character_importance_from_text(std::string_view text);

// Prompt tokens one character of the level may take.
int token_allocation(CharacterImportance level);
// Sort key of the selections: 0 for the protagonist up to 4 for background.
int priority(CharacterImportance level);
// Priority of a character filed under no level.
inline constexpr int kNoLevelPriority = 999;

// Ordering by importance: the protagonist is the greatest level. Only less-
// than and greater-than are defined (the enumerators' own order is the
// reverse, so the built-in comparisons are replaced).
inline bool operator<(CharacterImportance left, CharacterImportance right) {
  return priority(left) > priority(right);
}
inline bool operator>(CharacterImportance left, CharacterImportance right) { return right < left; }
bool operator<=(CharacterImportance left, CharacterImportance right) = delete;
bool operator>=(CharacterImportance left, CharacterImportance right) = delete;

// How often and how recently a character appeared. Mutable value.
struct ActivityMetrics {
  int last_appearance_chapter = 0;  // 0: never appeared
  int appearance_count = 0;
  int total_dialogue_count = 0;
  TimePoint last_updated = utcnow();

  // Sets the last chapter (also when lower), counts one appearance and the
  // dialogues, and stamps last_updated.
  void update_activity(int chapter_number, int dialogue_count = 0);
  bool is_active_since(int chapter_number) const {
    return last_appearance_chapter >= chapter_number;
  }
};

}  // namespace vellumor::domain::bible
