/*
 * Turns a Bible into an ordered JSON map and builds one back from such a map. On the way in,
 * from_dict checks the top-level ids, then passes the entries of each list to the matching reader,
 * which checks its required keys before building the entity that the Bible then adds. Optional
 * fields are read leniently, while a missing required key or a refused entity stops the whole
 * load. The key names written by to_dict must stay in step with those the readers look up, because
 * nothing else ties the two directions together.
 */
#include "infrastructure/persistence/repositories/bible_mapper.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "domain/shared/record_fields.h"

namespace vellumor::persistence {

namespace {

using domain::bible::Bible;
using domain::bible::Character;
using domain::bible::CharacterProfile;
using domain::bible::Location;
using domain::bible::StyleNote;
using domain::bible::TimelineNote;
using domain::bible::WorldSetting;
using nlohmann::ordered_json;
namespace fields = domain::record_fields;

// "角色缺少字段：id, name" naming every missing key.
void require_keys(const ordered_json& map, const char* what,
                  std::initializer_list<const char*> keys) {
  // contains() is false for anything but an object, so without this test a string or number in the
  // list would be reported as a record with all its keys missing.
  if (!map.is_object()) throw std::invalid_argument(std::string(what) + "不是一条完整的记录");
  std::vector<std::string> missing;
  for (const char* key : keys) {
    // Tests presence alone: {"id": null} passes here, and the value is left to the field reader
    // and the entity.
    if (!map.contains(key)) missing.emplace_back(key);
  }
  if (!missing.empty())
    throw std::invalid_argument(std::string(what) + "缺少字段：" + text::join(missing, ", "));
}

// Writes an unset value as null, so the key is present in the map either way.
ordered_json optional_int(const std::optional<int>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Anything but an array, null included, reads as an empty list, so a damaged optional field does
// not stop the load. Items that are not strings are kept as their text form rather than dropped.
std::vector<std::string> text_list(const ordered_json& value) {
  std::vector<std::string> items;
  if (!value.is_array()) return items;
  for (const auto& item : value)
    items.push_back(item.is_string() ? item.get<std::string>() : text::str(item));
  return items;
}

// Entries that are not objects are skipped, and a null field becomes an empty string. For example,
// [{"a": null}, "x"] gives one wound whose "a" is empty.
std::vector<std::map<std::string, std::string>> wound_list(const ordered_json& value) {
  std::vector<std::map<std::string, std::string>> wounds;
  if (!value.is_array()) return wounds;
  for (const auto& item : value) {
    if (!item.is_object()) continue;
    std::map<std::string, std::string> wound;
    for (const auto& [key, field] : item.items()) {
      wound[key] =
          field.is_string() ? field.get<std::string>() : (field.is_null() ? "" : text::str(field));
    }
    wounds.push_back(std::move(wound));
  }
  return wounds;
}

}  // namespace

// Builds the five lists in the order the Bible holds them. ordered_json keeps keys in the order
// they are inserted, so rearranging these initializers changes the written form.
ordered_json BibleMapper::to_dict(const Bible& bible) {
  ordered_json characters = ordered_json::array();
  for (const Character& character : bible.characters()) {
    const CharacterProfile& profile = character.profile;
    ordered_json wounds = ordered_json::array();
    for (const auto& wound : profile.active_wounds) wounds.push_back(ordered_json(wound));
    characters.push_back(ordered_json{
        {"id", character.character_id().value()},
        {"name", character.name},
        {"description", character.description},
        {"relationships", character.relationships()},
        {"gender", profile.gender},
        {"age", profile.age},
        {"appearance", profile.appearance},
        {"personality", profile.personality},
        {"background", profile.background},
        {"core_motivation", profile.core_motivation},
        {"inner_lack", profile.inner_lack},
        {"mental_state", profile.mental_state.empty() ? "NORMAL" : profile.mental_state},
        {"mental_state_reason", profile.mental_state_reason},
        {"verbal_tic", profile.verbal_tic},
        {"idle_behavior", profile.idle_behavior},
        {"public_profile", profile.public_profile},
        {"hidden_profile", profile.hidden_profile},
        {"reveal_chapter", optional_int(profile.reveal_chapter)},
        {"core_belief", profile.core_belief},
        {"moral_taboos", profile.moral_taboos},
        {"voice_profile", profile.voice_profile},
        {"active_wounds", wounds},
    });
  }
  ordered_json world_settings = ordered_json::array();
  for (const WorldSetting& setting : bible.world_settings()) {
    world_settings.push_back(ordered_json{{"id", setting.id()},
                                          {"name", setting.name()},
                                          {"description", setting.description()},
                                          {"setting_type", setting.setting_type()}});
  }
  ordered_json locations = ordered_json::array();
  for (const Location& location : bible.locations()) {
    ordered_json map{{"id", location.id()},
                     {"name", location.name()},
                     {"description", location.description()},
                     {"location_type", location.location_type()}};
    // The key is left out for a location without a parent, and location_from_dict takes its
    // absence to mean just that.
    if (location.parent_id() && !location.parent_id()->empty())
      map["parent_id"] = *location.parent_id();
    locations.push_back(std::move(map));
  }
  ordered_json timeline_notes = ordered_json::array();
  for (const TimelineNote& note : bible.timeline_notes()) {
    timeline_notes.push_back(ordered_json{{"id", note.id()},
                                          {"event", note.event()},
                                          {"time_point", note.time_point()},
                                          {"description", note.description()}});
  }
  ordered_json style_notes = ordered_json::array();
  for (const StyleNote& note : bible.style_notes()) {
    style_notes.push_back(ordered_json{
        {"id", note.id()}, {"category", note.category()}, {"content", note.content()}});
  }
  return ordered_json{{"id", bible.id()},
                      {"novel_id", bible.novel_id().value()},
                      {"characters", std::move(characters)},
                      {"world_settings", std::move(world_settings)},
                      {"locations", std::move(locations)},
                      {"timeline_notes", std::move(timeline_notes)},
                      {"style_notes", std::move(style_notes)}};
}

// Requires the id, name and description; the remaining keys are optional, so a map that lacks some
// profile fields still loads.
Character BibleMapper::character_from_dict(const ordered_json& map) {
  require_keys(map, "角色", {"id", "name", "description"});
  CharacterProfile profile;
  profile.gender = fields::text(map, "gender");
  profile.age = fields::text(map, "age");
  profile.appearance = fields::text(map, "appearance");
  profile.personality = fields::text(map, "personality");
  profile.background = fields::text(map, "background");
  profile.core_motivation = fields::text(map, "core_motivation");
  profile.inner_lack = fields::text(map, "inner_lack");
  profile.public_profile = fields::text(map, "public_profile");
  profile.hidden_profile = fields::text(map, "hidden_profile");
  profile.reveal_chapter = fields::optional_integer(map, "reveal_chapter");
  profile.mental_state = fields::text(map, "mental_state", "NORMAL");
  profile.mental_state_reason = fields::text(map, "mental_state_reason");
  profile.verbal_tic = fields::text(map, "verbal_tic");
  profile.idle_behavior = fields::text(map, "idle_behavior");
  profile.core_belief = fields::text(map, "core_belief");
  profile.moral_taboos = text_list(map.value("moral_taboos", ordered_json::array()));
  // The default is itself JSON, so value() hands back whatever is stored, of any type, without a
  // conversion that could throw. The check on the next line then replaces anything but an object
  // with an empty one.
  const ordered_json voice = map.value("voice_profile", ordered_json::object());
  profile.voice_profile = voice.is_object() ? voice : ordered_json::object();
  profile.active_wounds = wound_list(map.value("active_wounds", ordered_json::array()));

  std::vector<domain::bible::RelationshipEntry> relationships;
  const ordered_json listed = map.value("relationships", ordered_json::array());
  // Entries are taken over as they stand, with no check of their shape; a value that is not an
  // array leaves the character without relationships.
  if (listed.is_array()) relationships.assign(listed.begin(), listed.end());
  return Character(domain::CharacterId(fields::text(map, "id")), fields::text(map, "name"),
                   fields::text(map, "description"), std::move(relationships), std::move(profile));
}

// The setting type is required here, unlike a location's type, which falls back to "other".
WorldSetting BibleMapper::world_setting_from_dict(const ordered_json& map) {
  require_keys(map, "世界设定", {"id", "name", "description", "setting_type"});
  return WorldSetting(fields::text(map, "id"), fields::text(map, "name"),
                      fields::text(map, "description"), fields::text(map, "setting_type"));
}

Location BibleMapper::location_from_dict(const ordered_json& map) {
  require_keys(map, "地点", {"id", "name"});
  std::optional<std::string> parent;
  // A parent id that is not a string, or is blank, counts as no parent. Otherwise surrounding
  // whitespace is removed, so " loc-1 " becomes "loc-1" and can match the id of the location it
  // points to.
  if (map.contains("parent_id") && map["parent_id"].is_string() &&
      !text::is_blank(map["parent_id"].get<std::string>())) {
    parent = text::strip(map["parent_id"].get<std::string>());
  }
  // The empty braces fill a constructor argument for which the map form has no key.
  return Location(fields::text(map, "id"), fields::text(map, "name"),
                  fields::text(map, "description"), fields::text(map, "location_type", "other"), {},
                  std::move(parent));
}

// The time point and description may be missing; the id and event may not.
TimelineNote BibleMapper::timeline_note_from_dict(const ordered_json& map) {
  require_keys(map, "时间线笔记", {"id", "event"});
  return TimelineNote(fields::text(map, "id"), fields::text(map, "event"),
                      fields::text(map, "time_point"), fields::text(map, "description"));
}

StyleNote BibleMapper::style_note_from_dict(const ordered_json& map) {
  require_keys(map, "文风笔记", {"id", "category", "content"});
  return StyleNote(fields::text(map, "id"), fields::text(map, "category"),
                   fields::text(map, "content"));
}

// Loading is all or nothing: the Bible is filled locally, and an exception from any entry discards
// it along with the entries already added.
Bible BibleMapper::from_dict(const ordered_json& map) {
  try {
    fields::require(map, {"id", "novel_id"});
    Bible bible(fields::text(map, "id"), domain::NovelId(fields::text(map, "novel_id")));
    // A missing list and a value that is not an array both count as empty. Entries are added in
    // their stored order, so of two with the same id the later one meets the Bible's duplicate
    // check.
    auto each = [&](const char* key, auto&& add) {
      const ordered_json list = map.value(key, ordered_json::array());
      if (!list.is_array()) return;
      for (const auto& item : list) add(item);
    };
    each("characters",
         [&](const ordered_json& item) { bible.add_character(character_from_dict(item)); });
    each("world_settings",
         [&](const ordered_json& item) { bible.add_world_setting(world_setting_from_dict(item)); });
    each("locations",
         [&](const ordered_json& item) { bible.add_location(location_from_dict(item)); });
    each("timeline_notes",
         [&](const ordered_json& item) { bible.add_timeline_note(timeline_note_from_dict(item)); });
    each("style_notes",
         [&](const ordered_json& item) { bible.add_style_note(style_note_from_dict(item)); });
    return bible;
  } catch (const std::invalid_argument&) {
    // Takes in std::invalid_argument from the key checks and from the entities alike. Other
    // exception types, such as the JSON library's own errors, pass through unchanged. The call has
    // to leave by throwing, because no return follows it.
    fields::rethrow_as_damaged("故事圣经");
  }
}

}  // namespace vellumor::persistence
