/*
 * Moves an EvolutionState forward by a list of actions and collects the ones that fail. reduce()
 * works on a copy of the opening state, looks up the handler for an action's type and lets it
 * change the copy in place. Handlers refuse by throwing; reduce() then puts back the state from
 * before that action, records the error and goes on. Ids of applied actions are kept in the state
 * itself, so the same action fed in again has no effect. Small helpers read the loosely typed
 * payloads and create missing characters, debts and storylines.
 */
#include "domain/evolution/evolution_reducer.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "common/text/unicode.h"
#include "common/text/value_text.h"

namespace vellumor::domain::evolution {
namespace {

// An action refused: its message becomes the reducer error.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string document_text(const Document& value) {
  // Null becomes empty text, so optional_text makes no difference between a null and a missing
  // key.
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : text::str(value);
}

// The pointer leads into the payload. A key holding null still gives a pointer, which reveal_fact
// and set_scene use to tell null from missing.
const Document* find(const Document& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(key);
  return found == payload.end() ? nullptr : &*found;
}

std::string optional_text(const Document& payload, const char* key) {
  const Document* value = find(payload, key);
  return value == nullptr ? "" : document_text(*value);
}

std::string required(const Document& payload, const char* key) {
  const Document* value = find(payload, key);
  if (value == nullptr || value->is_null() || text::is_blank(document_text(*value))) {
    throw Refused(std::string(key) + " is required");
  }
  // The text is returned untrimmed, so an id with outer spaces is a different id from the one
  // without.
  return document_text(*value);
}

void add_unique(Document& list, const std::string& item) {
  // A key just made by operator[] holds null and becomes a list here, so callers may pass a slot
  // that did not exist. Other non-list content is dropped.
  if (!list.is_array()) list = Document::array();
  for (const auto& existing : list) {
    if (existing == item) return;
  }
  list.push_back(item);
}

Document& character(EvolutionState& state, const std::string& id) {
  if (!state.characters.contains(id)) {
    state.characters[id] = {{"location", ""},
                            {"status", "alive"},
                            {"inventory", Document::array()},
                            {"known_facts", Document::array()}};
  }
  // ordered_json keeps object members in a vector, so adding another character can leave this
  // reference dangling. Finish with it before asking for the next.
  return state.characters[id];
}

// initial_status applies on creation alone; an existing entry keeps its status.
Document& entry(Document& map, const std::string& id, const char* initial_status) {
  if (!map.contains(id)) map[id] = {{"progress", Document::array()}, {"status", initial_status}};
  return map[id];
}

void move_character(EvolutionState& state, const Document& p) {
  const std::string id = required(p, "character_id");
  const std::string to = required(p, "to_location");
  Document& c = character(state, id);
  // Reads the state left by earlier actions: a move before the character's death in the list
  // passes, one after it is refused. An unknown character is created alive and so can move.
  if (c.value("status", "") == "dead") throw Refused("cannot move dead character " + id);
  c["location"] = to;
}

void set_character_status(EvolutionState& state, const Document& p) {
  const std::string id = required(p, "character_id");
  const std::string status = required(p, "status");
  // The word is tested, not the change, so any listed status may follow any other, "dead" to
  // "alive" included.
  if (!is_character_status(status)) throw Refused("unknown character status: " + status);
  character(state, id)["status"] = status;
}

// A character the chapter names: it joins the state under its id with its
// name; its status and place stay as they were (a name in a flashback neither
// revives nor moves anyone).
void note_character(EvolutionState& state, const Document& p) {
  const std::string id = required(p, "character_id");
  const std::string name = optional_text(p, "name");
  Document& c = character(state, id);
  if (!name.empty()) c["name"] = name;
}

void transfer_item(EvolutionState& state, const Document& p) {
  const std::string item_id = required(p, "item_id");
  const std::string to = optional_text(p, "to_id");
  const std::string from = optional_text(p, "from_id");
  if (!state.items.contains(item_id)) {
    state.items[item_id] = {{"owner_id", nullptr}, {"location", ""}, {"status", "unknown"}};
  }
  // Without a receiver the item has no owner, written as null and not as empty text.
  state.items[item_id]["owner_id"] = to.empty() ? Document() : Document(to);
  if (!to.empty()) add_unique(character(state, to)["inventory"], item_id);
  // The named giver alone loses the item, and an unknown giver is skipped, not created. With item
  // "ring", from_id "thief" and to_id "hero", the owner becomes "hero", the ring joins the hero's
  // inventory and leaves the thief's.
  if (!from.empty() && state.characters.contains(from)) {
    Document& inventory = state.characters[from]["inventory"];
    Document kept = Document::array();
    for (const auto& item : inventory) {
      if (item != item_id) kept.push_back(item);
    }
    inventory = kept;
  }
}

void reveal_fact(EvolutionState& state, const Document& p) {
  const std::string fact_id = required(p, "fact_id");
  // A missing target means the reader, but an explicit null becomes "None" and is refused below.
  const Document* target_value = find(p, "target");
  const std::string target =
      target_value == nullptr ? "reader"
                              : (target_value->is_null() ? "None" : document_text(*target_value));
  if (target == "reader") {
    add_unique(state.facts["reader_known"], fact_id);
  } else if (target == "character") {
    const Document* ids = find(p, "character_ids");
    // Without a list of ids nothing changes, yet the action still counts as applied.
    if (ids == nullptr || !ids->is_array()) return;
    Document& known = state.facts["character_known"];
    if (!known.is_object()) known = Document::object();
    for (const auto& id : *ids) add_unique(known[document_text(id)], fact_id);
  } else {
    throw Refused("unknown fact reveal target: " + target);
  }
}

void update_debt(EvolutionState& state, const Document& p) {
  const std::string id = required(p, "debt_id");
  const std::string status = optional_text(p, "status");
  // The status serves as a gate: a closing word refuses the whole action, its progress included,
  // and other words are not stored.
  if (status == "resolved" || status == "abandoned")
    throw Refused("LLM cannot directly close narrative debts");
  Document& debt = entry(state.debts, id, "open");
  const std::string delta = optional_text(p, "progress_delta");
  // Equal notes from different actions are both kept, unlike entries made through add_unique.
  if (!delta.empty()) debt["progress"].push_back(delta);
}

void update_storyline(EvolutionState& state, const Document& p) {
  const std::string id = required(p, "storyline_id");
  const std::string status = optional_text(p, "status");
  if (status == "abandoned" || status == "completed")
    throw Refused("LLM cannot directly close storylines");
  Document& storyline = entry(state.storylines, id, "active");
  std::string note = optional_text(p, "progress_delta");
  // The milestone is read when there is no progress_delta, so one action adds at most one note.
  if (note.empty()) note = optional_text(p, "milestone");
  if (!note.empty()) storyline["progress"].push_back(note);
}

void set_scene(EvolutionState& state, const Document& p) {
  for (const char* key : {"time_anchor", "location"}) {
    // A missing or null text leaves the old time or place standing.
    const Document* value = find(p, key);
    if (value != nullptr && !value->is_null()) state.scene[key] = document_text(*value);
  }
  for (const char* key : {"unresolved_actions", "narrative_modifiers"}) {
    const Document* value = find(p, key);
    // A present key replaces the list whole, and a null or other non-list clears it. Null also
    // clears emotional_residue below.
    if (value != nullptr) state.scene[key] = value->is_array() ? *value : Document::array();
  }
  if (const Document* value = find(p, "emotional_residue"))
    state.scene["emotional_residue"] = document_text(*value);
}

void set_residue(EvolutionState& state, const Document& p) {
  // An action without a description empties the residue.
  state.scene["emotional_residue"] = optional_text(p, "description");
}

void complete_event(EvolutionState& state, const Document& p) {
  add_unique(state.completed_events, required(p, "event_id"));
}

using Apply = void (*)(EvolutionState&, const Document&);

// Type names must match exactly. A handler without a row here cannot be reached, and its actions
// are reported as unknown.
const std::map<std::string, Apply, std::less<>>& handlers() {
  static const std::map<std::string, Apply, std::less<>> kHandlers = {
      {"MOVE_CHARACTER", &move_character},
      {"SET_CHARACTER_STATUS", &set_character_status},
      {"NOTE_CHARACTER", &note_character},
      {"TRANSFER_ITEM", &transfer_item},
      {"REVEAL_FACT", &reveal_fact},
      {"UPDATE_DEBT_PROGRESS", &update_debt},
      {"UPDATE_STORYLINE_PROGRESS", &update_storyline},
      {"SET_SCENE_STATE", &set_scene},
      {"SET_EMOTIONAL_RESIDUE", &set_residue},
      {"COMPLETE_EVENT", &complete_event},
  };
  return kHandlers;
}

}  // namespace

ReduceResult EvolutionReducer::reduce(const EvolutionState& opening,
                                      const std::vector<EvolutionAction>& actions) {
  ReduceResult result{opening.clone(), {}};
  std::set<std::string> seen;
  // Ids applied before the opening state count as seen, so replaying an earlier list changes
  // nothing.
  for (const auto& id : result.state.applied_action_ids) seen.insert(document_text(id));
  for (const auto& action : actions) {
    // Without an id an action could not be recognised on a replay, so it is refused before it
    // touches the state. The error keeps its default level, "blocking".
    if (action.action_id.empty()) {
      result.errors.push_back({"", action.type, "action_id is required"});
      continue;
    }
    if (seen.count(action.action_id) > 0) continue;
    // A handler may throw after it has begun to change the state, so the whole state is copied
    // first. This costs one full copy for each action tried.
    EvolutionState before = result.state.clone();
    try {
      const auto handler = handlers().find(action.type);
      if (handler == handlers().end()) throw Refused("unknown action type: " + action.type);
      handler->second(result.state, action.payload);
    } catch (const std::exception& error) {
      // JSON type errors land here as well as Refused. The failed action is undone whole, while
      // earlier ones stay applied.
      result.state = std::move(before);
      result.errors.push_back({action.action_id, action.type, error.what()});
      continue;
    }
    // Reached on success alone, so a failed id stays free: if "m1" fails, a later "m1" is tried
    // again, and once that succeeds a third is skipped without an error.
    seen.insert(action.action_id);
    result.state.applied_action_ids.push_back(action.action_id);
  }
  return result;
}

}  // namespace vellumor::domain::evolution
