/*
 * Keeps a story's state and moves it forward by plot events. advance_plot takes a JSON event and
 * sets the current chapter or the stored phase; progress is derived from the chapter numbers, and
 * a phase from that progress. The derived phase reaches story_phase only through update_phase,
 * while the foreshadowing check reads the stored one, so a caller that completes a chapter calls
 * update_phase before asking.
 */
#include "engine/core/story/story.h"

#include <algorithm>
#include <stdexcept>

#include "common/ids/ids.h"
#include "common/json/json_numbers.h"

namespace vellumor::engine {

namespace {

using Json = nlohmann::ordered_json;

// The returned reference points into `event` and lives only as long as that entry does.
const Json& required_entry(const Json& event, const char* key) {
  auto found = event.find(key);
  if (found == event.end()) throw std::invalid_argument(std::string("missing entry: ") + key);
  return *found;
}

}  // namespace

StoryId StoryId::generate() { return StoryId(ids::uuid4()); }

Story::Story(StoryId story_id, std::string title, std::string premise)
    : story_id(std::move(story_id)), title(std::move(title)), premise(std::move(premise)) {}

Story Story::create(std::string title, std::string premise, int target_chapters) {
  Story story(StoryId::generate(), std::move(title), std::move(premise));
  story.target_chapters = target_chapters;
  return story;
}

void Story::add_character(Character character) { characters.push_back(std::move(character)); }

void Story::remove_character(const std::string& character_id) {
  std::erase_if(characters, [&](const Character& character) {
    return character.character_id.value() == character_id;
  });
}

// The pointer aims into the `characters` vector, so adding or removing a character can invalidate
// it.
const Character* Story::get_character(const std::string& character_id) const {
  for (const auto& character : characters) {
    if (character.character_id.value() == character_id) return &character;
  }
  return nullptr;
}

void Story::advance_plot(const Json& event) {
  // An event that is no object, or has no text under "type", is ignored rather than refused.
  if (!event.is_object()) return;
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return;
  if (*type == "chapter_completed") {
    const Json& number = required_entry(event, "chapter_number");
    std::optional<int> chapter = json_numbers::whole_number(number);
    // Text is parsed too, so "12" serves as well as 12.
    if (!chapter && number.is_string())
      chapter = json_numbers::parse_whole_number(number.get<std::string>());
    if (!chapter) throw std::invalid_argument("chapter_number must be a whole number");
    current_chapter = *chapter;
  } else if (*type == "phase_transition") {
    const Json& phase = required_entry(event, "new_phase");
    // Parsed before anything changes, so a refused phase leaves the story as it was.
    story_phase =
        domain::story_phase_from_text(phase.is_string() ? phase.get<std::string>() : phase.dump());
  }
}

double Story::compute_progress() const {
  // Guards the division; a negative target counts as none.
  if (target_chapters <= 0) return 0.0;
  // The casts avoid integer division: 30 of 120 gives 0.25, not 0, and 130 of 120 is capped to
  // 1.0.
  return std::min(1.0, static_cast<double>(current_chapter) / static_cast<double>(target_chapters));
}

StoryPhase Story::determine_phase() const {
  return domain::story_phase_from_progress(compute_progress());
}

void Story::update_phase() { story_phase = determine_phase(); }

bool Story::is_new_foreshadow_allowed() const { return domain::allow_new_foreshadow(story_phase); }

Json Story::to_dict() const {
  return {{"story_id", story_id.value()},
          {"title", title},
          {"premise", premise},
          {"story_phase", std::string(domain::to_text(story_phase))},
          {"current_chapter", current_chapter},
          {"target_chapters", target_chapters},
          {"current_checkpoint", current_checkpoint ? Json(*current_checkpoint) : Json()},
          {"character_count", characters.size()},
          {"chapter_count", chapters.size()}};
}

}  // namespace vellumor::engine
