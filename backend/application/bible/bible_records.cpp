/*
 * Converts between the bible's domain objects and the JSON records shown to the user. One
 * direction writes characters, settings, locations and notes in a fixed key order, filling gaps
 * with defaults so that the keys are there even for empty fields. The other lays the profile
 * fields of a JSON item over a base profile, so an item that names a few fields leaves the rest as
 * they were. Values of an unexpected type are mostly turned into text or dropped; a reveal chapter
 * that is not a whole number is refused.
 */
#include "application/bible/bible_records.h"

#include "common/text/unicode.h"
#include "common/text/whole_message.h"

namespace vellumor::application::bible_records {

namespace {

using nlohmann::ordered_json;

// Gives relationships one shape: an object passes through untouched, a string becomes the target,
// and any other value becomes a target holding its JSON text.
ordered_json relationship_object(const domain::bible::RelationshipEntry& entry) {
  if (entry.is_object()) return entry;
  ordered_json object = ordered_json::object();
  object["target"] = entry.is_string() ? entry : ordered_json(entry.dump());
  object["relation"] = "";
  object["description"] = "";
  return object;
}

// Treats an absent key and a JSON null alike. The pointer leads into the item, so it is valid only
// while the item lives unchanged.
const ordered_json* present(const ordered_json& item, const char* key) {
  const auto found = item.find(key);
  return found != item.end() && !found->is_null() ? &*found : nullptr;
}

// Leaves the field alone when the item has no value for it, while an empty string does replace it.
// A number such as 30 is kept as the text 30.
void take_text(const ordered_json& item, const char* key, std::string& field) {
  if (const ordered_json* value = present(item, key))
    field = value->is_string() ? value->get<std::string>() : value->dump();
}

}  // namespace

ordered_json character(const domain::bible::Character& character) {
  const auto& profile = character.profile;
  ordered_json relationships = ordered_json::array();
  for (const auto& entry : character.relationships())
    relationships.push_back(relationship_object(entry));
  ordered_json wounds = ordered_json::array();
  for (const auto& wound : profile.active_wounds) wounds.push_back(ordered_json(wound));
  // An ordered_json object keeps its keys in the order they are added, so the order of these
  // assignments is the order of the record.
  ordered_json record = ordered_json::object();
  record["id"] = character.character_id().value();
  record["name"] = character.name;
  record["description"] = character.description;
  record["relationships"] = std::move(relationships);
  record["gender"] = profile.gender;
  record["age"] = profile.age;
  record["appearance"] = profile.appearance;
  record["personality"] = profile.personality;
  record["background"] = profile.background;
  record["core_motivation"] = profile.core_motivation;
  record["inner_lack"] = profile.inner_lack;
  record["public_profile"] = profile.public_profile;
  record["hidden_profile"] = profile.hidden_profile;
  // An unset chapter is written as null rather than left out. Both branches are wrapped because
  // the two sides of the conditional need one common type.
  record["reveal_chapter"] =
      profile.reveal_chapter ? ordered_json(*profile.reveal_chapter) : ordered_json(nullptr);
  // A profile with no mental state is shown as NORMAL, the same default that profile_over stores.
  record["mental_state"] = profile.mental_state.empty() ? "NORMAL" : profile.mental_state;
  record["mental_state_reason"] = profile.mental_state_reason;
  record["verbal_tic"] = profile.verbal_tic;
  record["idle_behavior"] = profile.idle_behavior;
  record["core_belief"] = profile.core_belief;
  record["moral_taboos"] = profile.moral_taboos;
  // Readers can rely on an object here: a stored value of another kind is shown as an empty one.
  record["voice_profile"] =
      profile.voice_profile.is_object() ? profile.voice_profile : ordered_json::object();
  record["active_wounds"] = std::move(wounds);
  return record;
}

std::string style_text(const domain::bible::Bible& bible) {
  std::string style;
  for (const auto& note : bible.style_notes()) {
    const std::string content = text::strip(note.content());
    if (content.empty()) continue;
    // The separator goes in front of every part but the first, so skipped blank notes leave no gap
    // and the text never ends in blank lines.
    if (!style.empty()) style += "\n\n";
    style += content;
  }
  return style;
}

ordered_json bible(const domain::bible::Bible& bible) {
  ordered_json characters = ordered_json::array();
  for (const auto& entry : bible.characters()) characters.push_back(character(entry));
  ordered_json settings = ordered_json::array();
  for (const auto& setting : bible.world_settings()) {
    // A brace list whose entries are all pairs starting with a string becomes a JSON object, so
    // this adds one object per setting. An entry of another form would turn it into an array.
    settings.push_back({{"id", setting.id()},
                        {"name", setting.name()},
                        {"description", setting.description()},
                        {"setting_type", setting.setting_type()}});
  }
  ordered_json locations = ordered_json::array();
  for (const auto& location : bible.locations()) {
    // The record carries no connections of a location; its place in the tree is given by
    // parent_id, which is null for a location without a parent.
    locations.push_back({{"id", location.id()},
                         {"name", location.name()},
                         {"description", location.description()},
                         {"location_type", location.location_type()},
                         {"parent_id", location.parent_id() ? ordered_json(*location.parent_id())
                                                            : ordered_json()}});
  }
  ordered_json timeline = ordered_json::array();
  for (const auto& note : bible.timeline_notes()) {
    timeline.push_back({{"id", note.id()},
                        {"event", note.event()},
                        {"time_point", note.time_point()},
                        {"description", note.description()}});
  }
  ordered_json styles = ordered_json::array();
  for (const auto& note : bible.style_notes()) {
    styles.push_back(
        {{"id", note.id()}, {"category", note.category()}, {"content", note.content()}});
  }
  ordered_json record = ordered_json::object();
  record["id"] = bible.id();
  record["novel_id"] = bible.novel_id().value();
  record["characters"] = std::move(characters);
  record["world_settings"] = std::move(settings);
  record["locations"] = std::move(locations);
  record["timeline_notes"] = std::move(timeline);
  record["style_notes"] = std::move(styles);
  // The joined text comes on top of the single notes above, so a reader that needs only the prose
  // does not have to join them.
  record["style"] = style_text(bible);
  return record;
}

domain::bible::CharacterProfile profile_over(const ordered_json& item,
                                             const domain::bible::CharacterProfile& base) {
  // Works on a copy, so the base stays as it was even when a bad reveal chapter throws halfway
  // through.
  domain::bible::CharacterProfile profile = base;
  take_text(item, "gender", profile.gender);
  take_text(item, "age", profile.age);
  take_text(item, "appearance", profile.appearance);
  take_text(item, "personality", profile.personality);
  take_text(item, "background", profile.background);
  take_text(item, "core_motivation", profile.core_motivation);
  take_text(item, "inner_lack", profile.inner_lack);
  take_text(item, "public_profile", profile.public_profile);
  take_text(item, "hidden_profile", profile.hidden_profile);
  // Accepts 3 and also 3.0, which equals its whole part; 3.5 and the text "3" are refused. Null or
  // no value keeps the base's chapter, so a chapter can be replaced here but not cleared.
  if (const ordered_json* value = present(item, "reveal_chapter")) {
    if (value->is_number_integer()) {
      profile.reveal_chapter = value->get<int>();
    } else if (value->is_number() &&
               value->get<double>() == static_cast<int>(value->get<double>())) {
      profile.reveal_chapter = static_cast<int>(value->get<double>());
    } else {
      throw vellumor::text::InvalidArgument(
          "揭示章节（reveal_chapter）须为整数章节号，请改为如 3 这样的章节号");
    }
  }
  take_text(item, "mental_state", profile.mental_state);
  // Runs whether or not the item named a state, so an empty one from the base becomes NORMAL too.
  if (profile.mental_state.empty()) profile.mental_state = "NORMAL";
  take_text(item, "mental_state_reason", profile.mental_state_reason);
  take_text(item, "verbal_tic", profile.verbal_tic);
  take_text(item, "idle_behavior", profile.idle_behavior);
  take_text(item, "core_belief", profile.core_belief);
  // The list is replaced, not merged. A present value that is not an array therefore leaves it
  // empty, while an absent or null one keeps the base's list.
  if (const ordered_json* value = present(item, "moral_taboos")) {
    profile.moral_taboos.clear();
    if (value->is_array()) {
      for (const auto& taboo : *value)
        profile.moral_taboos.push_back(taboo.is_string() ? taboo.get<std::string>() : taboo.dump());
    }
  }
  // Anything but an object is replaced by an empty object, which keeps the field's kind fixed for
  // later readers.
  if (const ordered_json* value = present(item, "voice_profile")) {
    profile.voice_profile = value->is_object() ? *value : ordered_json::object();
  }
  if (const ordered_json* value = present(item, "active_wounds")) {
    profile.active_wounds.clear();
    if (value->is_array()) {
      for (const auto& wound : *value) {
        // Entries that are not objects are skipped. Within one, each value is stored as text, so
        // {"depth": 3} becomes depth with the text 3.
        if (!wound.is_object()) continue;
        std::map<std::string, std::string> entry;
        for (const auto& [key, field] : wound.items())
          entry[key] = field.is_string() ? field.get<std::string>() : field.dump();
        profile.active_wounds.push_back(std::move(entry));
      }
    }
  }
  return profile;
}

}  // namespace vellumor::application::bible_records
