/*
 * Creates checkpoints, converts them to and from JSON maps, and holds the retention rule for each
 * checkpoint type. New checkpoints come from create, which assigns the id and the time stamp;
 * stored ones come back through from_dict, which takes both from the map. Both paths replace a
 * state map that is no object with an empty one, so code reading those fields can rely on an
 * object. The type travels as text and is looked up in one shared table.
 */
#include "engine/core/checkpoint/checkpoint.h"

#include <stdexcept>

#include "common/ids/ids.h"
#include "common/json/json_fields.h"
#include "common/time/timestamps.h"
#include "domain/shared/enum_text.h"

namespace vellumor::engine {

namespace {

using Map = Checkpoint::Map;

// Read in both directions, which keeps writing and parsing in step. A new type needs a row here:
// without one to_text falls back to "chapter", and the checkpoint would be read back as a chapter
// checkpoint.
constexpr std::pair<CheckpointType, std::string_view> kTypes[] = {
    {CheckpointType::kChapter, "chapter"},
    {CheckpointType::kAct, "act"},
    {CheckpointType::kMilestone, "milestone"},
    {CheckpointType::kManual, "manual"},
};

// Returns a reference into `data`, valid only while that map lives and isn't changed.
const Map& required(const Map& data, const char* key) {
  auto found = data.find(key);
  if (found == data.end())
    throw std::invalid_argument(std::string("Checkpoint map is missing '") + key + "'");
  return *found;
}

Map object_at(const Map& data, const char* key) {
  auto found = data.find(key);
  return found != data.end() && found->is_object() ? *found : Map::object();
}

}  // namespace

std::string_view to_text(CheckpointType type) {
  for (const auto& [member, text] : kTypes) {
    if (member == type) return text;
  }
  return "chapter";
}

CheckpointType checkpoint_type_from_text(std::string_view text) {
  for (const auto& [member, value] : kTypes) {
    if (value == text) return member;
  }
  // The allowed texts are gathered only on failure, in table order, for the error message.
  std::vector<std::string_view> allowed;
  for (const auto& row : kTypes) allowed.push_back(row.second);
  throw std::invalid_argument(domain::not_a_member_message(text, "CheckpointType", allowed));
}

// Writes exactly one of the two limits, and hours win when set. A manual policy gives max_hours 24
// and no max_count; an act policy gives max_count null, meaning no limit, with permanent true.
Map RetentionPolicy::to_dict() const {
  Map policy = Map::object();
  if (max_hours) {
    policy["max_hours"] = *max_hours;
  } else {
    policy["max_count"] = max_count ? Map(*max_count) : Map();
  }
  policy["permanent"] = permanent;
  return policy;
}

RetentionPolicy retention_policy(CheckpointType type) {
  switch (type) {
    case CheckpointType::kChapter:
      return {10, std::nullopt, false};
    case CheckpointType::kAct:
      return {std::nullopt, std::nullopt, true};
    case CheckpointType::kMilestone:
      return {5, std::nullopt, false};
    case CheckpointType::kManual:
      return {std::nullopt, 24, false};
  }
  // Reached only by a value outside the enumerators, which gets the same limit as a milestone.
  return {5, std::nullopt, false};
}

CheckpointId CheckpointId::generate() { return CheckpointId(ids::uuid4()); }

Checkpoint Checkpoint::create(std::string story_id, CheckpointType type, std::string reason,
                              Map story_state, Map character_masks, Map emotion_ledger,
                              std::vector<std::string> active_foreshadows,
                              std::optional<CheckpointId> parent_id, std::string outline,
                              std::string recent_chapters_summary) {
  Checkpoint checkpoint(CheckpointId::generate(), std::move(story_id), std::move(parent_id), type,
                        std::move(reason));
  // The object test runs before the move, so the argument is still intact when it is inspected.
  checkpoint.story_state = story_state.is_object() ? std::move(story_state) : Map::object();
  checkpoint.character_masks =
      character_masks.is_object() ? std::move(character_masks) : Map::object();
  checkpoint.emotion_ledger =
      emotion_ledger.is_object() ? std::move(emotion_ledger) : Map::object();
  checkpoint.active_foreshadows = std::move(active_foreshadows);
  checkpoint.outline = std::move(outline);
  checkpoint.recent_chapters_summary = std::move(recent_chapters_summary);
  checkpoint.created_at = timestamps::iso_utc_naive();
  return checkpoint;
}

Map Checkpoint::to_dict() const {
  Map foreshadows = Map::array();
  for (const auto& id : active_foreshadows) foreshadows.push_back(id);
  return {{"checkpoint_id", checkpoint_id.value()},
          {"story_id", story_id},
          {"parent_id", parent_id ? Map(parent_id->value()) : Map()},
          {"trigger_type", std::string(to_text(trigger_type))},
          {"trigger_reason", trigger_reason},
          {"story_state", story_state},
          {"character_masks", character_masks},
          {"emotion_ledger", emotion_ledger},
          {"active_foreshadows", foreshadows},
          {"outline", outline},
          {"recent_chapters_summary", recent_chapters_summary},
          {"created_at", created_at}};
}

Checkpoint Checkpoint::from_dict(const Map& data) {
  // Checked first because find on a JSON value that is no object just reports the key as absent,
  // and the error would then wrongly speak of a missing key.
  if (!data.is_object()) throw std::invalid_argument("Checkpoint map is not an object");
  // All four required keys are checked before anything is read.
  const Map& id = required(data, "checkpoint_id");
  const Map& story = required(data, "story_id");
  const Map& type = required(data, "trigger_type");
  const Map& reason = required(data, "trigger_reason");
  // An unknown type text throws here, before a checkpoint exists. The parent starts absent and is
  // filled in below.
  Checkpoint checkpoint(CheckpointId(json_fields::value_text(id)), json_fields::value_text(story),
                        std::nullopt, checkpoint_type_from_text(json_fields::value_text(type)),
                        json_fields::value_text(reason));
  // An empty parent text must not become an id: parent_id would then hold a value and is_root
  // would return false.
  if (auto parent = data.find("parent_id");
      parent != data.end() && !json_fields::value_text(*parent).empty()) {
    checkpoint.parent_id = CheckpointId(json_fields::value_text(*parent));
  }
  checkpoint.story_state = object_at(data, "story_state");
  checkpoint.character_masks = object_at(data, "character_masks");
  checkpoint.emotion_ledger = object_at(data, "emotion_ledger");
  // A missing list, or a value that is no array, leaves the foreshadows empty and raises no error.
  if (auto list = data.find("active_foreshadows"); list != data.end() && list->is_array()) {
    for (const auto& item : *list)
      checkpoint.active_foreshadows.push_back(json_fields::value_text(item));
  }
  if (auto outline = data.find("outline"); outline != data.end())
    checkpoint.outline = json_fields::value_text(*outline);
  if (auto summary = data.find("recent_chapters_summary"); summary != data.end()) {
    checkpoint.recent_chapters_summary = json_fields::value_text(*summary);
  }
  // Keeps the stored time and doesn't stamp a new one; without the key the field stays empty.
  if (auto created = data.find("created_at"); created != data.end())
    checkpoint.created_at = json_fields::value_text(*created);
  return checkpoint;
}

}  // namespace vellumor::engine
