/*
 * Provides default forms of the narrower store operations, built on get_by_novel_id() and save().
 * Each call loads the novel's bible and works on that copy, so nothing is stored until append()
 * reaches its final save().
 */
#include "domain/bible/bible_repository.h"

namespace vellumor::domain::bible {

std::vector<std::string> BibleRepository::character_names(const NovelId& novel_id) {
  std::vector<std::string> names;
  if (const auto bible = get_by_novel_id(novel_id)) {
    // Names come in the bible's insertion order, and characters sharing a name each add one.
    for (const auto& character : bible->characters()) names.push_back(character.name);
  }
  return names;
}

bool BibleRepository::has_timeline_note(const NovelId& novel_id, std::string_view time_point,
                                        std::string_view event) {
  const auto bible = get_by_novel_id(novel_id);
  if (!bible) return false;
  for (const auto& note : bible->timeline_notes()) {
    if (note.time_point() == time_point && note.event() == event) return true;
  }
  return false;
}

void BibleRepository::append(const NovelId& novel_id, const std::vector<Character>& characters,
                             const std::vector<TimelineNote>& notes) {
  auto bible = get_by_novel_id(novel_id);
  if (!bible) bible.emplace(bible_id_for_novel(novel_id.value()), novel_id);
  // A duplicate id throws here, before save(), so the additions already made to the loaded copy
  // are dropped with it.
  for (const auto& character : characters) bible->add_character(character);
  for (const auto& note : notes) bible->add_timeline_note(note);
  save(*bible);
}

}  // namespace vellumor::domain::bible
