/*
 * Ranks a bible's characters for one chapter and renders the chosen ones, with the places in play,
 * as prompt text. schedule_cast picks, orders and flags the characters; render_character_anchors
 * turns that list into lines, asks character_psyche_text for each character's inner side, and
 * appends the location text it is handed. The scene direction is optional JSON, so its readers
 * take a null pointer or a wrong shape as nothing listed. No state is kept between calls, but the
 * scheduled entries point at the bible's characters instead of copying them, so the bible must
 * outlive the list.
 */
#include "application/chapter_craft/services/context/sources/cast_slots.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "domain/bible/bible.h"
#include "domain/structure/chapter_element_repository.h"

namespace vellumor::application::chapter_craft {

namespace {

// Plain substring search, so a short name also matches inside a longer word. The empty word is
// refused because find("") succeeds on every text.
bool cast_mentions(const std::string& text, const std::string& word) {
  return !word.empty() && text.find(word) != std::string::npos;
}

// Strips before cutting, so leading blanks do not use up the limit.
std::string cut_trimmed(const std::string& text, std::size_t limit) {
  return text::head(text::strip(text), limit);
}

// A missing key and a null both read as "". A value that is not a string is given as its JSON
// text, so 3 becomes "3" where get<std::string>() would throw.
std::string json_field(const nlohmann::ordered_json& map, const char* key) {
  const auto found = map.find(key);
  if (found == map.end() || found->is_null()) return "";
  return text::strip(found->is_string() ? found->get<std::string>() : found->dump());
}

}  // namespace

// Each dimension is added only if something is left of it after trimming, and each has its own
// length limit, so one long field cannot crowd out the others.
std::string character_psyche_text(const domain::bible::Character& character) {
  const auto& profile = character.profile;
  std::vector<std::string> parts;
  if (const std::string belief = cut_trimmed(profile.core_belief, 260); !belief.empty()) {
    parts.push_back("T0·信念:" + belief);
  }
  // The limit counts stored entries, not printed ones: a blank among the first four taboos uses up
  // its place and the fifth is not drawn in.
  for (std::size_t i = 0; i < profile.moral_taboos.size() && i < 4; ++i) {
    if (const std::string taboo = cut_trimmed(profile.moral_taboos[i], 140); !taboo.empty()) {
      parts.push_back("T0·禁忌:" + taboo);
    }
  }
  for (std::size_t i = 0; i < profile.active_wounds.size() && i < 3; ++i) {
    const auto& wound = profile.active_wounds[i];
    // An absent key reads as "", so a wound with only one half is still printed, with the other
    // side of the arrow left empty.
    const auto value = [&](const char* key) {
      const auto found = wound.find(key);
      return found == wound.end() ? std::string() : cut_trimmed(found->second, 100);
    };
    const std::string trigger = value("trigger");
    const std::string effect = value("effect");
    if (!trigger.empty() || !effect.empty())
      parts.push_back("T0·创伤触发:" + trigger + "→" + effect);
  }
  if (profile.voice_profile.is_object() && !profile.voice_profile.empty()) {
    std::vector<std::string> voice;
    for (const char* key : {"style", "sentence_pattern"}) {
      if (std::string value = json_field(profile.voice_profile, key); !value.empty())
        voice.push_back(std::move(value));
    }
    // The tempo is stored as a word of the program's ("normal"); the line is read by the author as
    // well.
    static const std::pair<const char*, const char*> kTempo[] = {
        {"slow", "语速偏慢"}, {"normal", "语速适中"}, {"medium", "语速适中"}, {"fast", "语速偏快"}};
    // A tempo outside the table is printed as stored. The loop needs no break: a label that has
    // replaced the word equals none of the table's words, so it is not replaced twice.
    if (std::string tempo = json_field(profile.voice_profile, "speech_tempo"); !tempo.empty()) {
      for (const auto& [word, label] : kTempo) {
        if (tempo == word) tempo = label;
      }
      voice.push_back(std::move(tempo));
    }
    // The cut is made on the joined text, so a long style can push the tempo, which comes last,
    // out of the line.
    if (!voice.empty()) parts.push_back("T0·声线结构:" + text::head(text::join(voice, " / "), 140));
  }
  return text::join(parts, " · ");
}

// Keeps the listed order and any duplicates. An item that is not a string is taken as its JSON
// text.
std::vector<std::string> scene_director_names(const nlohmann::ordered_json* scene_director) {
  std::vector<std::string> names;
  if (scene_director == nullptr || !scene_director->is_object()) return names;
  const auto found = scene_director->find("characters");
  if (found == scene_director->end() || !found->is_array()) return names;
  for (const auto& item : *found) {
    std::string name = text::strip(item.is_string() ? item.get<std::string>() : item.dump());
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::string scene_location_hints(const domain::bible::Bible& bible, const std::string& outline,
                                 const nlohmann::ordered_json* scene_director) {
  // These names must equal the bible's name exactly once trimmed, while the outline only has to
  // contain it. Either one is enough for a hit.
  std::set<std::string> directed;
  if (scene_director != nullptr && scene_director->is_object()) {
    if (const auto found = scene_director->find("locations");
        found != scene_director->end() && found->is_array()) {
      for (const auto& item : *found) {
        if (item.is_string()) directed.insert(text::strip(item.get<std::string>()));
      }
    }
  }
  std::vector<std::string> hits;
  for (const auto& location : bible.locations()) {
    const std::string& name = location.name();
    if (name.empty() || (!cast_mentions(outline, name) && directed.count(name) == 0)) continue;
    // Only "faction", in any letter case, changes the label; an empty or other type is shown as a
    // place.
    const std::string type =
        location.location_type().empty() ? "other" : text::to_lower(location.location_type());
    hits.push_back(std::string(type == "faction" ? "- [势力] " : "- [地点] ") + name + ": " +
                   text::head(location.description(), 160));
    // Hits are gathered in the bible's order, so with more than ten it is the later locations that
    // drop out.
    if (hits.size() == 10) break;
  }
  if (hits.empty()) return "";
  return "【本场空间 / 势力】\n" + text::join(hits, "\n");
}

// Lower is more important. The order of the tests matters: "主要配角" contains "配角", so testing the
// shorter word first would give 2 and rank 1 would never be reached.
int description_importance_rank(const std::string& description) {
  if (cast_mentions(description, "主角") || cast_mentions(description, "主人公")) return 0;
  if (cast_mentions(description, "主要配角")) return 1;
  if (cast_mentions(description, "配角")) return 2;
  return 3;
}

// Splits the characters into planned and others, sorts each group by its own rule and joins them,
// so even a planned minor character stands before an unplanned protagonist named in the outline.
std::vector<ScheduledCharacter> schedule_cast(const domain::bible::Bible& bible,
                                              const CastScheduleInput& input) {
  struct Candidate {
    const domain::bible::Character* character;
    std::size_t order;
    bool mentioned;
    int importance;
    int count;
    int last_chapter;
    std::optional<int> planned_rank;
  };
  const std::set<std::string> scene_names(input.scene_characters.begin(),
                                          input.scene_characters.end());
  std::vector<Candidate> planned;
  std::vector<Candidate> others;
  const auto& characters = bible.characters();
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const auto& character = characters[i];
    const std::string id = character.character_id().value();
    Candidate candidate{
        &character, i, false,       description_importance_rank(character.description),
        0,          0, std::nullopt};
    candidate.mentioned =
        cast_mentions(input.outline, character.name) || scene_names.count(character.name) != 0;
    // A character without an activity row keeps a count of 0, which is later read as not yet seen.
    for (const auto& activity : input.activity) {
      if (activity.element_id != id) continue;
      candidate.count = activity.count;
      candidate.last_chapter = activity.last_chapter;
    }
    if (const auto rank = input.planned_ranks.find(id); rank != input.planned_ranks.end()) {
      candidate.planned_rank = rank->second;
      planned.push_back(candidate);
    } else {
      others.push_back(candidate);
    }
  }
  // Only candidates found in planned_ranks enter this list, so the rank is present to dereference.
  // Equal ranks keep the bible's order.
  std::stable_sort(planned.begin(), planned.end(), [](const Candidate& a, const Candidate& b) {
    return *a.planned_rank < *b.planned_rank;
  });
  // A mention outweighs importance, and importance outweighs activity: a mentioned character of
  // rank 3 goes before an unmentioned one of rank 0.
  std::stable_sort(others.begin(), others.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mentioned != b.mentioned) return a.mentioned;
    if (a.importance != b.importance) return a.importance < b.importance;
    return a.count > b.count;
  });
  planned.insert(planned.end(), others.begin(), others.end());
  std::vector<ScheduledCharacter> cast;
  for (const auto& candidate : planned) {
    // The cut comes after the groups are joined, so seven planned characters leave no room for
    // others.
    if (cast.size() == kMaxScheduledCast) break;
    // True for a character with no counted appearance, or with a single one at most two chapters
    // back. For chapter 10, one appearance in chapter 8 counts, one in chapter 7 does not, and two
    // appearances never do.
    const bool recent =
        candidate.count == 0 ||
        (candidate.count == 1 && input.chapter_number - candidate.last_chapter <= 2);
    cast.push_back({candidate.character, recent});
  }
  return cast;
}

std::string render_character_anchors(const std::vector<ScheduledCharacter>& cast,
                                     int chapter_number, const std::string& location_hints) {
  // An empty cast returns "" even if there are location hints; they are only printed after
  // characters.
  if (cast.empty()) return "";
  std::vector<std::string> lines{"【角色状态锚点】"};
  for (const auto& scheduled : cast) {
    const auto& character = *scheduled.character;
    const auto& profile = character.profile;
    std::vector<std::string> parts;
    std::string summary = profile.public_profile.empty() ? text::head(character.description, 100)
                                                         : profile.public_profile;
    if (!summary.empty()) parts.push_back(std::move(summary));
    // Without a reveal chapter the hidden side is shown at once. With one of 12, chapter 11 leaves
    // it out and chapter 12 shows it.
    if (!profile.hidden_profile.empty() &&
        (!profile.reveal_chapter || chapter_number >= *profile.reveal_chapter)) {
      parts.push_back("[隐藏面] " + profile.hidden_profile);
    }
    if (!profile.mental_state.empty()) {
      parts.push_back(
          "心理: " + profile.mental_state +
          (profile.mental_state_reason.empty() ? "" : "（" + profile.mental_state_reason + "）"));
    }
    if (!profile.verbal_tic.empty()) parts.push_back("口头禅: " + profile.verbal_tic);
    if (!profile.idle_behavior.empty()) parts.push_back("习惯动作: " + profile.idle_behavior);
    if (std::string psyche = character_psyche_text(character); !psyche.empty())
      parts.push_back(std::move(psyche));
    if (scheduled.recently_appeared) parts.push_back("刚登场，需保持一致性");
    lines.push_back("");
    lines.push_back("- " + character.name + ": " + text::join(parts, " | "));
  }
  if (!location_hints.empty()) {
    lines.push_back("");
    lines.push_back(location_hints);
  }
  return text::join(lines, "\n");
}

}  // namespace vellumor::application::chapter_craft
