/*
 * Builds two pieces of a genre's table from the texts that differ between genres, adding the word
 * counts, focuses and tension bands they share. Both functions pair their inputs with fixed arrays
 * by index, so the order of the caller's texts decides what each one gets.
 */
#include "application/chapter_craft/theme/agents/genre_agent_table.h"

namespace vellumor::application::chapter_craft {

std::array<std::vector<TemplateBeat>, 3> opening_beats(
    const std::array<std::string, 12>& descriptions, const std::string& reveal_focus) {
  // Words and focuses are the same for every genre; only the texts and the
  // reveal focus differ.
  const int kWords[12] = {400, 500, 1400, 400, 600, 1100, 600, 400, 400, 700, 1100, 400};
  const std::string kFocuses[12] = {"hook",   "action", "",         "suspense",
                                    "action", "",       "dialogue", "suspense",
                                    "hook",   "action", "",         "suspense"};
  std::array<std::vector<TemplateBeat>, 3> chapters;
  for (std::size_t index = 0; index < descriptions.size(); ++index) {
    const std::string& focus = kFocuses[index].empty() ? reveal_focus : kFocuses[index];
    // Four beats go to each chapter: index 5 lands in chapters[1] as its second beat, with 1100
    // words and, as its focus slot is empty, the reveal focus.
    chapters[index / 4].push_back(TemplateBeat{descriptions[index], kWords[index], focus});
  }
  return chapters;
}

std::string tension_guidance(const std::string& heading,
                             const std::array<std::string, 5>& scene_classes) {
  const char* kBands[5] = {"8-10", "6-8", "5-7", "3-5", "2-4"};
  std::string text = heading;
  for (std::size_t index = 0; index < scene_classes.size(); ++index) {
    text += "\n- " + scene_classes[index] + " → " + kBands[index];
  }
  return text;
}

}  // namespace vellumor::application::chapter_craft
