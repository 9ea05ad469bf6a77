/*
 * Converts the story-state records to and from JSON documents. Reading states, actions and
 * contracts is lenient and fills missing parts with defaults, while a patch operation with a bad
 * op or path throws. EvolutionState is the centre: from_dict lays the input over the default scene
 * and facts, empty() is the same call without input, and clone() is to_dict followed by from_dict.
 * A snapshot nests three such states together with the actions, and to_dict writes them out as one
 * document.
 */
#include "domain/evolution/evolution_model.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "common/json/json_fields.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "common/time/timestamps.h"

namespace vellumor::domain::evolution {
namespace {

// Words are matched exactly, case included. The array type carries the count, which must change
// together with the list.
constexpr std::array<std::string_view, 3> kSnapshotStatuses = {"active", "stale", "blocked"};
// This list decides in two places: CharacterStateContract::from_dict turns other words into
// "alive", while the reducer refuses them.
constexpr std::array<std::string_view, 5> kCharacterStatuses = {"alive", "dead", "missing",
                                                                "ambiguous", "severely_injured"};

// The overlay in from_dict replaces or adds keys but removes none, so a state read there has at
// least these five.
Document default_scene() {
  return {{"time_anchor", ""},
          {"location", ""},
          {"unresolved_actions", Document::array()},
          {"emotional_residue", ""},
          {"narrative_modifiers", Document::array()}};
}

// character_known is a map from character id to a list of facts, unlike the plain lists beside it;
// the reducer relies on that shape.
Document default_facts() {
  return {{"reader_known", Document::array()},
          {"character_known", Document::object()},
          {"hidden", Document::array()}};
}

// `base` with each key of `over` (an object) laid over it.
Document overlay(Document base, const Document& data, const char* key) {
  // The merge is one level deep. A scene of {"location": "harbour"} sets that key and keeps the
  // other four defaults. Values are replaced whole, so lists are not joined, a null overwrites its
  // default, and unknown keys are kept.
  const auto found = data.find(key);
  if (found == data.end() || !found->is_object()) return base;
  for (const auto& [k, v] : found->items()) base[k] = v;
  return base;
}

Document copied(const Document& data, const char* key, Document fallback) {
  const auto found = data.find(key);
  // Null counts as missing here, unlike in overlay. A value of another type than the fallback is
  // copied as it is, so the result need not be an array or object.
  if (found == data.end() || found->is_null()) return fallback;
  return *found;
}

std::string field_text(const Document& data, const char* key) {
  // On a document that is no object, find gives end(), so such input reads as empty text and does
  // not throw.
  const auto found = data.find(key);
  return found == data.end() ? "" : json_fields::plain_text(*found);
}

std::vector<std::string> field_texts(const Document& data, const char* key) {
  std::vector<std::string> out;
  const auto found = data.find(key);
  // A lone text is not taken as a list of one: "sword" gives no items, ["sword"] gives one.
  if (found == data.end() || !found->is_array()) return out;
  for (const auto& item : *found) out.push_back(json_fields::plain_text(item));
  return out;
}

}  // namespace

bool is_snapshot_status(std::string_view text) {
  return std::find(kSnapshotStatuses.begin(), kSnapshotStatuses.end(), text) !=
         kSnapshotStatuses.end();
}

bool is_character_status(std::string_view text) {
  return std::find(kCharacterStatuses.begin(), kCharacterStatuses.end(), text) !=
         kCharacterStatuses.end();
}

std::string utcnow_iso() { return timestamps::iso_utc_with_offset(); }

EvolutionState EvolutionState::empty() { return from_dict(Document()); }

EvolutionState EvolutionState::from_dict(const Document& data) {
  const Document source = data.is_object() ? data : Document::object();
  EvolutionState state;
  // Scene and facts have fixed keys and are merged with their defaults. The parts below are maps
  // by id or lists, with no fixed keys to fill in, and are taken whole.
  state.scene = overlay(default_scene(), source, "scene");
  state.facts = overlay(default_facts(), source, "facts");
  state.characters = copied(source, "characters", Document::object());
  state.items = copied(source, "items", Document::object());
  state.debts = copied(source, "debts", Document::object());
  state.storylines = copied(source, "storylines", Document::object());
  state.completed_events = copied(source, "completed_events", Document::array());
  state.applied_action_ids = copied(source, "applied_action_ids", Document::array());
  return state;
}

// Must write each field that from_dict reads: clone() passes through both, so a field left out
// here would be lost from the reducer's copies.
Document EvolutionState::to_dict() const {
  return {{"scene", scene},
          {"characters", characters},
          {"items", items},
          {"facts", facts},
          {"debts", debts},
          {"storylines", storylines},
          {"completed_events", completed_events},
          {"applied_action_ids", applied_action_ids}};
}

// Does not test whether the texts are filled or the payload is an object. The reducer does so
// later: an empty action_id is an error there, and a payload that is no object reads as having no
// keys.
EvolutionAction EvolutionAction::from_dict(const Document& data) {
  EvolutionAction action;
  action.action_id = field_text(data, "action_id");
  action.type = field_text(data, "type");
  action.payload = copied(data, "payload", Document::object());
  const auto confidence = data.find("confidence");
  // Missing and unreadable are kept apart: no key means 1.0, while the text "0.8" is not a JSON
  // number and gives 0.0. Numbers are taken as they are, without limiting them to a range.
  if (confidence == data.end()) {
    action.confidence = 1.0;
  } else if (confidence->is_number()) {
    action.confidence = confidence->get<double>();
  } else {
    action.confidence = 0.0;  // null, empty or unreadable
  }
  action.source_refs = copied(data, "source_refs", Document::array());
  return action;
}

Document EvolutionAction::to_dict() const {
  return {{"action_id", action_id},
          {"type", type},
          {"payload", payload},
          {"confidence", confidence},
          {"source_refs", source_refs}};
}

Document ReducerError::to_dict() const {
  return {{"action_id", action_id},
          {"action_type", action_type},
          {"message", message},
          {"level", level}};
}

Document EvolutionConflict::to_dict() const {
  return {
      {"conflict_id", conflict_id}, {"conflict_type", conflict_type},         {"level", level},
      {"message", message},         {"resolution_status", resolution_status}, {"payload", payload}};
}

Document ChapterEvolutionSnapshot::to_dict() const {
  // An explicit array, so a snapshot without actions writes [] and not null.
  Document actions = Document::array();
  for (const auto& action : delta_actions) actions.push_back(action.to_dict());
  // The three states are written in full, not as differences, so reading one does not require
  // replaying the actions.
  return {{"snapshot_id", snapshot_id},
          {"novel_id", novel_id},
          {"branch_id", branch_id},
          {"chapter_number", chapter_number},
          {"schema_version", schema_version},
          {"status", status},
          {"opening_state", opening_state.to_dict()},
          {"delta_actions", actions},
          {"machine_state", machine_state.to_dict()},
          {"human_override_patches", human_override_patches},
          {"ending_state", ending_state.to_dict()},
          {"source_refs", source_refs},
          {"conflicts", conflicts},
          {"created_at", created_at},
          {"updated_at", updated_at}};
}

JSONPatchOperation JSONPatchOperation::from_dict(const Document& data) {
  JSONPatchOperation operation;
  operation.op = field_text(data, "op");
  operation.path = field_text(data, "path");
  // Tested before the path, so a record wrong in both reports the op. A missing op reads as empty
  // text and fails here.
  if (operation.op != "add" && operation.op != "replace" && operation.op != "remove") {
    throw vellumor::text::InvalidArgument("unsupported patch op: " + operation.op);
  }
  // "/scene/location" passes, while "scene/location" and an empty path are refused.
  if (operation.path.empty() || operation.path[0] != '/') {
    throw vellumor::text::InvalidArgument("invalid patch path: " + operation.path);
  }
  // An absent value stays unset, while an explicit null is stored as a value.
  if (const auto value = data.find("value"); value != data.end()) operation.value = *value;
  return operation;
}

Document JSONPatchOperation::to_dict() const {
  Document out = {{"op", op}, {"path", path}};
  // An unset value and a stored null are both written as null here. For "remove" the key is left
  // out even if a value was read.
  if (op != "remove") out["value"] = value.value_or(Document());
  return out;
}

SceneStateContract SceneStateContract::from_dict(const Document& data) {
  const Document source = data.is_object() ? data : Document::object();
  // Filled by position, so the order must be that of the struct's members: three texts, then two
  // lists. Swapping two texts would still compile.
  return {field_text(source, "time_anchor"), field_text(source, "location"),
          field_text(source, "emotional_residue"), field_texts(source, "unresolved_actions"),
          field_texts(source, "narrative_modifiers")};
}

Document SceneStateContract::to_dict() const {
  return {{"time_anchor", time_anchor},
          {"location", location},
          {"unresolved_actions", unresolved_actions},
          {"emotional_residue", emotional_residue},
          {"narrative_modifiers", narrative_modifiers}};
}

CharacterStateContract CharacterStateContract::from_dict(const Document& data) {
  const Document source = data.is_object() ? data : Document::object();
  CharacterStateContract contract;
  contract.location = field_text(source, "location");
  const std::string status = field_text(source, "status");
  // "Dead" with a capital, or no status, is stored as "alive".
  contract.status = is_character_status(status) ? status : "alive";
  contract.inventory = field_texts(source, "inventory");
  contract.known_facts = field_texts(source, "known_facts");
  contract.name = field_text(source, "name");
  return contract;
}

// The name is written even when empty, whereas the reducer gives a character a name key only once
// it has a name.
Document CharacterStateContract::to_dict() const {
  return {{"location", location},
          {"status", status},
          {"inventory", inventory},
          {"known_facts", known_facts},
          {"name", name}};
}

}  // namespace vellumor::domain::evolution
