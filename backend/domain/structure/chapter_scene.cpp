/*
 * Holds a scene's data, edits its list of participants and converts it to and from JSON.
 * Participants can arrive as a JSON list or as JSON text; both paths end in
 * characters_from_json(), so they follow the same checks. Damaged input is refused with a
 * DamagedRecordError that names the scene record. The editing methods change the participants
 * alone: updated_at is left to the repository's update().
 */
#include "domain/structure/chapter_scene.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/text/whole_message.h"
#include "common/time/timestamps.h"
#include "domain/shared/record_fields.h"

namespace vellumor::domain {
namespace {

using Json = nlohmann::ordered_json;

// What a damaged scene's refusal names.
constexpr char kSceneRecord[] = "场景";

// Null counts as no participants; another value that isn't a list is refused. One entry that isn't
// an object rejects the whole list, so no participant is dropped silently.
std::vector<SceneCharacter> characters_from_json(const Json& value) {
  if (value.is_null()) return {};
  if (!value.is_array())
    throw record_fields::DamagedRecordError(kSceneRecord, "characters 不是列表");
  std::vector<SceneCharacter> characters;
  for (const Json& entry : value) {
    if (!entry.is_object())
      throw record_fields::DamagedRecordError(kSceneRecord, "characters 的一项不是记录");
    characters.push_back({record_fields::text(entry, "id"), record_fields::text(entry, "role")});
  }
  return characters;
}

// Keeps the key in the output with a null value when the field is empty.
Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// updated_at copies created_at, so a new scene carries two equal times. This relies on created_at
// being declared first in the struct, because members are initialised in declaration order.
ChapterScene::ChapterScene(std::string id_in, std::string chapter_id_in, int scene_number_in,
                           int order_index_in)
    : id(std::move(id_in)),
      chapter_id(std::move(chapter_id_in)),
      scene_number(scene_number_in),
      order_index(order_index_in),
      created_at(utcnow()),
      updated_at(created_at) {}

std::vector<SceneCharacter> ChapterScene::parse_characters_text(std::string_view stored) {
  // Empty text isn't valid JSON, so it has to be handled before the parser sees it.
  if (stored.empty()) return {};
  // With exceptions off, the parser returns a discarded value for unreadable text, which is then
  // reported as a damaged record. The text "null" parses and gives an empty list.
  Json parsed = Json::parse(stored, /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded())
    throw record_fields::DamagedRecordError(kSceneRecord, "characters 不是可读的 JSON");
  return characters_from_json(parsed);
}

ChapterScene ChapterScene::from_dict(const Json& map) {
  namespace f = record_fields;
  try {
    f::require(map, {"id", "chapter_id", "scene_number", "order_index"});
  } catch (const f::DamagedRecordError& error) {
    // Throws the error again with the same detail but under the scene's record name, so that the
    // message says which kind of record is damaged.
    throw f::DamagedRecordError(kSceneRecord, error.detail());
  }
  ChapterScene scene(f::text(map, "id"), f::text(map, "chapter_id"),
                     f::integer(map, "scene_number", 0), f::integer(map, "order_index", 0));
  scene.location_id = f::optional_text(map, "location_id");
  scene.timeline = f::optional_text(map, "timeline");
  scene.summary = f::optional_text(map, "summary");
  scene.purpose = f::optional_text(map, "purpose");
  scene.content = f::optional_text(map, "content");
  scene.word_count = f::integer(map, "word_count", 0);
  // A missing key leaves the list empty. A JSON string is taken as stored text and parsed once
  // more; other values go straight to the list check.
  if (const auto it = map.find("characters"); it != map.end()) {
    scene.characters = it->is_string() ? parse_characters_text(it->get_ref<const std::string&>())
                                       : characters_from_json(*it);
  }
  // The times come last because they replace those set by the constructor.
  scene.created_at = f::local_time(map, "created_at");
  scene.updated_at = f::local_time(map, "updated_at");
  return scene;
}

// Writes the form that characters_from_json() reads, so participants survive a round trip in the
// same order. An empty list gives [], not null.
Json ChapterScene::characters_json() const {
  Json out = Json::array();
  for (const SceneCharacter& character : characters) {
    Json entry = Json::object();
    entry["id"] = character.id;
    entry["role"] = character.role;
    out.push_back(std::move(entry));
  }
  return out;
}

Json ChapterScene::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  out["chapter_id"] = chapter_id;
  out["scene_number"] = scene_number;
  out["order_index"] = order_index;
  out["location_id"] = optional_json(location_id);
  out["timeline"] = optional_json(timeline);
  out["summary"] = optional_json(summary);
  out["purpose"] = optional_json(purpose);
  out["content"] = optional_json(content);
  out["word_count"] = word_count;
  out["characters"] = characters_json();
  out["created_at"] = timestamps::iso_local_naive(created_at);
  out["updated_at"] = timestamps::iso_local_naive(updated_at);
  return out;
}

void ChapterScene::add_character(const std::string& character_id, const std::string& role) {
  // Compares ids alone: adding "a" with a new role when "a" is present changes nothing.
  const bool present = std::any_of(characters.begin(), characters.end(),
                                   [&](const SceneCharacter& c) { return c.id == character_id; });
  if (!present) characters.push_back({character_id, role});
}

void ChapterScene::remove_character(std::string_view character_id) {
  // Several entries can share an id, since from_dict() doesn't filter duplicates. The others keep
  // their order, and an unknown id has no effect.
  std::erase_if(characters, [&](const SceneCharacter& c) { return c.id == character_id; });
}

std::vector<std::string> ChapterScene::get_character_ids() const {
  std::vector<std::string> ids;
  ids.reserve(characters.size());
  // A repeated id is returned as often as it occurs in the list.
  for (const SceneCharacter& character : characters) ids.push_back(character.id);
  return ids;
}

}  // namespace vellumor::domain
