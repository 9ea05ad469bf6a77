/*
 * Maps importance levels to their texts, token budgets and sort keys, and records a character's
 * appearances.
 */
#include "domain/bible/character_importance.h"

#include "domain/shared/enum_text.h"

namespace vellumor::domain::bible {

namespace {

// One table serves both directions, so a text written by to_text() reads back as the same level.
constexpr EnumText<CharacterImportance> kLevels[] = {
    {CharacterImportance::kProtagonist, "protagonist"},
    {CharacterImportance::kMajorSupporting, "major_supporting"},
    {CharacterImportance::kImportantSupporting, "important_supporting"},
    {CharacterImportance::kMinor, "minor"},
    {CharacterImportance::kBackground, "background"},
};

}  // namespace

std::string_view to_text(CharacterImportance level) { return enum_to_text(kLevels, level); }

CharacterImportance character_importance_from_text(std::string_view text) {
  return enum_from_text(kLevels, text, "CharacterImportance");
}

int token_allocation(CharacterImportance level) {
  switch (level) {
    case CharacterImportance::kProtagonist:
      return 1000;
    case CharacterImportance::kMajorSupporting:
      return 800;
    case CharacterImportance::kImportantSupporting:
      return 150;
    case CharacterImportance::kMinor:
      return 50;
    case CharacterImportance::kBackground:
      return 20;
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // when a new level lacks a case.
  return 0;
}

// The sort key is the enumerator's position, 0 to 4, so reordering the enum changes every ranking
// built on it.
int priority(CharacterImportance level) { return static_cast<int>(level); }

void ActivityMetrics::update_activity(int chapter_number, int dialogue_count) {
  last_appearance_chapter = chapter_number;
  ++appearance_count;
  total_dialogue_count += dialogue_count;
  last_updated = utcnow();
}

}  // namespace vellumor::domain::bible
